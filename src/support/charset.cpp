/*
 * Turns response bytes into UTF-8 text the way the web's Encoding Standard decoders do.
 * content_type_charset pulls the charset parameter out of a Content-Type value, and
 * encoding_for_label maps that label to an encoding name through the label table. decode_text then
 * picks a decoder: a byte-order mark first, then UTF-8, UTF-16, x-user-defined, the replacement
 * encoding, the single-byte index tables, and ICU converters for the CJK encodings. Every path
 * returns UTF-8, and a decoder that cannot be set up falls back to UTF-8 decoding with U+FFFD for
 * bad sequences.
 */
#include "support/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

#include "encoding_tables.hpp"

namespace tavro::support {
namespace {

// Only space and tab count here, as around Content-Type parameters; label trimming uses
// is_ascii_whitespace instead.
bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII-only case folding, so bytes of 0x80 and above must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Every undecodable sequence becomes U+FFFD; ICU's own substitute is U+001A for some converters.
void replace_with_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* err) {
  // ICU also calls this for reset, close and clone; those reasons lie above UCNV_IRREGULAR and
  // must leave the error code and output alone.
  if (reason > UCNV_IRREGULAR) return;
  static const UChar kReplacement = 0xFFFD;
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

std::string utf16_to_utf8(const std::u16string& units) {
  std::string out;
  if (units.empty()) return out;
  UErrorCode err = U_ZERO_ERROR;
  int32_t needed = 0;
  // A first pass with no buffer only measures; the overflow error it reports is the expected
  // outcome, and any other failure yields an empty string.
  u_strToUTF8WithSub(nullptr, 0, &needed, units.data(), int32_t(units.size()), 0xFFFD, nullptr,
                     &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return out;
  out.resize(std::size_t(needed));
  err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), needed, &needed, units.data(), int32_t(units.size()), 0xFFFD,
                     nullptr, &err);
  if (U_FAILURE(err)) out.clear();
  return out;
}

std::string decode_utf8(std::string_view bytes) {
  if (bytes.empty()) return {};
  UErrorCode err = U_ZERO_ERROR;
  int32_t units = 0;
  int32_t substitutions = 0;
  u_strFromUTF8WithSub(nullptr, 0, &units, bytes.data(), int32_t(bytes.size()), 0xFFFD,
                       &substitutions, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return {};
  // Input with no bad sequences is already valid UTF-8 and is returned as is, skipping the round
  // trip through UTF-16.
  if (substitutions == 0) return std::string(bytes);
  std::u16string wide(std::size_t(units), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), units, &units, bytes.data(), int32_t(bytes.size()), 0xFFFD,
                       nullptr, &err);
  if (U_FAILURE(err)) return {};
  return utf16_to_utf8(wide);
}

std::string decode_with(UConverter* cnv, std::string_view bytes) {
  UErrorCode err = U_ZERO_ERROR;
  ucnv_setToUCallBack(cnv, replace_with_fffd, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return decode_utf8(bytes);

  std::u16string wide;
  // Output is gathered 8192 units at a time; an overflow means the chunk filled before the input
  // ran out, so the loop converts again from where src stopped.
  std::vector<UChar> chunk(8192);
  const char* src = bytes.data();
  const char* end = bytes.data() + bytes.size();
  for (;;) {
    UChar* target = chunk.data();
    err = U_ZERO_ERROR;
    // flush is true on each call because all the input is passed at once, so a truncated final
    // sequence is reported and replaced too.
    ucnv_toUnicode(cnv, &target, chunk.data() + chunk.size(), &src, end, nullptr, true, &err);
    wide.append(chunk.data(), target);
    if (err == U_BUFFER_OVERFLOW_ERROR) continue;
    break;
  }
  return utf16_to_utf8(wide);
}

// UTF-16 as the web decodes it: a lone surrogate and an odd last byte each become U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::u16string units;
  // Bytes are paired in order; for big-endian input 0x00 0x41 gives U+0041, and little-endian
  // reads the same pair as U+4100.
  units.reserve(bytes.size() / 2 + 1);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    units.push_back(char16_t(big_endian ? (a << 8) | b : (b << 8) | a));
  }
  // utf16_to_utf8 turns unpaired surrogates into U+FFFD; an odd last byte after a lead
  // surrogate ends the text with one U+FFFD for both.
  if (bytes.size() % 2 != 0) {
    // Example: little-endian bytes 3D D8 41 give a lead surrogate D83D and one stray byte, and the
    // result is a single U+FFFD.
    if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
    units.push_back(u'\xFFFD');
  }
  return utf16_to_utf8(units);
}

// Writes at most three bytes, so callers pass only code points below U+10000: the 16-bit index
// values, U+FFFD and the U+F780 range.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Bytes below 0x80 are ASCII; the others come from the encoding's index.
std::string decode_single_byte(std::string_view bytes, const std::array<std::uint16_t, 128>& high) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      // A zero index entry means the byte has no mapping in that encoding and decodes to U+FFFD.
      const std::uint16_t point = high[byte - 0x80];
      append_utf8(out, point ? point : 0xFFFD);
    }
  }
  return out;
}

std::string decode_user_defined(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // High bytes map to the private-use range: 0x80 becomes U+F780 and 0xFF becomes U+F7FF, each
    // three UTF-8 bytes.
    append_utf8(out, byte < 0x80 ? char32_t(byte) : char32_t(0xF780 + byte - 0x80));
  }
  return out;
}

// The ICU converters whose mappings are the closest to the standard's decoders of the CJK
// encodings (its GBK decoder is the gb18030 one, its EUC-KR is windows-949, its Shift_JIS is
// windows-31j and its Big5 includes HKSCS).
const char* icu_converter(std::string_view encoding) {
  static constexpr std::pair<std::string_view, const char*> kConverters[] = {
      {"GBK", "gb18030"},
      {"gb18030", "gb18030"},
      {"Big5", "ibm-1375_P100-2008"},
      {"EUC-JP", "EUC-JP"},
      {"ISO-2022-JP", "ISO_2022,locale=ja,version=0"},
      {"Shift_JIS", "ibm-943_P15A-2003"},
      {"EUC-KR", "windows-949-2000"},
  };
  for (const auto& [name, converter] : kConverters) {
    if (name == encoding) return converter;
  }
  // Any other encoding gets no ICU converter, and decode_text then falls back to UTF-8.
  return nullptr;
}

std::string decode_with_icu(std::string_view bytes, const char* converter) {
  UErrorCode err = U_ZERO_ERROR;
  Converter cnv(ucnv_open(converter, &err));
  // A converter ICU cannot open decodes as UTF-8 instead of failing; the Converter closes it on
  // every return path.
  if (!cnv || U_FAILURE(err)) return decode_utf8(bytes);
  return decode_with(cnv.get(), bytes);
}

bool is_ascii_whitespace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

// Example: for text/html; charset="utf-8" the name before '=' trims to charset and the quoted
// value gives utf-8; a parameter with no '=' is skipped.
std::string content_type_charset(std::string_view content_type) {
  // Skip the media type, then walk the parameters; a quoted value may hold ';'.
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos && pos < content_type.size()) {
    ++pos;
    std::size_t eq = content_type.find_first_of("=;", pos);
    if (eq == std::string_view::npos) break;
    if (content_type[eq] == ';') {
      pos = eq;
      continue;
    }
    std::string_view name = trim(content_type.substr(pos, eq - pos));
    std::size_t i = eq + 1;
    while (i < content_type.size() && is_space(content_type[i])) ++i;
    std::string value;
    if (i < content_type.size() && content_type[i] == '"') {
      ++i;
      while (i < content_type.size() && content_type[i] != '"') {
        // A backslash keeps the next byte literally, so \" inside quotes adds a quote instead of
        // ending the value.
        if (content_type[i] == '\\' && i + 1 < content_type.size()) ++i;
        value += content_type[i++];
      }
      pos = content_type.find(';', i);
    } else {
      std::size_t stop = content_type.find(';', i);
      value = std::string(trim(content_type.substr(
          i, stop == std::string_view::npos ? std::string_view::npos : stop - i)));
      pos = stop;
    }
    // The first charset parameter wins; later ones are never read.
    if (iequals(name, "charset")) return value;
  }
  return {};
}

std::string_view encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_whitespace(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_whitespace(label.back())) label.remove_suffix(1);
  // A linear, case-insensitive scan of the label table; the first matching row gives the encoding
  // name.
  for (const encoding_data::Label& row : encoding_data::kLabels) {
    if (iequals(row.label, label)) return row.encoding;
  }
  return {};
}

std::string decode_text(std::string_view bytes, std::string_view charset) {
  auto starts = [&](std::string_view bom) { return bytes.substr(0, bom.size()) == bom; };
  // A byte-order mark overrides the label and is dropped, so a UTF-16LE mark on a body labelled
  // windows-1252 still decodes as UTF-16LE.
  if (starts("\xEF\xBB\xBF")) return decode_utf8(bytes.substr(3));
  if (starts("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  if (starts("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);

  const std::string_view encoding = encoding_for_label(charset);
  if (encoding.empty() || encoding == "UTF-8") return decode_utf8(bytes);
  if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
  if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
  if (encoding == "x-user-defined") return decode_user_defined(bytes);
  // Its labels name encodings whose content cannot be trusted; nothing of it is shown.
  if (encoding == "replacement") return bytes.empty() ? std::string() : "\xEF\xBF\xBD";
  for (const encoding_data::SingleByte& table : encoding_data::kSingleByte) {
    if (table.encoding == encoding) return decode_single_byte(bytes, table.high);
  }
  if (const char* converter = icu_converter(encoding)) return decode_with_icu(bytes, converter);
  // Encodings the label table knows but no decoder above handles are read as UTF-8.
  return decode_utf8(bytes);
}

}  // namespace tavro::support
