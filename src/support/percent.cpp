/*
 * Percent-encodes and decodes bytes against named sets of characters that must be escaped. A
 * compile-time table gives each ASCII byte a bitmask of the sets it belongs to, and in_percent_set
 * tests one bit; every byte from 0x80 up counts as a member of all sets. The encoders write
 * members as %XX in upper-case hex, and the decoder turns any valid %XX back into its byte.
 */
#include "support/percent.hpp"

#include <array>
#include <cstdint>

namespace tavro::support {
namespace {

// One bit per set for each ASCII byte; every byte above 0x7E is in all sets.
constexpr std::uint8_t bit(PercentSet set) { return std::uint8_t(1u << static_cast<int>(set)); }

// From Query up, the sets nest: each add call ORs in its own set's bit and the bit of every larger
// set, so Component holds everything that Userinfo, Path and Query hold. Unreserved is built apart
// and covers every ASCII byte except letters, digits and - . _ ~.
constexpr std::array<std::uint8_t, 128> make_table() {
  std::array<std::uint8_t, 128> table{};
  auto add = [&](std::string_view chars, std::uint8_t bits) {
    for (char c : chars) table[static_cast<unsigned char>(c)] |= bits;
  };
  const std::uint8_t all_url = bit(PercentSet::C0Control) | bit(PercentSet::Fragment) |
                               bit(PercentSet::Query) | bit(PercentSet::SpecialQuery) |
                               bit(PercentSet::Path) | bit(PercentSet::Userinfo) |
                               bit(PercentSet::Component);
  for (int c = 0; c < 0x20; ++c) table[c] |= all_url;
  table[0x7F] |= all_url;
  // Fragment: C0 controls and space " < > `.
  add(" \"<>`", bit(PercentSet::Fragment));
  // Query: C0 controls and space " # < >; the sets below build on it.
  const std::uint8_t from_query = bit(PercentSet::Query) | bit(PercentSet::SpecialQuery) |
                                  bit(PercentSet::Path) | bit(PercentSet::Userinfo) |
                                  bit(PercentSet::Component);
  add(" \"#<>", from_query);
  add("'", bit(PercentSet::SpecialQuery));
  const std::uint8_t from_path =
      bit(PercentSet::Path) | bit(PercentSet::Userinfo) | bit(PercentSet::Component);
  add("?^`{}", from_path);
  const std::uint8_t from_userinfo = bit(PercentSet::Userinfo) | bit(PercentSet::Component);
  add("/:;=@[\\]|", from_userinfo);
  add("$%&+,", bit(PercentSet::Component));
  for (int c = 0; c < 128; ++c) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (!keep) table[c] |= bit(PercentSet::Unreserved);
  }
  return table;
}

constexpr auto kTable = make_table();
constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool in_percent_set(unsigned char byte, PercentSet set) {
  // The C0 control set has 0x7F via "greater than ~" too; all sets contain bytes above 0x7E.
  if (byte >= 0x80) return true;
  return (kTable[byte] & bit(set)) != 0;
}

void percent_encode_append(std::string& out, std::string_view bytes, PercentSet set) {
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    // With Path, "a b/c" becomes "a%20b/c", because '/' is added only from Userinfo up; with
    // Component it becomes "a%20b%2Fc".
    if (in_percent_set(b, set)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
}

std::string percent_encode(std::string_view bytes, PercentSet set) {
  std::string out;
  out.reserve(bytes.size());
  percent_encode_append(out, bytes, set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A % without two hex digits after it is copied as is, and either hex case is read. For
    // "%2f%", the first triple gives '/' (2*16+15=47) and the last % stays, giving "/%".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace tavro::support
