// libstdc++'s <regex> trips GCC's maybe-uninitialized analysis under the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "support/url_pattern_regex.hpp"

#include <regex>

namespace tavro::support::detail {
namespace {

class StdRegexMatcher final : public RegexMatcher {
 public:
  explicit StdRegexMatcher(std::regex re) : re_(std::move(re)) {}

  bool match(std::string_view input, std::size_t group_count,
             std::vector<std::optional<std::string>>* captures) const override {
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(input.begin(), input.end(), m, re_)) return false;
    if (captures) {
      for (std::size_t g = 1; g <= group_count; ++g) {
        if (g < m.size() && m[g].matched) {
          captures->emplace_back(m[g].str());
        } else {
          captures->emplace_back(std::nullopt);
        }
      }
    }
    return true;
  }

 private:
  std::regex re_;
};

}  // namespace

std::shared_ptr<const RegexMatcher> RegexMatcher::create(const std::string& expression,
                                                         bool ignore_case) {
  auto flags = std::regex::ECMAScript;
  if (ignore_case) flags |= std::regex::icase;
  try {
    return std::make_shared<StdRegexMatcher>(std::regex(expression, flags));
  } catch (const std::regex_error&) {
    return nullptr;
  }
}

}  // namespace tavro::support::detail
