#pragma once

#include <string>
#include <string_view>

namespace tavro::support {

// The "charset" parameter of a Content-Type header value (unquoted), empty when none is named.
std::string content_type_charset(std::string_view content_type);

// Decodes bytes in the named character set to UTF-8. A leading byte-order mark selects UTF-8,
// UTF-16LE or UTF-16BE whatever the name says and is dropped. No name or an unknown one means
// UTF-8. Bytes that do not decode become U+FFFD.
std::string decode_text(std::string_view bytes, std::string_view charset);

// decode_text with the charset that a Content-Type header value names.
inline std::string decode_body(std::string_view bytes, std::string_view content_type) {
  return decode_text(bytes, content_type_charset(content_type));
}

}  // namespace tavro::support
