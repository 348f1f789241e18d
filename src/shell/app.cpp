/*
 * Implements the App facade and its Window, MenuItem, Channel and TrayIcon handles over a shared
 * Core. Handles hold the Core plus a label or id. They pass each change to on_main_or_post in a
 * lambda that captures copies of its strings. Lookups of windows, trays and channels return
 * nothing off the main thread. Menu items keep their text and enabled flag in a mutex-guarded
 * model, which reaches the backend only once build_tray marks it attached. Channels queue values
 * per page and id under channel_mutex and notify the page once per batch.
 */
#include <cstdio>
#include <cstdlib>

#include "shell/core.hpp"

namespace tavro::shell {

using detail::Core;

namespace {
// Event names: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // ASCII ranges are tested directly rather than through isalnum, so the result does not depend on
  // the locale, and bytes above 127 are rejected.
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

std::shared_ptr<Core> detail::core_of(const App& app) { return app.core_; }

// --- Window ---

Result<void> Window::show() const {
  // The label is captured by value, so a posted call still has it after this Window is gone.
  return core_->on_main_or_post(
      [label = label_](Core& core) { return core.backend->show_window(label); });
}
Result<void> Window::hide() const {
  return core_->on_main_or_post(
      [label = label_](Core& core) { return core.backend->hide_window(label); });
}
Result<void> Window::set_focus() const {
  return core_->on_main_or_post(
      [label = label_](Core& core) { return core.backend->focus_window(label); });
}
Result<void> Window::set_title(std::string_view title) const {
  // The title is copied into a string because the caller's string_view may not outlive a posted
  // call.
  return core_->on_main_or_post([label = label_, t = std::string(title)](Core& core) {
    return core.backend->set_window_title(label, t);
  });
}
Result<void> Window::emit(std::string_view event, const Json& payload) const {
  // Wraps the same Core in a temporary App so that window events get emit_to's name checks and
  // thread handling.
  return App(core_).emit_to(label_, event, payload);
}

// --- MenuItem ---

const std::string& MenuItem::id() const { return model_->id; }
std::string MenuItem::text() const {
  std::lock_guard lock(model_->mutex);
  return model_->text;
}
bool MenuItem::enabled() const {
  std::lock_guard lock(model_->mutex);
  return model_->enabled;
}
Result<void> MenuItem::set_text(std::string_view text) const {
  bool attached;
  {
    std::lock_guard lock(model_->mutex);
    // The model is updated even while detached, so build_tray later reads the new text; only
    // attached items are pushed to the backend.
    model_->text = std::string(text);
    attached = model_->attached;
  }
  if (!attached) return {};
  return core_->on_main_or_post([id = model_->id, t = std::string(text)](Core& core) {
    return core.backend->set_menu_item_text(id, t);
  });
}
Result<void> MenuItem::set_enabled(bool enabled) const {
  bool attached;
  {
    std::lock_guard lock(model_->mutex);
    model_->enabled = enabled;
    attached = model_->attached;
  }
  if (!attached) return {};
  return core_->on_main_or_post([id = model_->id, enabled](Core& core) {
    return core.backend->set_menu_item_enabled(id, enabled);
  });
}

// --- Channel ---

bool Channel::send(const Json& value) const {
  // core_ is weak: if the Core is gone, or no queue exists for this page and id, the value is
  // dropped and false is returned.
  auto core = core_.lock();
  if (!core) return false;
  const detail::ChannelKey key{page_, id_};
  bool first = false;
  {
    std::lock_guard lock(core->channel_mutex);
    auto it = core->channels.find(key);
    if (it == core->channels.end()) return false;
    // first is true only when the queue was empty before this push; later sends before the page
    // drains the queue add values without another notice.
    first = it->second.empty();
    it->second.push_back(value);
  }
  // One notice per batch: the page fetches everything queued so far.
  if (first) {
    (void)core->on_main_or_post([key](Core& c) -> Result<void> {
      // The page may have gone between the post and this run; then nothing is delivered and no
      // error is returned.
      if (!c.page_live(key.page)) return {};
      // The notice carries only the channel id, {"channel": id}, never the values.
      Json notice = {{"channel", key.id}};
      return c.backend->deliver_to_page(key.page.window_label, to_json_text(notice));
    });
  }
  return true;
}

// --- TrayIcon ---

Result<void> TrayIcon::set_tooltip(std::string_view text) const {
  return core_->on_main_or_post([id = id_, t = std::string(text)](Core& core) {
    return core.backend->set_tray_tooltip(id, t);
  });
}

// --- App ---

ManagedState& App::state() const { return core_->state; }

std::optional<Window> App::get_window(std::string_view label) const {
  // has_window is asked only on the main thread; elsewhere the result is nullopt even when the
  // window exists.
  if (!core_->on_main()) return std::nullopt;
  if (!core_->backend->has_window(label)) return std::nullopt;
  return Window(core_, std::string(label));
}

Result<MenuItem> App::create_menu_item(std::string id, std::string text, bool enabled) const {
  if (id.empty()) return support::make_error("a menu item needs an id");
  // The new item is registered nowhere yet: create_menu checks ids only within one menu, and
  // build_tray checks them against attached items.
  auto model = std::make_shared<detail::MenuItemModel>();
  model->id = std::move(id);
  model->text = std::move(text);
  model->enabled = enabled;
  return MenuItem(core_, std::move(model));
}

Result<Menu> App::create_menu(std::vector<MenuEntry> entries) const {
  // A pairwise check over the non-separator entries; for entries A, B, A, the third one fails with
  // "duplicate menu item id: A".
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].separator()) continue;
    for (std::size_t j = 0; j < i; ++j) {
      if (!entries[j].separator() && entries[j].item->id() == entries[i].item->id()) {
        return support::make_error("duplicate menu item id: " + entries[i].item->id());
      }
    }
  }
  return Menu(std::move(entries));
}

Result<TrayIcon> App::build_tray(TrayIconSpec spec) const {
  // All checks run before any change, so a rejected spec leaves Core's tables untouched.
  if (!core_->on_main()) return support::make_error("a tray icon is built on the main thread");
  if (spec.id.empty()) return support::make_error("a tray icon needs an id");
  if (core_->trays.count(spec.id))
    return support::make_error("tray icon already exists: " + spec.id);
  for (const auto& entry : spec.menu.entries()) {
    if (!entry.separator() && core_->menu_items.count(entry.item->id())) {
      return support::make_error("menu item id already in use: " + entry.item->id());
    }
  }
  auto tray = std::make_unique<detail::TrayModel>();
  tray->id = spec.id;
  tray->icon = std::move(spec.icon);
  tray->on_menu_event = std::move(spec.on_menu_event);

  TraySpec backend_spec;
  backend_spec.id = spec.id;
  // The view refers to the icon now owned by tray, which stays alive through create_tray.
  backend_spec.icon = tray->icon.view();
  backend_spec.tooltip = spec.tooltip;
  for (const auto& entry : spec.menu.entries()) {
    TrayMenuEntry e;
    if (entry.separator()) {
      e.separator = true;
      // Separators go to the backend disabled, with an empty id and empty text.
      e.enabled = false;
    } else {
      const auto& model = entry.item->model_;
      // Text and enabled are read under one lock, so a concurrent set_text or set_enabled is seen
      // either entirely or not at all.
      std::lock_guard lock(model->mutex);
      e.id = model->id;
      e.text = model->text;
      e.enabled = model->enabled;
      tray->items.push_back(model);
    }
    backend_spec.menu.push_back(std::move(e));
  }
  if (auto made = core_->backend->create_tray(backend_spec); !made)
    return support::make_error(made.error());
  // From here on, set_text and set_enabled forward to the backend; changes made before this point
  // only touched the model and were picked up by the snapshot above.
  for (const auto& model : tray->items) {
    std::lock_guard lock(model->mutex);
    model->attached = true;
    core_->menu_items.emplace(model->id, model);
  }
  core_->trays.emplace(spec.id, std::move(tray));
  return TrayIcon(core_, spec.id);
}

std::optional<TrayIcon> App::tray_by_id(std::string_view id) const {
  if (!core_->on_main()) return std::nullopt;
  if (core_->trays.find(id) == core_->trays.end()) return std::nullopt;
  return TrayIcon(core_, std::string(id));
}

Result<void> App::emit(std::string_view event, const Json& payload) const {
  if (!valid_event_name(event))
    return support::make_error("invalid event name: " + std::string(event));
  // Off the main thread, the event name and payload are copied into the posted lambda; on the main
  // thread, the event is delivered at once.
  if (!core_->on_main()) {
    return core_->on_main_or_post(
        [e = std::string(event), p = payload](Core& core) { return core.deliver_event({}, e, p); });
  }
  return core_->deliver_event({}, event, payload);
}

Result<void> App::emit_to(std::string_view window_label, std::string_view event,
                          const Json& payload) const {
  if (!valid_event_name(event))
    return support::make_error("invalid event name: " + std::string(event));
  if (window_label.empty()) return support::make_error("an event target needs a window label");
  if (!core_->on_main()) {
    return core_->on_main_or_post(
        [l = std::string(window_label), e = std::string(event), p = payload](Core& core) {
          return core.deliver_event(l, e, p);
        });
  }
  return core_->deliver_event(window_label, event, payload);
}

void App::spawn(asio::awaitable<void> task) const { core_->tasks.spawn(std::move(task)); }
TaskRuntime& App::tasks() const { return core_->tasks; }
void App::post(std::function<void()> fn) const { core_->post(std::move(fn)); }
bool App::on_main_thread() const { return core_->on_main(); }
ResourceTable& App::resources() const { return core_->resources; }

std::optional<Channel> App::channel(const InvokeRequest& request, std::string_view key) const {
  // Accepts only an argument shaped exactly {"__channel__": n} with an unsigned n above 0;
  // {"__channel__": 3, "x": 1} or n = 0 give nullopt.
  if (!core_->on_main() || !core_->page_live(request.page)) return std::nullopt;
  const Json* args = request.object();
  if (!args) return std::nullopt;
  auto arg = args->find(key);
  if (arg == args->end() || !arg->is_object() || arg->size() != 1) return std::nullopt;
  auto id = arg->find("__channel__");
  if (id == arg->end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0)
    return std::nullopt;
  detail::ChannelKey k{request.page, id->get<std::uint64_t>()};
  {
    std::lock_guard lock(core_->channel_mutex);
    // try_emplace keeps an existing queue, so asking twice for the same page and id keeps the
    // values already queued.
    core_->channels.try_emplace(k);
  }
  return Channel(core_, request.page, k.id);
}
const AppInfo& App::info() const { return core_->info; }
const manifest::AppManifest* App::manifest() const { return core_->manifest.get(); }
const std::string& App::shell_name() const { return core_->shell_name; }

void App::exit(int code) const {
  // std::_Exit runs no atexit handlers or destructors and flushes no streams, so standard output
  // is flushed by hand first.
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace tavro::shell
