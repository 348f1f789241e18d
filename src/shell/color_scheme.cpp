/*
 * Maps desktop color-scheme hints to a ColorScheme: the portal's number gives Dark, Light or
 * nothing, and GTK's dark switch or a dark-named theme gives Dark, otherwise Light.
 */
#include "shell/color_scheme.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace tavro::shell {

std::optional<ColorScheme> scheme_from_portal(std::uint32_t value) {
  if (value == 1) return ColorScheme::Dark;
  if (value == 2) return ColorScheme::Light;
  return std::nullopt;
}

ColorScheme scheme_from_gtk(bool prefer_dark, std::string_view theme_name) {
  if (prefer_dark) return ColorScheme::Dark;
  std::string name(theme_name);
  // Lower-cased so that "Adwaita-Dark" and "adwaita:DARK" both match.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name.ends_with("-dark") || name.ends_with(":dark")) return ColorScheme::Dark;
  return ColorScheme::Light;
}

}  // namespace tavro::shell
