#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"
#include "support/url.hpp"

namespace tavro::support {

// The components of a pattern (or of a URL to test) given one by one; absent members take the
// standard's defaults.
struct UrlPatternInit {
  std::optional<std::string> protocol;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> hostname;
  std::optional<std::string> port;
  std::optional<std::string> pathname;
  std::optional<std::string> search;
  std::optional<std::string> hash;
  std::optional<std::string> base_url;
};

struct UrlPatternOptions {
  bool ignore_case = false;
};

struct UrlPatternComponentResult {
  std::string input;
  // Group name and captured text; nullopt when an optional group took no part in the match.
  std::vector<std::pair<std::string, std::optional<std::string>>> groups;
};

struct UrlPatternResult {
  UrlPatternComponentResult protocol, username, password, hostname, port, pathname, search, hash;
};

// A compiled URL pattern after the WHATWG URL Pattern standard. Compiled once;
// test() builds no regular expression for patterns that need none.
class UrlPattern {
 public:
  // From a constructor string such as "https://*.example.com/*".
  static Result<UrlPattern> compile(std::string_view pattern, std::string_view base_url = {});
  // Same, where an empty base URL is a base URL (and fails to parse) rather than none.
  static Result<UrlPattern> compile(std::string_view pattern,
                                    std::optional<std::string_view> base_url,
                                    const UrlPatternOptions& options);
  static Result<UrlPattern> compile(const UrlPatternInit& init,
                                    const UrlPatternOptions& options = {});
  // The capability grants' rule: search and hash become "*" when absent or empty,
  // pathname "*" when absent, empty or "/".
  static Result<UrlPattern> compile_for_grant(std::string_view pattern);

  // Whether the URL matches; an error when matching could not finish (memory ran out).
  // Time linear in each component's length, memory independent of it (beyond the groups
  // that exec() hands back).
  Result<bool> try_test(const Url& url) const;
  // try_test() with "could not finish" taken as no match. Callers that decide access on a
  // match must use try_test().
  bool test(const Url& url) const;
  bool test(std::string_view url) const;

  // nullopt as well when matching could not finish.
  std::optional<UrlPatternResult> exec(const Url& url) const;
  std::optional<UrlPatternResult> exec(std::string_view url,
                                       std::optional<std::string_view> base_url = {}) const;
  std::optional<UrlPatternResult> exec(const UrlPatternInit& input) const;

  // The normalised pattern string of each component.
  const std::string& protocol() const;
  const std::string& username() const;
  const std::string& password() const;
  const std::string& hostname() const;
  const std::string& port() const;
  const std::string& pathname() const;
  const std::string& search() const;
  const std::string& hash() const;
  bool has_regexp_groups() const;

  UrlPattern(UrlPattern&&) noexcept;
  UrlPattern& operator=(UrlPattern&&) noexcept;
  ~UrlPattern();

 private:
  struct Impl;
  explicit UrlPattern(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Parses a constructor string into its component pattern strings (the standard's constructor
// string parser), without compiling them.
Result<UrlPatternInit> parse_url_pattern_constructor_string(std::string_view input);

}  // namespace tavro::support
