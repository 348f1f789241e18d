#pragma once

// An in-process backend: window, tray, menu and page modelled in memory, with a
// driver through which tests play the page and the user.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.hpp"
#include "shell/json.hpp"

namespace tavro::shell::headless {

using namespace std::chrono_literals;

// What became of one message a page posted.
struct PageReply {
  enum class Kind {
    Answered,  // the shell sent an answer
    Unsent,    // the reply was destroyed without an answer (the page sees a rejection)
    Dropped,   // the shell discarded the message: no answer at all
    TimedOut,  // nothing happened within the wait
  };
  Kind kind = Kind::TimedOut;
  std::string text;  // the answer's JSON text

  bool answered() const { return kind == Kind::Answered; }
  // The answer as the bridge script reads it: ok and value (or the rejection's value).
  bool ok() const;
  Json value() const;
};

struct InvokeOptions {
  std::string window_label = "main";
  std::string webview_label = "main";
  // The sending document's URL as the bridge reports it; default: the window's
  // current address (the own origin's "/index.html" without such a window).
  std::optional<std::string> page_url;
  bool main_frame = true;  // false: sent from a subframe
  enum class Key { Right, Wrong, Missing } key = Key::Right;
};

struct WindowModel {
  WindowSpec spec;
  std::string title;
  bool visible = false;
  bool focused = false;
  std::string url;                      // the current page's address
  std::uint64_t page_load = 0;          // the current page load
  std::vector<std::string> deliveries;  // values sent to the current page, in order
  std::vector<TrayMenuEntry> menu;      // the menu bar; empty for none

  // What the desktop reports of the window; tests may change it (update_window).
  // At first: the WindowSpec's size, scaled, at the primary monitor's work-area corner.
  PhysicalRect inner;
  PhysicalRect outer;  // at first the same: no frame
  bool fullscreen = false;
  bool minimized = false;
  bool maximized = false;
  bool enabled = true;
  std::optional<PhysicalRect> restored_inner, restored_outer;  // before maximising
  // The web view in the client area; nullopt: all of it.
  std::optional<PhysicalRect> webview;
  bool devtools_open = false;
};

// The desktop around the windows.
struct DesktopModel {
  // Default: one primary monitor "Headless-1", 1920 by 1080 at scale 1, whose work
  // area leaves a 32-pixel panel at the top.
  std::vector<MonitorInfo> monitors;
  PhysicalPosition cursor;
  ColorScheme color_scheme = ColorScheme::Light;
};

struct TrayModel {
  std::string id;
  std::string tooltip;
  std::uint32_t icon_width = 0;
  std::uint32_t icon_height = 0;
  std::vector<TrayMenuEntry> menu;  // current texts and flags
  std::string title;
  bool visible = true;
  bool menu_on_left_click = true;
};

// A popup menu shown on a window.
struct PopupModel {
  std::string window_label;
  std::vector<TrayMenuEntry> menu;
  std::optional<MenuPoint> at;
};

// A predefined menu action carried out, or an about box shown (role "about").
struct MenuRoleRun {
  std::string window_label;
  std::string role;
  std::string detail;  // the about box's name and version
};

// A dialog the shell opened that the test has not answered yet.
struct DialogRequest {
  enum class Kind { Message, Save };
  std::uint64_t id = 0;
  Kind kind = Kind::Message;
  MessageDialogSpec message;  // for a message dialog
  SaveDialogSpec save;        // for a save dialog
};

namespace detail {
struct Model;
struct Slot;
}  // namespace detail

// Thread-safe unless a method says it must run on the main thread.
class Driver {
 public:
  explicit Driver(std::shared_ptr<detail::Model> model) : model_(std::move(model)) {}

  // --- the page ---
  // The message a page's invoke(cmd, args) posts (with the chosen key).
  PageMessage message(std::string_view command, const Json& args,
                      const InvokeOptions& options = {}) const;
  PageReply invoke(std::string_view command, const Json& args = Json::object(),
                   const InvokeOptions& options = {},
                   std::chrono::milliseconds wait = std::chrono::seconds(10));
  PageReply send(PageMessage message, std::chrono::milliseconds wait = std::chrono::seconds(10));

  // A message whose answer is collected later (for many requests in flight).
  class Pending {
   public:
    PageReply wait(std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
    bool done() const;

   private:
    friend class Driver;
    std::shared_ptr<detail::Slot> slot_;
  };
  Pending send_async(PageMessage message);

  // Main thread only (inside run_on_main): hands the message to the shell at once
  // and runs posted work until it is answered or dropped.
  PageReply invoke_here(const PageMessage& message);

  std::vector<std::string> page_deliveries(std::string_view window_label) const;
  // Waits until the page has received at least `count` values.
  bool wait_deliveries(std::string_view window_label, std::size_t count,
                       std::chrono::milliseconds wait = std::chrono::seconds(5)) const;

  // A new document in the window: the given address, or the same one again. The
  // shell hears of the new page load; the new page has received nothing yet.
  // Answers the new page-load id (0 when there is no such window).
  std::uint64_t navigate(std::string_view window_label, std::string url);
  std::uint64_t reload(std::string_view window_label);

  // --- the user ---
  void click_tray_item(std::string_view tray_id, std::string_view item_id);
  void click_tray_icon(std::string_view tray_id, TrayButton button, int x = 0, int y = 0);
  // An item chosen in the window's menu bar or popup.
  void click_menu_item(std::string_view window_label, std::string_view item_id);
  // True when the window still exists afterwards (the close was prevented).
  bool request_close(std::string_view window_label);
  // A response of the own scheme for a path, as the web view would request it.
  std::optional<AssetResponse> fetch_asset(std::string_view path);

  // --- the model ---
  std::optional<WindowModel> window(std::string_view label) const;
  std::optional<TrayModel> tray(std::string_view id) const;
  std::vector<std::string> tray_ids() const;
  std::vector<PopupModel> popups() const;
  std::vector<MenuRoleRun> menu_roles() const;
  BridgeScripts bridge() const;
  std::string invoke_key() const;  // as the page's bridge script holds it
  std::string own_origin() const;

  // --- the desktop ---
  DesktopModel desktop() const;
  void set_desktop(DesktopModel desktop);
  // Changes what the desktop reports of a window; false when there is none.
  bool update_window(std::string_view label, const std::function<void(WindowModel&)>& change);

  // --- desktop services ---
  // Addresses handed to the default handler, in order.
  std::vector<std::string> opened_uris() const;
  bool wait_opened_uris(std::size_t count,
                        std::chrono::milliseconds wait = std::chrono::seconds(5)) const;
  // Dialogs shown and not answered yet, oldest first.
  std::vector<DialogRequest> open_dialogs() const;
  // The oldest open dialog once there is one.
  std::optional<DialogRequest> wait_dialog(
      std::chrono::milliseconds wait = std::chrono::seconds(5)) const;
  // The user's answer; false when no open dialog of that kind has the id.
  bool answer_message(std::uint64_t id, MessageChoice choice);
  bool answer_save(std::uint64_t id, std::optional<std::string> path);

  // Every later call of the named backend operation fails with `error`:
  // create_window, show_window, hide_window, focus_window, set_window_title,
  // deliver_to_page, create_tray, set_tray_tooltip, set_menu_item_text, open_uri,
  // show_message_dialog, show_save_dialog, window_state, monitors, cursor_position,
  // toggle_maximize, toggle_devtools, remove_tray, set_tray_menu, set_tray_icon,
  // set_tray_title, set_tray_visible, set_window_menu, popup_menu, run_menu_role.
  void fail(std::string operation, std::string error);
  void clear_failures();

  // --- the loop ---
  bool wait_running(std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
  // Runs fn on the main thread and waits for it.
  void run_on_main(std::function<void()> fn);
  // Ends the loop; the shell's run() then returns.
  void stop();
  // The backend's clock stands still unless moved here.
  void advance_clock(std::chrono::steady_clock::duration by);

 private:
  std::shared_ptr<detail::Model> model_;
};

class HeadlessBackend final : public Backend {
 public:
  explicit HeadlessBackend(std::string origin = "app://localhost");
  ~HeadlessBackend() override;

  std::shared_ptr<Driver> driver() const { return driver_; }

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
  void set_menu_click_handler(MenuClickHandler handler) override;
  Result<void> set_window_menu(std::string_view label,
                               const std::vector<TrayMenuEntry>& menu) override;
  Result<void> popup_menu(std::string_view label, const std::vector<TrayMenuEntry>& menu,
                          std::optional<MenuPoint> at) override;
  Result<void> run_menu_role(std::string_view label, std::string_view role) override;
  Result<void> show_about(std::string_view label, std::string_view name,
                          std::string_view version) override;

  void open_uri(std::string uri, OpenUriDone done) override;
  void show_message_dialog(MessageDialogSpec spec, MessageDialogDone done) override;
  void show_save_dialog(SaveDialogSpec spec, SaveDialogDone done) override;

  std::vector<std::string> window_labels() const override;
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
  std::chrono::steady_clock::time_point now() const override;

 private:
  std::shared_ptr<detail::Model> model_;
  std::shared_ptr<Driver> driver_;
};

}  // namespace tavro::shell::headless
