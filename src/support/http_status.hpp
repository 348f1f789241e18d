#pragma once

#include <optional>
#include <string_view>

namespace tavro::support {

// The reason phrase that the IANA HTTP Status Code Registry gives for a code; none for codes
// that are unassigned or marked unused there.
std::optional<std::string_view> http_reason_phrase(int status);

}  // namespace tavro::support
