#pragma once

#include <cstddef>
#include <cstdint>

// Pixels of the default window icon, decoded from icons/icon.ico by the build step
// (icon_decode) and compiled into the executable as constant data.
namespace tavro::manifest::icon_data {

inline constexpr std::uint32_t kWindowIconWidth = 256;
inline constexpr std::uint32_t kWindowIconHeight = 256;
inline constexpr std::size_t kWindowIconBytes =
    std::size_t{kWindowIconWidth} * kWindowIconHeight * 4;

extern const std::uint8_t kWindowIconPixels[kWindowIconBytes];

}  // namespace tavro::manifest::icon_data
