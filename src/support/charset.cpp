#include "support/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

namespace tavro::support {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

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

// ICU also accepts converter options and file paths in a name; a charset label never needs them.
bool plausible_label(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == ':' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// Every undecodable sequence becomes U+FFFD; ICU's own substitute is U+001A for some converters.
void replace_with_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* err) {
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
  std::vector<UChar> chunk(8192);
  const char* src = bytes.data();
  const char* end = bytes.data() + bytes.size();
  for (;;) {
    UChar* target = chunk.data();
    err = U_ZERO_ERROR;
    ucnv_toUnicode(cnv, &target, chunk.data() + chunk.size(), &src, end, nullptr, true, &err);
    wide.append(chunk.data(), target);
    if (err == U_BUFFER_OVERFLOW_ERROR) continue;
    break;
  }
  return utf16_to_utf8(wide);
}

}  // namespace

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
    if (iequals(name, "charset")) return value;
  }
  return {};
}

std::string decode_text(std::string_view bytes, std::string_view charset) {
  auto starts = [&](std::string_view bom) { return bytes.substr(0, bom.size()) == bom; };
  if (starts("\xEF\xBB\xBF")) return decode_utf8(bytes.substr(3));
  const char* forced = nullptr;
  if (starts("\xFF\xFE")) {
    forced = "UTF-16LE";
  } else if (starts("\xFE\xFF")) {
    forced = "UTF-16BE";
  }
  if (forced) bytes.remove_prefix(2);

  std::string label = forced ? forced : std::string(trim(charset));
  if (!forced && (!plausible_label(label) || iequals(label, "utf-8") || iequals(label, "utf8"))) {
    return decode_utf8(bytes);
  }
  UErrorCode err = U_ZERO_ERROR;
  Converter cnv(ucnv_open(label.c_str(), &err));
  if (!cnv || U_FAILURE(err)) return decode_utf8(bytes);
  return decode_with(cnv.get(), bytes);
}

}  // namespace tavro::support
