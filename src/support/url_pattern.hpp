#pragma once

#include <memory>
#include <string_view>

#include "support/result.hpp"
#include "support/url.hpp"

namespace tavro::support {

// A compiled URL pattern after the WHATWG URL Pattern standard. Compiled once;
// test() builds no regular expression for patterns that need none.
class UrlPattern {
 public:
  // From a constructor string such as "https://*.example.com/*".
  static Result<UrlPattern> compile(std::string_view pattern, std::string_view base_url = {});
  // The capability grants' rule: search and hash become "*" when absent or empty,
  // pathname "*" when absent, empty or "/".
  static Result<UrlPattern> compile_for_grant(std::string_view pattern);
  bool test(const Url& url) const;
  bool test(std::string_view url) const;

  UrlPattern(UrlPattern&&) noexcept;
  UrlPattern& operator=(UrlPattern&&) noexcept;
  ~UrlPattern();

 private:
  struct Impl;
  explicit UrlPattern(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::support
