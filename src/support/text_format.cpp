/*
 * Upper-cases UTF-8 through ICU's case mapping and prints doubles with two fixed decimals; both
 * functions fall back to a plain result instead of reporting an error.
 */
#include "support/text_format.hpp"

#include <unicode/ucasemap.h>

#include <charconv>
#include <memory>

namespace tavro::support {

std::string to_upper_full(std::string_view utf8) {
  if (utf8.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale: no language-specific rules (no Turkish dotted I).
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           ucasemap_close);
  if (U_FAILURE(status)) return std::string(utf8);
  // The first guess leaves room for modest growth. On overflow, ICU reports the needed length n,
  // the buffer takes that size and the call is tried once more. Any other ICU failure returns the
  // input unchanged.
  std::string out(utf8.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToUpper(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                     utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(utf8);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(utf8);
}

std::string format_fixed2(double value) {
  char buf[400];  // the largest double has 309 integer digits
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  if (ec != std::errc()) return "0.00";
  return std::string(buf, end);
}

}  // namespace tavro::support
