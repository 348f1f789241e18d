#pragma once

#include <string>
#include <string_view>

namespace tavro::support {

// The "charset" parameter of a Content-Type header value (unquoted), empty when none is named.
std::string content_type_charset(std::string_view content_type);

// The name of the encoding that a charset label stands for on the web (the Encoding Standard's
// label table: ASCII case-insensitive, surrounding ASCII whitespace ignored), such as
// "windows-1252" for "latin1"; empty for a label the table does not know.
std::string_view encoding_for_label(std::string_view label);

// Decodes bytes in the encoding that the label names (as the Encoding Standard decodes it) to
// UTF-8. A leading byte-order mark selects UTF-8, UTF-16LE or UTF-16BE whatever the label says
// and is dropped. No label or an unknown one means UTF-8. Bytes that do not decode become U+FFFD.
std::string decode_text(std::string_view bytes, std::string_view charset);

// decode_text with the charset that a Content-Type header value names.
inline std::string decode_body(std::string_view bytes, std::string_view content_type) {
  return decode_text(bytes, content_type_charset(content_type));
}

}  // namespace tavro::support
