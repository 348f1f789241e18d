#pragma once

// The desktop backend: GTK 3 windows holding a WebKitGTK web view, the own URI
// scheme answered by the asset handler, the page bridge over a script message
// handler with replies, and a StatusNotifierItem tray with a D-Bus menu.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shell/backend.hpp"

struct _GtkWindow;
struct _WebKitWebView;

namespace tavro::shell::gtk {

// Scheme word of the own pages; they load from "<word>://localhost".
inline constexpr std::string_view kSchemeWord = "tavro";
inline constexpr std::string_view kOwnOrigin = "tavro://localhost";

class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  std::string own_origin() const override;

  void set_asset_handler(AssetHandler handler) override;
  void set_bridge(BridgeScripts bridge) override;
  void set_message_handler(MessageHandler handler) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  void set_tray_menu_handler(TrayMenuHandler handler) override;
  void set_page_load_handler(PageLoadHandler handler) override;

  Result<void> create_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) const override;
  Result<void> show_window(std::string_view label) override;
  Result<void> hide_window(std::string_view label) override;
  Result<void> focus_window(std::string_view label) override;
  Result<void> set_window_title(std::string_view label, std::string_view title) override;
  Result<void> deliver_to_page(std::string_view label, std::string json_text) override;

  Result<void> create_tray(const TraySpec& spec) override;
  bool has_tray(std::string_view tray_id) const override;
  Result<void> set_tray_tooltip(std::string_view tray_id, std::string_view text) override;
  Result<void> set_menu_item_text(std::string_view item_id, std::string_view text) override;
  Result<void> set_menu_item_enabled(std::string_view item_id, bool enabled) override;
  void set_tray_click_handler(TrayClickHandler handler) override;
  Result<void> remove_tray(std::string_view tray_id) override;
  Result<void> set_tray_menu(std::string_view tray_id,
                             const std::vector<TrayMenuEntry>& menu) override;
  Result<void> set_tray_icon(std::string_view tray_id, RgbaView icon) override;
  Result<void> set_tray_title(std::string_view tray_id, std::string_view title) override;
  Result<void> set_tray_visible(std::string_view tray_id, bool visible) override;
  Result<void> set_tray_menu_on_left_click(std::string_view tray_id, bool on) override;

  // Window menus, in gtk_menu.cpp terms.
  void set_menu_click_handler(MenuClickHandler handler) override;
  Result<void> set_window_menu(std::string_view label,
                               const std::vector<TrayMenuEntry>& menu) override;
  Result<void> popup_menu(std::string_view label, const std::vector<TrayMenuEntry>& menu,
                          std::optional<MenuPoint> at) override;
  Result<void> run_menu_role(std::string_view label, std::string_view role) override;
  Result<void> show_about(std::string_view label, std::string_view name,
                          std::string_view version) override;

  // In gtk_dialogs.cpp.
  void open_uri(std::string uri, OpenUriDone done) override;
  void show_message_dialog(MessageDialogSpec spec, MessageDialogDone done) override;
  void show_save_dialog(SaveDialogSpec spec, SaveDialogDone done) override;

  std::vector<std::string> window_labels() const override;
  // In gtk_window.cpp.
  Result<WindowState> window_state(std::string_view label) const override;
  Result<std::optional<MonitorInfo>> window_monitor(std::string_view label) const override;
  Result<std::vector<MonitorInfo>> monitors() const override;
  Result<PhysicalPosition> cursor_position() const override;
  Result<PhysicalRect> webview_bounds(std::string_view label) const override;
  void color_scheme(ColorSchemeDone done) override;
  Result<void> toggle_maximize(std::string_view label) override;
  Result<void> toggle_devtools(std::string_view label) override;

  Result<void> run(std::function<void()> first) override;
  void post(std::function<void()> fn) override;

  // The top-level window with that label; nullptr when there is none.
  _GtkWindow* window_handle(std::string_view label) const;
  // The web view of the window with that label; nullptr when there is none.
  _WebKitWebView* webview_handle(std::string_view label) const;

  // Leaves run(); for test programs, the application ends the process itself.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Backend> make_gtk_backend();

}  // namespace tavro::shell::gtk
