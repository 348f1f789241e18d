#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::support {

// Full Unicode upper-casing of UTF-8 text, language-independent: one character may
// become several (U+00DF becomes "SS"); characters without an upper-case form stay.
std::string to_upper_full(std::string_view utf8);

// The value with exactly two decimals, rounded to nearest from its exact binary
// value (ties to even), no exponent or separators, "-" also for negative zero.
std::string format_fixed2(double value);

}  // namespace tavro::support
