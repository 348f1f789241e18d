/*
 * Default behaviour of the Backend's optional desktop services for backends that do not override
 * them. Callback-style services still answer through post(), so the callback runs later on the
 * main thread, after the call has returned. Direct queries return an error at once.
 */
#include "shell/backend.hpp"

namespace tavro::shell {

namespace {
// Builds the error text for one unsupported feature, e.g. "links are not supported by this
// backend".
support::Error unsupported(const char* what) {
  return support::make_error(std::string(what) + " are not supported by this backend");
}
}  // namespace

void Backend::open_uri(std::string, OpenUriDone done) {
  post([done = std::move(done)] { done(unsupported("links")); });
}

void Backend::show_message_dialog(MessageDialogSpec, MessageDialogDone done) {
  post([done = std::move(done)] { done(unsupported("message dialogs")); });
}

void Backend::show_save_dialog(SaveDialogSpec, SaveDialogDone done) {
  post([done = std::move(done)] { done(unsupported("save dialogs")); });
}

std::vector<std::string> Backend::window_labels() const { return {}; }

Result<WindowState> Backend::window_state(std::string_view) const {
  return unsupported("window queries");
}

Result<std::optional<MonitorInfo>> Backend::window_monitor(std::string_view) const {
  return unsupported("monitor queries");
}

Result<std::vector<MonitorInfo>> Backend::monitors() const {
  return unsupported("monitor queries");
}

Result<PhysicalPosition> Backend::cursor_position() const { return unsupported("pointer queries"); }

Result<PhysicalRect> Backend::webview_bounds(std::string_view) const {
  return unsupported("web view queries");
}

// With no desktop to ask, the scheme answered is always Light, again through post().
void Backend::color_scheme(ColorSchemeDone done) {
  post([done = std::move(done)] { done(ColorScheme::Light); });
}

Result<void> Backend::toggle_maximize(std::string_view) { return unsupported("window changes"); }

Result<void> Backend::toggle_devtools(std::string_view) { return unsupported("developer tools"); }

}  // namespace tavro::shell
