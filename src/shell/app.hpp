#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/backend.hpp"
#include "shell/image.hpp"
#include "shell/invoke.hpp"
#include "shell/json.hpp"
#include "shell/state.hpp"
#include "shell/task_runtime.hpp"
#include "support/result.hpp"

namespace tavro::manifest {
struct AppManifest;
}

namespace tavro::shell {

class App;
class ResourceTable;

namespace detail {
struct Core;
struct MenuItemModel;
std::shared_ptr<Core> core_of(const App& app);
}  // namespace detail

// Identity of the application, answered by the core service "app".
struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
  std::string bundle_type;
};

// The version of this shell layer itself (answered by "app|<shell name>_version").
inline constexpr std::string_view kShellVersion = "1.0.0";

// Handle of a window (with its web view), addressed by label. Operations made off
// the main thread are carried out on it later and report success at once.
class Window {
 public:
  const std::string& label() const { return label_; }
  Result<void> show() const;
  Result<void> hide() const;
  Result<void> set_focus() const;
  Result<void> set_title(std::string_view title) const;
  // Sends an event to the listeners of this window's page.
  Result<void> emit(std::string_view event, const Json& payload) const;

 private:
  friend struct detail::Core;
  friend class App;
  Window(std::shared_ptr<detail::Core> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}
  std::shared_ptr<detail::Core> core_;
  std::string label_;
};

// What a window-event listener receives.
class WindowEventArgs {
 public:
  explicit WindowEventArgs(WindowEvent& event) : event_(event) {}
  WindowEventKind kind() const { return event_.kind; }
  // Keeps the window on a close request.
  void prevent_close() const {
    if (event_.kind == WindowEventKind::CloseRequested && event_.prevent_close) {
      *event_.prevent_close = true;
    }
  }

 private:
  WindowEvent& event_;
};

// Shared handle of one menu item; its text and enabled flag are what the menu shows.
class MenuItem {
 public:
  const std::string& id() const;
  std::string text() const;
  bool enabled() const;
  Result<void> set_text(std::string_view text) const;
  Result<void> set_enabled(bool enabled) const;

 private:
  friend struct detail::Core;
  friend class App;
  MenuItem(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::MenuItemModel> model)
      : core_(std::move(core)), model_(std::move(model)) {}
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::MenuItemModel> model_;
};

// One menu entry: an item, or a separator when `item` is empty.
struct MenuEntry {
  std::optional<MenuItem> item;
  bool separator() const { return !item.has_value(); }
};

class Menu {
 public:
  const std::vector<MenuEntry>& entries() const { return entries_; }

 private:
  friend class App;
  explicit Menu(std::vector<MenuEntry> entries) : entries_(std::move(entries)) {}
  std::vector<MenuEntry> entries_;
};

struct MenuEvent {
  std::string id;  // the chosen item's id
};
using MenuEventHandler = std::function<void(App&, const MenuEvent&)>;

struct TrayIconSpec {
  std::string id;
  Image icon;
  std::string tooltip;
  Menu menu;
  MenuEventHandler on_menu_event;
};

class TrayIcon {
 public:
  const std::string& id() const { return id_; }
  Result<void> set_tooltip(std::string_view text) const;

 private:
  friend class App;
  TrayIcon(std::shared_ptr<detail::Core> core, std::string id)
      : core_(std::move(core)), id_(std::move(id)) {}
  std::shared_ptr<detail::Core> core_;
  std::string id_;
};

// A result channel: values that one command sends its page over time, made from the
// page's channel object in the command's arguments. The page receives them in order
// and exactly once. Usable from any thread.
class Channel {
 public:
  std::uint64_t id() const { return id_; }
  const PageRef& page() const { return page_; }
  // Queues a value for the page; false once the channel is gone (closed by the page,
  // or its page has ended).
  bool send(const Json& value) const;

 private:
  friend class App;
  Channel(std::weak_ptr<detail::Core> core, PageRef page, std::uint64_t id)
      : core_(std::move(core)), page_(std::move(page)), id_(id) {}
  std::weak_ptr<detail::Core> core_;
  PageRef page_;
  std::uint64_t id_ = 0;
};

// Handle of the running application; cheap to copy, usable from any thread for
// state, events, tasks and posting. Window and tray work happens on the main thread.
class App {
 public:
  template <class T>
  bool manage(T value) const {
    return state().template emplace<T>(std::move(value));
  }
  template <class T, class... Args>
  bool manage_emplace(Args&&... args) const {
    return state().template emplace<T>(std::forward<Args>(args)...);
  }
  // The managed value of type T, or nullptr when none is registered.
  template <class T>
  T* try_state() const {
    return state().template get<T>();
  }

  std::optional<Window> get_window(std::string_view label) const;

  Result<MenuItem> create_menu_item(std::string id, std::string text, bool enabled) const;
  MenuEntry separator() const { return MenuEntry{}; }
  Result<Menu> create_menu(std::vector<MenuEntry> entries) const;
  // Shows the icon and keeps it for the life of the application.
  Result<TrayIcon> build_tray(TrayIconSpec spec) const;
  std::optional<TrayIcon> tray_by_id(std::string_view id) const;

  // Sends an event to every listener of every page.
  Result<void> emit(std::string_view event, const Json& payload) const;
  Result<void> emit_to(std::string_view window_label, std::string_view event,
                       const Json& payload) const;

  // Runs a task on the task runtime without waiting for it.
  void spawn(asio::awaitable<void> task) const;
  template <class F>
  requires std::is_invocable_v<F&>
  void spawn(F job) const { tasks().spawn(std::move(job)); }
  // The coroutine task that make() returns, made on the worker that runs it.
  template <class F>
  void spawn_made(F make) const {
    tasks().spawn_made(std::move(make));
  }
  TaskRuntime& tasks() const;
  // Runs fn on the main thread (later, also when called on it).
  void post(std::function<void()> fn) const;
  bool on_main_thread() const;

  // Main thread: the channel that the calling page passed as args[key]; nullopt when
  // that argument is not a channel object or the page has ended.
  std::optional<Channel> channel(const InvokeRequest& request, std::string_view key) const;

  // What pages made through services, by id and owning page load.
  ResourceTable& resources() const;

  const AppInfo& info() const;
  // The manifest the shell was started with; nullptr when it was given none.
  const manifest::AppManifest* manifest() const;
  // The shell's name (see Builder::shell_name).
  const std::string& shell_name() const;

  // Flushes standard output and ends the process at once; nothing else runs first.
  [[noreturn]] void exit(int code) const;

 private:
  friend struct detail::Core;
  friend class Window;
  friend std::shared_ptr<detail::Core> detail::core_of(const App& app);
  explicit App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  ManagedState& state() const;
  std::shared_ptr<detail::Core> core_;
};

}  // namespace tavro::shell
