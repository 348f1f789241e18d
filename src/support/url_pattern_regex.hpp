#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::support::detail {

// The regular-expression engine behind custom groups of URL patterns, kept out of the matcher so
// that only patterns with such groups pay for it.
class RegexMatcher {
 public:
  // Nullptr when the expression does not compile.
  static std::shared_ptr<const RegexMatcher> create(const std::string& expression,
                                                    bool ignore_case);
  // Whole-input match; on success captures holds groups 1..group_count (nullopt: no part).
  virtual bool match(std::string_view input, std::size_t group_count,
                     std::vector<std::optional<std::string>>* captures) const = 0;
  virtual ~RegexMatcher() = default;
};

}  // namespace tavro::support::detail
