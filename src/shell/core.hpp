#pragma once

// Internal state of a running shell; not part of the shell's public interface.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.hpp"
#include "shell/builder.hpp"
#include "shell/page_menus.hpp"
#include "shell/rate_limited_log.hpp"
#include "shell/resources.hpp"
#include "shell/task_runtime.hpp"

namespace tavro::shell::detail {

struct MenuItemModel {
  std::string id;
  mutable std::mutex mutex;  // text and enabled may be read off the main thread
  std::string text;
  bool enabled = true;
  bool attached = false;  // part of a tray menu the backend shows
};

struct TrayModel {
  std::string id;
  Image icon;  // the backend borrows these pixels
  MenuEventHandler on_menu_event;
  std::vector<std::shared_ptr<MenuItemModel>> items;
};

// One event registration of one page: the page's handler id is unique within
// that page load only.
struct ListenerKey {
  PageRef page;
  std::uint64_t handler = 0;
  auto operator<=>(const ListenerKey&) const = default;
};

struct ChannelKey {
  PageRef page;
  std::uint64_t id = 0;  // the page's own number for its channel object, or the shell's
  auto operator<=>(const ChannelKey&) const = default;
};

struct Core : std::enable_shared_from_this<Core> {
  explicit Core(std::unique_ptr<Backend> b);

  std::unique_ptr<Backend> backend;
  // A page can post forged messages without end: their lines are rate-limited.
  RateLimitedLog forged_log;
  std::thread::id main_thread = std::this_thread::get_id();
  AppInfo info;
  ManagedState state;
  std::vector<std::unique_ptr<Service>> services;
  InvokeHandler invoke_handler;
  SetupStep setup;
  std::vector<WindowEventListener> window_listeners;
  AccessControl access;
  std::shared_ptr<const manifest::AppManifest> manifest;
  std::string invoke_key;
  std::string shell_name = "shell";
  std::string own_origin;
  TaskRuntime tasks;

  // Main thread only.
  std::map<std::string, std::shared_ptr<MenuItemModel>, std::less<>> menu_items;
  std::map<std::string, std::unique_ptr<TrayModel>, std::less<>> trays;
  std::map<ListenerKey, std::string> listeners;  // -> event name
  PageMenus page_menus;                          // menus and trays that pages made
  // The current page load of each window.
  std::map<std::string, std::uint64_t, std::less<>> page_loads;

  // Result channels: values queued until the page fetches them.
  std::mutex channel_mutex;
  std::map<ChannelKey, std::deque<Json>> channels;

  ResourceTable resources;

  std::mutex post_mutex;
  bool accepting_posts = true;
  // Posted work waiting for the main thread. The backend is woken once per batch, not once
  // per item: answers of many tasks finishing together cost the loop one wake-up.
  std::vector<std::function<void()>> posted;
  std::vector<std::function<void()>> running_batch;  // main thread; kept for its capacity

  App app() { return App(shared_from_this()); }
  bool on_main() const { return std::this_thread::get_id() == main_thread; }
  void post(std::function<void()> fn);
  // Main thread: runs the batch posted so far, in order.
  void run_posted();
  // Runs f now on the main thread, or posts it and reports success at once.
  Result<void> on_main_or_post(std::function<Result<void>(Core&)> f);

  Responder make_responder(std::unique_ptr<MessageReply> reply, PageRef page);
  // Main thread. A page with load 0 is one the backend does not track: never ended.
  bool page_live(const PageRef& page) const;
  void on_page_load(const std::string& window_label, std::uint64_t page_load);
  void release_page(const PageRef& page);
  void on_message(PageMessage message, std::unique_ptr<MessageReply> reply);
  void on_window_event(const std::string& label, WindowEvent& event);
  void on_tray_menu(const std::string& tray_id, const std::string& item_id);
  void on_tray_click(const TrayClick& click);
  void on_menu_click(const std::string& window_label, const std::string& item_id);
  void route(InvokeRequest request);
  Origin classify(std::string_view page_url) const;

  void fetch_channel(InvokeRequest& request);
  Result<void> deliver_event(std::string_view window_label, std::string_view event,
                             const Json& payload);
  void teardown();
};

}  // namespace tavro::shell::detail
