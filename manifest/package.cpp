/*
 * Wraps the build-time icon pixel array and its dimensions as an RgbaImage that views those bytes.
 */
#include "manifest/package.hpp"

#include "manifest/build/icon_pixels.hpp"

namespace tavro::manifest {

RgbaImage embedded_window_icon() {
  return RgbaImage{std::span<const std::uint8_t>(icon_data::kWindowIconPixels),
                   icon_data::kWindowIconWidth, icon_data::kWindowIconHeight};
}

}  // namespace tavro::manifest
