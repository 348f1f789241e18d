#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "shell/app.hpp"
#include "support/result.hpp"

namespace tavro::app {

inline constexpr std::string_view kTrayTooltip = "Mekron Tavro Ascendara";

struct TrayMenuLine {
  std::string_view id;  // empty for the separator
  std::string_view text;
  bool enabled;
};

// The tray menu, in order.
inline constexpr std::array<TrayMenuLine, 9> kTrayMenu = {{
    {"status", "Tavro Runtime: STARTING", false},
    {"progress", "Progress: 0% | Heartbeats: 0", false},
    {"", "", false},
    {"show", "Open Tavro", true},
    {"hide", "Hide Tavro", true},
    {"pause", "Pause Tavro", true},
    {"resume", "Resume Tavro", true},
    {"toggle_audio", "\xF0\x9F\x94\x8A Toggle Audio", true},
    {"quit", "Quit Tavro", true},
}};

// The embedded tray-icon PNG.
std::span<const std::uint8_t> tray_icon_png();

// The setup step: starts the native runtime, registers its handle, builds the tray
// icon "main-tray" with its menu and stores the status and progress items in
// TrayState. An icon that does not decode is fatal (exit code 101).
support::Result<void> setup_app(shell::App& app);
support::Result<void> setup_app_with_icon(shell::App& app, std::span<const std::uint8_t> png);

}  // namespace tavro::app
