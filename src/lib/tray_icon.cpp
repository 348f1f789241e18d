/*
 * Exposes the tray-icon PNG embedded in the binary as a byte span and passes it to the setup step.
 */
#include "lib/setup.hpp"

extern "C" const std::uint8_t tavro_tray_icon_png_start[];
extern "C" const std::uint8_t tavro_tray_icon_png_end[];

namespace tavro::app {

std::span<const std::uint8_t> tray_icon_png() {
  return {tavro_tray_icon_png_start, tavro_tray_icon_png_end};
}

support::Result<void> setup_app(shell::App& app) {
  return setup_app_with_icon(app, tray_icon_png());
}

}  // namespace tavro::app
