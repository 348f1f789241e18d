#pragma once

#include <string>
#include <string_view>

namespace tavro::support {

// The percent-encode sets of the URL Standard, plus Unreserved (RFC 3986: keep A-Z a-z 0-9 - . _ ~)
// for query components built by hand.
enum class PercentSet {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
  Component,
  Unreserved,
};

// True when the byte must be written as %XX in the given set.
bool in_percent_set(unsigned char byte, PercentSet set);

// Writes every byte of the set as %XX (upper-case hex); other bytes stay as they are.
std::string percent_encode(std::string_view bytes, PercentSet set);

// Appends the encoded form to out (no allocation of its own).
void percent_encode_append(std::string& out, std::string_view bytes, PercentSet set);

// Turns each %XX into its byte; a "%" not followed by two hex digits stays literally.
std::string percent_decode(std::string_view text);

}  // namespace tavro::support
