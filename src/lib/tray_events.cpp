/*
 * Handles tray-menu clicks and main-window close requests. Menu ids from kTrayMenu map to showing,
 * hiding, pausing, resuming, toggling audio or quitting. Pause and resume also rewrite the tray's
 * status line through TrayState.
 */
#include "lib/tray_events.hpp"

#include "lib/tray_state.hpp"

namespace tavro::app {

namespace {

void set_status_line(shell::App& app, std::string_view text) {
  TrayState* tray = app.try_state<TrayState>();
  if (!tray) return;
  tray->with_lock([&](std::optional<TrayState::Items>& items) {
    if (items) (void)items->status_item.set_text(text);
  });
}

}  // namespace

void on_tray_menu_event(shell::App& app, const shell::MenuEvent& event,
                        const TrayMenuRuntimes& runtimes) {
  // Looked up once per event. Without the window, show, hide and toggle_audio do nothing, while
  // pause, resume and quit still act. Unknown ids are ignored.
  std::optional<shell::Window> window = app.get_window(kMainWindowLabel);
  const std::string& id = event.id;
  if (id == "show") {
    if (window) {
      (void)window->show();
      (void)window->set_focus();
    }
  } else if (id == "hide") {
    if (window) (void)window->hide();
  } else if (id == "pause") {
    runtimes.for_pause.pause();
    set_status_line(app, kStatusPausedText);
  } else if (id == "resume") {
    runtimes.for_resume.resume();
    set_status_line(app, kStatusActiveText);
  } else if (id == "toggle_audio") {
    // Sent as an app-wide event with no payload.
    if (window) (void)app.emit(kToggleAudioEvent, nullptr);
  } else if (id == "quit") {
    // The runtime is shut down before the app exits with code 0.
    runtimes.for_quit.shutdown();
    app.exit(0);
  }
}

void on_main_window_event(shell::Window& window, const shell::WindowEventArgs& event) {
  if (event.kind() != shell::WindowEventKind::CloseRequested) return;
  // Vetoes the close and hides the window instead; the tray's "show" item brings it back.
  event.prevent_close();
  (void)window.hide();
}

}  // namespace tavro::app
