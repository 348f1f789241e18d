#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace tavro::support::detail {

// The regular-expression engine behind custom groups of URL patterns, kept out of the matcher so
// that only patterns with such groups pay for it. Matching takes time linear in the input and
// memory independent of it.
class RegexMatcher {
 public:
  // From an ECMAScript expression (Unicode mode). Constructs the linear-time engine cannot run
  // (backreferences, lookaround, class set operations) are refused here, naming the construct.
  static Result<std::shared_ptr<const RegexMatcher>> create(std::string_view expression,
                                                            bool ignore_case);
  // Whole-input match; on success captures holds groups 1..group_count (nullopt: no part).
  virtual bool match(std::string_view input, std::size_t group_count,
                     std::vector<std::optional<std::string>>* captures) const = 0;
  virtual ~RegexMatcher() = default;
};

// The expression in the engine's own syntax with the ECMAScript meaning: "." and "\s" as
// ECMAScript defines them, "\u" escapes, named groups. Exposed for tests.
Result<std::string> translate_ecmascript_regexp(std::string_view expression);

}  // namespace tavro::support::detail
