#pragma once

#include <string_view>

#include "runtime/native_runtime/native_runtime.hpp"
#include "shell/app.hpp"

namespace tavro::app {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kToggleAudioEvent = "tray-toggle-audio";
inline constexpr std::string_view kStatusPausedText = "Tavro Runtime: PAUSED";
inline constexpr std::string_view kStatusActiveText = "Tavro Runtime: ACTIVE";

// The runtime handles the tray-menu handler owns: one for each of pause, resume, quit.
struct TrayMenuRuntimes {
  runtime::NativeRuntime for_pause;
  runtime::NativeRuntime for_resume;
  runtime::NativeRuntime for_quit;
};

// Carries out one tray-menu item by its id.
void on_tray_menu_event(shell::App& app, const shell::MenuEvent& event,
                        const TrayMenuRuntimes& runtimes);

// A close request hides the window instead of closing it.
void on_main_window_event(shell::Window& window, const shell::WindowEventArgs& event);

}  // namespace tavro::app
