#pragma once

// The interface between the shell layer and a desktop backend (GTK, headless).
// The shell knows nothing of the platform; a backend knows nothing of commands,
// grants or the application. Every call below is made on the main thread unless
// it says otherwise; every callback is invoked on the main thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace tavro::shell {

using support::Result;

// Pixels as 8-bit RGBA, row by row from the top; the bytes are borrowed.
struct RgbaView {
  std::span<const std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Creation settings of one window (the shell fills the defaults).
struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;  // absolute URL to open (own origin + path)
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> max_width, max_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  std::optional<RgbaView> icon;
  // Folder for the page's stored data (local storage, indexed databases).
  std::string data_dir;
  std::string cache_dir;
};

// True when url is on the own origin exactly as written (its scheme, host and port, then
// the end or a path, query or fragment): what the own scheme serves and what the shell
// trusts as its own pages are this one set.
inline bool is_own_url(std::string_view url, std::string_view own_origin) {
  if (own_origin.empty() || !url.starts_with(own_origin)) return false;
  const std::string_view rest = url.substr(own_origin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

// One answer of the asset scheme. The body is shared so a backend can stream it
// without copying.
struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Content-Security-Policy
  std::shared_ptr<const std::string> body;
  // When not empty, the body instead: one Brotli stream in constant data that
  // outlives every answer, decoded as it is sent.
  std::span<const std::uint8_t> brotli;
};
// Maps a request path of the own scheme (path only, still percent-encoded) to an answer.
using AssetHandler = std::function<AssetResponse(std::string_view path)>;

// The page bridge in its two halves (made by build_bridge_scripts).
struct BridgeScripts {
  // Runs with the page's own scripts; holds nothing secret.
  std::string page;
  // A JavaScript expression evaluating to a function of the transport
  // { post(text) -> Promise<any>, listen(callback(value)) }, run where page script
  // cannot reach it; it alone holds the invoke key.
  std::string isolated;
  // Pages besides the own origin's that may call, and so get the bridge and may
  // be shown in a window's main frame: URL pattern texts of the form
  // "https://<host>/*", the host exact or "*." and a domain, and the test of a
  // page URL against them (unset: no remote page).
  std::vector<std::string> remote_patterns;
  std::function<bool(std::string_view url)> remote_page;
};

// A message that a page posted through the bridge transport.
struct PageMessage {
  std::string window_label;
  std::string webview_label;
  std::string page_url;  // URL of the top-level page that sent it
  std::string body;      // the raw text the page posted (JSON)
  // The document load of the window's main frame current when the message was
  // received; 0 when the window has none.
  std::uint64_t page_load = 0;
};

// A new document committed in a window's main frame (navigation, reload) with a
// fresh page-load id, or 0 when the window's web view is gone.
using PageLoadHandler =
    std::function<void(const std::string& window_label, std::uint64_t page_load)>;

// A fresh page-load id: unique in the process, never 0, never reused. Any thread.
inline std::uint64_t new_page_load_id() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// One-shot reply to a page message; must be called on the main thread. A reply
// that is destroyed unsent answers the page with a rejection.
class MessageReply {
 public:
  virtual ~MessageReply() = default;
  virtual void send(std::string json_text) = 0;
  // Ends the exchange without any answer (a message the shell drops): the page's
  // promise stays pending and the destructor sends nothing.
  virtual void discard() {}
};
using MessageHandler = std::function<void(PageMessage, std::unique_ptr<MessageReply>)>;

enum class WindowEventKind { CloseRequested, Focused, Blurred, Resized, Moved, Destroyed };
struct WindowEvent {
  WindowEventKind kind;
  bool* prevent_close = nullptr;  // set *prevent_close = true to keep the window (CloseRequested)
};
using WindowEventHandler = std::function<void(const std::string& label, WindowEvent&)>;

// One entry of a menu: of the tray, a window's menu bar or a popup.
struct TrayMenuEntry {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool separator = false;
  // The further kinds of the menus that pages make.
  bool checkable = false;
  bool checked = false;
  std::string accelerator;              // GTK syntax ("<Control><Shift>k"); empty for none
  std::vector<std::uint8_t> icon_rgba;  // with its size; empty for none
  std::uint32_t icon_width = 0;
  std::uint32_t icon_height = 0;
  // A predefined item's action ("copy", "quit", ...; see run_menu_role); empty for
  // others. Its click is reported like any other.
  std::string role;
  bool submenu = false;
  std::vector<TrayMenuEntry> children;  // of a submenu
};
struct TraySpec {
  std::string id;
  RgbaView icon;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  std::string title;  // empty: the tooltip
  bool menu_on_left_click = true;
};
using TrayMenuHandler = std::function<void(const std::string& tray_id, const std::string& item_id)>;

// A click on a tray icon itself (not on its menu).
enum class TrayButton { Left, Middle, Right };
struct TrayClick {
  std::string tray_id;
  TrayButton button = TrayButton::Left;
  int x = 0, y = 0;  // screen position as the tray host reports it
};
using TrayClickHandler = std::function<void(const TrayClick&)>;
// An item chosen in a window's menu bar or in a popup on it.
using MenuClickHandler =
    std::function<void(const std::string& window_label, const std::string& item_id)>;
// A position in a window's client area, in logical pixels.
struct MenuPoint {
  double x = 0;
  double y = 0;
  bool physical = false;  // in device pixels instead
};

// A message box on a window: one button, or an OK-side and a cancel-side button.
enum class MessageKind { Info, Warning, Error };
struct MessageDialogSpec {
  std::string window_label;  // the window it is modal on
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  std::string ok_label;
  std::optional<std::string> cancel_label;
};
// Closed: dismissed without a button (Escape, the close box, the window went away).
enum class MessageChoice { Ok, Cancel, Closed };
using MessageDialogDone = std::function<void(Result<MessageChoice>)>;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any file
};
struct SaveDialogSpec {
  std::string window_label;
  std::string title;
  // A file name to offer, or an absolute path whose folder opens with its name offered.
  std::string default_path;
  std::vector<FileFilter> filters;
};
// The chosen path, or nullopt when the dialog was cancelled.
using SaveDialogDone = std::function<void(Result<std::optional<std::string>>)>;
using OpenUriDone = std::function<void(Result<void>)>;

// Window and monitor queries. Positions and sizes are physical pixels: the
// desktop's logical pixels times the scale factor of the monitor they are on.
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  auto operator<=>(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  auto operator<=>(const PhysicalSize&) const = default;
};
struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  auto operator<=>(const PhysicalRect&) const = default;
};
struct MonitorInfo {
  std::optional<std::string> name;  // nullopt when the desktop gives none
  PhysicalRect bounds;
  PhysicalRect work_area;  // without panels and docks
  double scale_factor = 1;
  bool primary = false;
};
// What a window is now, as the desktop reports it.
struct WindowState {
  std::string title;
  double scale_factor = 1;
  PhysicalRect inner;  // the client area, on the screen
  PhysicalRect outer;  // with the frame the window manager draws
  bool fullscreen = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool decorated = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = false;
  bool enabled = true;
  bool always_on_top = false;
};
enum class ColorScheme { Light, Dark };
using ColorSchemeDone = std::function<void(ColorScheme)>;

class Backend {
 public:
  virtual ~Backend() = default;

  // Scheme word of the own pages and the origin they load from, e.g. "tavro://localhost".
  virtual std::string own_origin() const = 0;

  // Set before run(): serving own pages, the bridge injected at document start into
  // the frames of the pages it is for, and the receivers of page messages and window
  // events. The backend binds the transport for the isolated half in a closure
  // before any page script runs.
  virtual void set_asset_handler(AssetHandler handler) = 0;
  virtual void set_bridge(BridgeScripts bridge) = 0;
  virtual void set_message_handler(MessageHandler handler) = 0;
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
  virtual void set_tray_menu_handler(TrayMenuHandler handler) = 0;
  virtual void set_page_load_handler(PageLoadHandler handler) = 0;

  // Windows, addressed by label. The shell creates its first window before run().
  virtual Result<void> create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual Result<void> show_window(std::string_view label) = 0;
  virtual Result<void> hide_window(std::string_view label) = 0;
  virtual Result<void> focus_window(std::string_view label) = 0;
  virtual Result<void> set_window_title(std::string_view label, std::string_view title) = 0;
  // Delivers a value (JSON text) to the transport listeners of the window's page.
  virtual Result<void> deliver_to_page(std::string_view label, std::string json_text) = 0;

  // Tray icon and its menu.
  virtual Result<void> create_tray(const TraySpec& spec) = 0;
  virtual bool has_tray(std::string_view tray_id) const = 0;
  virtual Result<void> set_tray_tooltip(std::string_view tray_id, std::string_view text) = 0;
  virtual Result<void> set_menu_item_text(std::string_view item_id, std::string_view text) = 0;
  virtual Result<void> set_menu_item_enabled(std::string_view item_id, bool enabled) = 0;
  // Further trays (those pages make): each call names one tray by id.
  virtual void set_tray_click_handler(TrayClickHandler handler) = 0;
  virtual Result<void> remove_tray(std::string_view tray_id) = 0;
  virtual Result<void> set_tray_menu(std::string_view tray_id,
                                     const std::vector<TrayMenuEntry>& menu) = 0;
  // An empty view: no icon.
  virtual Result<void> set_tray_icon(std::string_view tray_id, RgbaView icon) = 0;
  virtual Result<void> set_tray_title(std::string_view tray_id, std::string_view title) = 0;
  virtual Result<void> set_tray_visible(std::string_view tray_id, bool visible) = 0;
  // False: a left click is reported as a click on the icon instead of opening the menu.
  virtual Result<void> set_tray_menu_on_left_click(std::string_view tray_id, bool on) = 0;

  // Window menus: a menu bar (an empty menu removes it) and popups. A chosen item
  // is reported through the menu handler.
  virtual void set_menu_click_handler(MenuClickHandler handler) = 0;
  virtual Result<void> set_window_menu(std::string_view label,
                                       const std::vector<TrayMenuEntry>& menu) = 0;
  // At a point of the window, or at the pointer when none is given.
  virtual Result<void> popup_menu(std::string_view label, const std::vector<TrayMenuEntry>& menu,
                                  std::optional<MenuPoint> at) = 0;
  // A predefined item's action on the window: "copy", "cut", "paste", "select_all",
  // "undo", "redo" (on its page's focused content), "minimize", "maximize" (toggles),
  // "fullscreen" (toggles), "hide", "close_window" (a close request).
  virtual Result<void> run_menu_role(std::string_view label, std::string_view role) = 0;
  // The application's about box on the window.
  virtual Result<void> show_about(std::string_view label, std::string_view name,
                                  std::string_view version) = 0;

  // Desktop services. Each answers through its callback, once, on the main thread,
  // after the call has returned; the loop keeps running meanwhile.
  // Hands an address to the user's default handler for its scheme.
  virtual void open_uri(std::string uri, OpenUriDone done);
  virtual void show_message_dialog(MessageDialogSpec spec, MessageDialogDone done);
  virtual void show_save_dialog(SaveDialogSpec spec, SaveDialogDone done);

  // Window, web view and monitor queries (default: not supported by the backend).
  // Every window holds one web view with the window's label.
  virtual std::vector<std::string> window_labels() const;
  virtual Result<WindowState> window_state(std::string_view label) const;
  // The monitor the window is on; nullopt when it is on none.
  virtual Result<std::optional<MonitorInfo>> window_monitor(std::string_view label) const;
  virtual Result<std::vector<MonitorInfo>> monitors() const;
  virtual Result<PhysicalPosition> cursor_position() const;
  // The web view's place in its window's client area and its size.
  virtual Result<PhysicalRect> webview_bounds(std::string_view label) const;
  // The desktop's colour scheme; answers once, on the main thread, after the call
  // has returned.
  virtual void color_scheme(ColorSchemeDone done);
  // Maximises the window, or restores it when it is maximised.
  virtual Result<void> toggle_maximize(std::string_view label);
  // Opens the web view's developer tools, or closes them when they are open.
  virtual Result<void> toggle_devtools(std::string_view label);

  // Event loop on the calling thread; returns only through exit_process or when the
  // backend is stopped (headless tests). `first` runs on the loop before any event.
  virtual Result<void> run(std::function<void()> first) = 0;
  // Runs fn on the main thread; callable from any thread.
  virtual void post(std::function<void()> fn) = 0;

  // The loop's clock (main thread); the headless backend lets a test move it.
  virtual std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace tavro::shell
