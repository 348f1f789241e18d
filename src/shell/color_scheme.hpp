#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "shell/backend.hpp"

namespace tavro::shell {

// The XDG desktop portal's org.freedesktop.appearance color-scheme value: 1 prefers
// dark, 2 prefers light; 0 (no preference) and unknown values say nothing.
std::optional<ColorScheme> scheme_from_portal(std::uint32_t value);

// GTK's own preference: the dark-variant switch, or a theme whose name ends in
// "-dark" or names the ":dark" variant (as GTK_THEME writes it), in any case.
ColorScheme scheme_from_gtk(bool prefer_dark, std::string_view theme_name);

}  // namespace tavro::shell
