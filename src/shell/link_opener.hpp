#pragma once

#include <string_view>

namespace tavro::shell {

// The link opener's built-in rule for the addresses it hands to the desktop:
// "mailto:", "tel:", "http://" or "https://", then a Unicode word character, then at
// least one more character that is not a line feed (the pattern
// ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ with Unicode \w).
bool link_address_allowed(std::string_view address);

// True for a Unicode word character: alphabetic, a mark, a decimal digit, connector
// punctuation or a join control.
bool is_unicode_word_char(char32_t c);

}  // namespace tavro::shell
