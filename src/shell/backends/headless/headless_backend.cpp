/*
 * A backend with no windowing system that records windows, trays, popups, menu roles, dialogs and
 * opened URIs in a shared Model, which a Driver inspects and steers. HeadlessBackend::run makes
 * its thread the main thread and runs posted tasks until Driver::stop. Driver calls from other
 * threads post closures and block until they run (run_on_main), or send page messages whose
 * replies arrive through a Slot. Model data sits under mutex, and changed is signalled after edits
 * so the Driver can wait for them; the queue has its own mutex and condition. Errors injected per
 * operation name make the matching backend calls fail.
 */
#include "shell/backends/headless/headless_backend.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "shell/bridge_script.hpp"

namespace tavro::shell::headless {

namespace detail {

// One primary 1920x1080 monitor at the origin, whose work area starts 32 pixels down and is 1048
// tall (1080 - 32).
DesktopModel default_desktop() {
  DesktopModel d;
  MonitorInfo m;
  m.name = "Headless-1";
  m.bounds = {{0, 0}, {1920, 1080}};
  m.work_area = {{0, 32}, {1920, 1048}};
  m.primary = true;
  d.monitors.push_back(std::move(m));
  return d;
}

// Edges are summed in 64 bits so position plus size cannot overflow. For example, {(0,0),100x100}
// and {(50,50),100x100} give left 50, top 50, right 100, bottom 100, so 50*50 = 2500. Rectangles
// that only touch give 0.
std::uint64_t overlap(const PhysicalRect& a, const PhysicalRect& b) {
  const std::int64_t left = std::max<std::int64_t>(a.position.x, b.position.x);
  const std::int64_t top = std::max<std::int64_t>(a.position.y, b.position.y);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{a.position.x} + a.size.width,
                                                    std::int64_t{b.position.x} + b.size.width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{a.position.y} + a.size.height,
                                                     std::int64_t{b.position.y} + b.size.height);
  if (right <= left || bottom <= top) return 0;
  return static_cast<std::uint64_t>(right - left) * static_cast<std::uint64_t>(bottom - top);
}

// The monitor that holds most of the rectangle, as a desktop decides it.
const MonitorInfo* monitor_of(const DesktopModel& desktop, const PhysicalRect& rect) {
  const MonitorInfo* best = nullptr;
  std::uint64_t most = 0;
  for (const auto& m : desktop.monitors) {
    const std::uint64_t area = overlap(m.bounds, rect);
    // A strict > means a tie keeps the earlier monitor, and a rectangle overlapping no monitor
    // yields nullptr.
    if (area > most) {
      most = area;
      best = &m;
    }
  }
  return best;
}

const MonitorInfo* primary_of(const DesktopModel& desktop) {
  for (const auto& m : desktop.monitors)
    if (m.primary) return &m;
  // Without a monitor marked primary the first one serves; with no monitors at all the result is
  // nullptr.
  return desktop.monitors.empty() ? nullptr : &desktop.monitors.front();
}

// A one-shot reply cell shared by the waiting sender and the Reply handed to the message handler;
// the first finish decides the outcome.
struct Slot {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  PageReply reply;

  void finish(PageReply::Kind kind, std::string text = {}) {
    {
      std::lock_guard lock(mutex);
      // Later finishes are ignored, so a Reply destroyed after send cannot overwrite the answer.
      if (done) return;
      done = true;
      reply.kind = kind;
      reply.text = std::move(text);
    }
    cv.notify_all();
  }
  PageReply wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // On timeout the caller gets a default-constructed PageReply.
    if (!cv.wait_for(lock, limit, [&] { return done; })) return PageReply{};
    return reply;
  }
};

struct Model {
  std::string origin;

  // The loop.
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<std::function<void()>> queue;
  // Once stopping is set, next() returns nothing even if tasks remain queued. running and
  // main_thread let run_on_main tell whether it is already on the loop thread.
  bool stopping = false;
  bool running = false;
  std::thread::id main_thread;

  // Set before the loop runs.
  AssetHandler assets;
  MessageHandler on_message;
  WindowEventHandler on_window;
  TrayMenuHandler on_tray;
  TrayClickHandler on_tray_click;
  MenuClickHandler on_menu;
  PageLoadHandler on_page_load;

  // The model, also read by the driver from other threads.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  BridgeScripts bridge;
  std::map<std::string, WindowModel, std::less<>> windows;
  std::map<std::string, TrayModel, std::less<>> trays;
  // Operation name -> error text. Each guarded backend call looks up its own name and fails with
  // that text until clear_failures runs.
  std::map<std::string, std::string, std::less<>> failures;
  std::vector<PopupModel> popups;
  std::vector<MenuRoleRun> roles;
  // Moves only through advance_clock; now() reports it.
  std::chrono::steady_clock::time_point clock;
  DesktopModel desktop = default_desktop();

  // Desktop services.
  struct OpenDialog {
    DialogRequest request;
    MessageDialogDone message_done;
    SaveDialogDone save_done;
  };
  std::vector<std::string> opened_uris;
  std::vector<OpenDialog> dialogs;
  // Dialog ids start at 1 and only grow, so an answered id is never reused.
  std::uint64_t next_dialog = 1;

  // Callers hold mutex. Success unless an error was injected for this operation.
  Result<void> failure(std::string_view operation) const {
    auto it = failures.find(operation);
    if (it == failures.end()) return {};
    return support::make_error(it->second);
  }

  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(queue_mutex);
      queue.push_back(std::move(fn));
    }
    queue_cv.notify_one();
  }

  // Next posted task, or nothing once stopping.
  std::function<void()> next() {
    std::unique_lock lock(queue_mutex);
    // stopping is checked before the queue, so tasks still queued when stop arrives never run.
    queue_cv.wait(lock, [&] { return stopping || !queue.empty(); });
    if (stopping) return {};
    auto fn = std::move(queue.front());
    queue.pop_front();
    return fn;
  }

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // Main thread: a new document in the window (its address unchanged when url is
  // empty). Answers its page-load id, or 0 without such a window.
  std::uint64_t load_page(const std::string& label, std::optional<std::string> url) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex);
      auto it = windows.find(label);
      if (it == windows.end()) return 0;
      id = new_page_load_id();
      it->second.page_load = id;
      if (url) it->second.url = std::move(*url);
      // Deliveries belonged to the previous document, so the new page starts with none.
      it->second.deliveries.clear();
    }
    // Waiters are woken and the page-load handler runs only after mutex is released, so the
    // handler may call back into the backend.
    changed.notify_all();
    if (on_page_load) on_page_load(label, id);
    return id;
  }
};

// A std::exception from one task is logged and the loop goes on with the next; other exception
// types are not caught here.
void run_task(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "headless backend: posted task failed: %s\n", e.what());
  }
}

// Each Reply records exactly one outcome in its Slot. One destroyed without send or discard
// reports Unsent, so a waiting sender is never left hanging until timeout.
class Reply final : public MessageReply {
 public:
  explicit Reply(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  ~Reply() override {
    if (!finished_) slot_->finish(PageReply::Kind::Unsent);
  }
  void send(std::string json_text) override {
    if (finished_) return;
    finished_ = true;
    slot_->finish(PageReply::Kind::Answered, std::move(json_text));
  }
  void discard() override {
    if (finished_) return;
    finished_ = true;
    slot_->finish(PageReply::Kind::Dropped);
  }

 private:
  std::shared_ptr<Slot> slot_;
  bool finished_ = false;
};

}  // namespace detail

using detail::Model;
using detail::Slot;

// --- PageReply ---

bool PageReply::ok() const {
  if (kind != Kind::Answered) return false;
  // Parsing without exceptions yields a non-object on bad text, so malformed replies count as not
  // ok.
  Json doc = Json::parse(text, nullptr, false);
  return doc.is_object() && doc.value("ok", false);
}

Json PageReply::value() const {
  if (kind != Kind::Answered) return Json();
  Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_object()) return Json();
  // "value" wins over "error": {"ok":false,"error":"x"} answers "x", and a document with neither
  // answers null.
  if (doc.contains("value")) return doc["value"];
  if (doc.contains("error")) return doc["error"];
  return Json();
}

// --- Driver ---

PageMessage Driver::message(std::string_view command, const Json& args,
                            const InvokeOptions& options) const {
  PageMessage m;
  m.window_label = options.window_label;
  m.webview_label = options.webview_label;
  {
    std::lock_guard lock(model_->mutex);
    auto w = model_->windows.find(options.window_label);
    // A known window supplies its current page-load id and address; for an unknown label the
    // address defaults to own_origin() + "/index.html".
    if (w != model_->windows.end()) {
      m.page_load = w->second.page_load;
      m.page_url = w->second.url;
    } else {
      m.page_url = own_origin() + "/index.html";
    }
  }
  // Written as the bridge's isolated half writes it: its members in its order, stamped with
  // the sender's document and frame.
  std::string& body = m.body;
  body = "{";
  // Key::Missing leaves the member out, Key::Right sends the real invoke key, and any other choice
  // sends 64 '0' characters instead.
  if (options.key != InvokeOptions::Key::Missing) {
    body += "\"key\":";
    body += to_json_text(
        Json(options.key == InvokeOptions::Key::Right ? invoke_key() : std::string(64, '0')));
    body += ',';
  }
  body += "\"cmd\":";
  body += to_json_text(Json(std::string(command)));
  body += ",\"args\":";
  body += to_json_text(args);
  body += ",\"url\":";
  body += to_json_text(Json(options.page_url ? *options.page_url : m.page_url));
  // The result looks like {"key":"...","cmd":"ping","args":{},"url":"...","main":true}.
  body += options.main_frame ? ",\"main\":true}" : ",\"main\":false}";
  return m;
}

PageReply Driver::invoke(std::string_view command, const Json& args, const InvokeOptions& options,
                         std::chrono::milliseconds wait) {
  return send(message(command, args, options), wait);
}

PageReply Driver::send(PageMessage message, std::chrono::milliseconds wait) {
  return send_async(std::move(message)).wait(wait);
}

Driver::Pending Driver::send_async(PageMessage message) {
  Pending pending;
  pending.slot_ = std::make_shared<Slot>();
  // The handler is looked up when the task runs. Without one no Reply is made, the slot never
  // finishes, and waiters get a default reply after their limit.
  model_->post([model = model_, slot = pending.slot_, message = std::move(message)]() mutable {
    if (!model->on_message) return;
    model->on_message(std::move(message), std::make_unique<detail::Reply>(slot));
  });
  return pending;
}

PageReply Driver::Pending::wait(std::chrono::milliseconds limit) const {
  return slot_->wait(limit);
}

bool Driver::Pending::done() const {
  std::lock_guard lock(slot_->mutex);
  return slot_->done;
}

PageReply Driver::invoke_here(const PageMessage& message) {
  auto slot = std::make_shared<Slot>();
  // The handler runs on the calling thread; queued tasks then run on this thread too until the
  // reply lands. If the loop is stopped first, the result is a default reply.
  if (model_->on_message) model_->on_message(message, std::make_unique<detail::Reply>(slot));
  const bool done = run_until([&] {
    std::lock_guard lock(slot->mutex);
    return slot->done;
  });
  if (!done) return PageReply{};
  std::lock_guard lock(slot->mutex);
  return slot->reply;
}

bool Driver::run_until(const std::function<bool()>& done) {
  while (!done()) {
    auto fn = model_->next();
    // An empty task means stop was requested; done() was never met.
    if (!fn) return false;
    detail::run_task(fn);
  }
  return true;
}

std::vector<std::string> Driver::page_deliveries(std::string_view window_label) const {
  std::lock_guard lock(model_->mutex);
  auto it = model_->windows.find(window_label);
  return it == model_->windows.end() ? std::vector<std::string>{} : it->second.deliveries;
}

bool Driver::wait_deliveries(std::string_view window_label, std::size_t count,
                             std::chrono::milliseconds wait) const {
  std::unique_lock lock(model_->mutex);
  // Woken by changed, for example from deliver_to_page, and satisfied once the window holds at
  // least count deliveries.
  return model_->changed.wait_for(lock, wait, [&] {
    auto it = model_->windows.find(window_label);
    return it != model_->windows.end() && it->second.deliveries.size() >= count;
  });
}

std::uint64_t Driver::navigate(std::string_view window_label, std::string url) {
  std::uint64_t id = 0;
  // run_on_main blocks until the closure has run, so capturing id and url by reference is sound.
  // The result is 0 when no window has this label.
  run_on_main([&, model = model_, label = std::string(window_label)] {
    id = model->load_page(label, std::move(url));
  });
  return id;
}

std::uint64_t Driver::reload(std::string_view window_label) {
  std::uint64_t id = 0;
  run_on_main([&, model = model_, label = std::string(window_label)] {
    id = model->load_page(label, std::nullopt);
  });
  return id;
}

void Driver::click_tray_item(std::string_view tray_id, std::string_view item_id) {
  run_on_main([model = model_, tray = std::string(tray_id), item = std::string(item_id)] {
    if (model->on_tray) model->on_tray(tray, item);
  });
}

void Driver::click_tray_icon(std::string_view tray_id, TrayButton button, int x, int y) {
  run_on_main([model = model_, click = TrayClick{std::string(tray_id), button, x, y}] {
    if (model->on_tray_click) model->on_tray_click(click);
  });
}

void Driver::click_menu_item(std::string_view window_label, std::string_view item_id) {
  run_on_main([model = model_, label = std::string(window_label), item = std::string(item_id)] {
    if (model->on_menu) model->on_menu(label, item);
  });
}

// Returns true while the window stays open. An unknown label returns false at once. The close
// handler can veto by setting prevent through the event's pointer. A closed window is erased
// before Destroyed is reported and before a page load of 0 tells the page-load handler that its
// page is gone.
bool Driver::request_close(std::string_view window_label) {
  bool stays = true;
  run_on_main([&, model = model_, label = std::string(window_label)] {
    {
      std::lock_guard lock(model->mutex);
      if (!model->windows.count(label)) {
        stays = false;
        return;
      }
    }
    bool prevent = false;
    WindowEvent event{WindowEventKind::CloseRequested, &prevent};
    if (model->on_window) model->on_window(label, event);
    if (prevent) return;
    {
      std::lock_guard lock(model->mutex);
      model->windows.erase(label);
    }
    model->changed.notify_all();
    stays = false;
    WindowEvent destroyed{WindowEventKind::Destroyed, nullptr};
    if (model->on_window) model->on_window(label, destroyed);
    if (model->on_page_load) model->on_page_load(label, 0);
  });
  return stays;
}

std::optional<AssetResponse> Driver::fetch_asset(std::string_view path) {
  std::optional<AssetResponse> out;
  run_on_main([&, model = model_, p = std::string(path)] {
    if (model->assets) out = model->assets(p);
  });
  return out;
}

// A copy is returned, so later model changes do not affect it.
std::optional<WindowModel> Driver::window(std::string_view label) const {
  std::lock_guard lock(model_->mutex);
  auto it = model_->windows.find(label);
  if (it == model_->windows.end()) return std::nullopt;
  return it->second;
}

std::optional<TrayModel> Driver::tray(std::string_view id) const {
  std::lock_guard lock(model_->mutex);
  auto it = model_->trays.find(id);
  if (it == model_->trays.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Driver::tray_ids() const {
  std::lock_guard lock(model_->mutex);
  std::vector<std::string> out;
  for (const auto& [id, tray] : model_->trays) out.push_back(id);
  return out;
}

std::vector<PopupModel> Driver::popups() const {
  std::lock_guard lock(model_->mutex);
  return model_->popups;
}

std::vector<MenuRoleRun> Driver::menu_roles() const {
  std::lock_guard lock(model_->mutex);
  return model_->roles;
}

BridgeScripts Driver::bridge() const {
  std::lock_guard lock(model_->mutex);
  return model_->bridge;
}

// Computed by invoke_key_of from the isolated bridge script, read under mutex through bridge().
std::string Driver::invoke_key() const { return invoke_key_of(bridge().isolated); }
std::string Driver::own_origin() const { return model_->origin; }

void Driver::fail(std::string operation, std::string error) {
  std::lock_guard lock(model_->mutex);
  // Replaces any earlier error for the same operation.
  model_->failures[std::move(operation)] = std::move(error);
}

void Driver::clear_failures() {
  std::lock_guard lock(model_->mutex);
  model_->failures.clear();
}

DesktopModel Driver::desktop() const {
  std::lock_guard lock(model_->mutex);
  return model_->desktop;
}

void Driver::set_desktop(DesktopModel desktop) {
  {
    std::lock_guard lock(model_->mutex);
    model_->desktop = std::move(desktop);
  }
  model_->changed.notify_all();
}

// change runs with mutex held and must not call Driver or backend methods that lock it again;
// std::mutex is not recursive.
bool Driver::update_window(std::string_view label,
                           const std::function<void(WindowModel&)>& change) {
  {
    std::lock_guard lock(model_->mutex);
    auto it = model_->windows.find(label);
    if (it == model_->windows.end()) return false;
    change(it->second);
  }
  model_->changed.notify_all();
  return true;
}

bool Driver::wait_running(std::chrono::milliseconds wait) const {
  std::unique_lock lock(model_->queue_mutex);
  // Becomes true when run() starts, which notifies queue_cv.
  return model_->queue_cv.wait_for(lock, wait, [&] { return model_->running; });
}

void Driver::run_on_main(std::function<void()> fn) {
  // Already on the loop thread the closure runs inline; posting it and waiting would block the
  // loop on itself.
  if (model_->running && model_->on_main()) {
    fn();
    return;
  }
  auto slot = std::make_shared<Slot>();
  // The slot is finished after run_task even if fn threw, so the caller is released either way.
  model_->post([fn = std::move(fn), slot] {
    detail::run_task(fn);
    slot->finish(PageReply::Kind::Answered);
  });
  // If no loop runs, the caller gives up after one minute and fn never runs.
  slot->wait(std::chrono::minutes(1));
}

void Driver::advance_clock(std::chrono::steady_clock::duration by) {
  std::lock_guard lock(model_->mutex);
  model_->clock += by;
}

void Driver::stop() {
  {
    std::lock_guard lock(model_->queue_mutex);
    // Set under queue_mutex so next() cannot miss it between its check and its wait.
    model_->stopping = true;
  }
  model_->queue_cv.notify_all();
}

std::vector<std::string> Driver::opened_uris() const {
  std::lock_guard lock(model_->mutex);
  return model_->opened_uris;
}

bool Driver::wait_opened_uris(std::size_t count, std::chrono::milliseconds wait) const {
  std::unique_lock lock(model_->mutex);
  return model_->changed.wait_for(lock, wait, [&] { return model_->opened_uris.size() >= count; });
}

std::vector<DialogRequest> Driver::open_dialogs() const {
  std::lock_guard lock(model_->mutex);
  std::vector<DialogRequest> out;
  for (const auto& d : model_->dialogs) out.push_back(d.request);
  return out;
}

std::optional<DialogRequest> Driver::wait_dialog(std::chrono::milliseconds wait) const {
  std::unique_lock lock(model_->mutex);
  // Reports the oldest open dialog; the dialog stays open until it is answered.
  if (!model_->changed.wait_for(lock, wait, [&] { return !model_->dialogs.empty(); }))
    return std::nullopt;
  return model_->dialogs.front().request;
}

namespace {
// Takes the open dialog out of the model; its callback then runs on the main thread.
std::optional<Model::OpenDialog> take_dialog(Model& model, std::uint64_t id,
                                             DialogRequest::Kind kind) {
  std::lock_guard lock(model.mutex);
  for (auto it = model.dialogs.begin(); it != model.dialogs.end(); ++it) {
    // Both id and kind must match, so a save answer cannot close a message dialog. Removal happens
    // under the lock, so each dialog is answered once.
    if (it->request.id != id || it->request.kind != kind) continue;
    Model::OpenDialog out = std::move(*it);
    model.dialogs.erase(it);
    return out;
  }
  return std::nullopt;
}
}  // namespace

bool Driver::answer_message(std::uint64_t id, MessageChoice choice) {
  auto dialog = take_dialog(*model_, id, DialogRequest::Kind::Message);
  if (!dialog) return false;
  // The callback runs later on the loop thread, not on the caller's. Returns false when no such
  // message dialog is open.
  model_->post([done = std::move(dialog->message_done), choice] { done(choice); });
  return true;
}

bool Driver::answer_save(std::uint64_t id, std::optional<std::string> path) {
  auto dialog = take_dialog(*model_, id, DialogRequest::Kind::Save);
  if (!dialog) return false;
  model_->post([done = std::move(dialog->save_done), path = std::move(path)] { done(path); });
  return true;
}

// --- HeadlessBackend ---

HeadlessBackend::HeadlessBackend(std::string origin)
    : model_(std::make_shared<Model>()), driver_(std::make_shared<Driver>(model_)) {
  model_->origin = std::move(origin);
}

HeadlessBackend::~HeadlessBackend() {
  // Queued tasks are swapped out and destroyed after queue_mutex is released, so destructors of
  // what they captured run without the lock held.
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(model_->queue_mutex);
    left.swap(model_->queue);
  }
}

std::string HeadlessBackend::own_origin() const { return model_->origin; }
void HeadlessBackend::set_asset_handler(AssetHandler handler) {
  model_->assets = std::move(handler);
}
void HeadlessBackend::set_bridge(BridgeScripts bridge) {
  std::lock_guard lock(model_->mutex);
  model_->bridge = std::move(bridge);
}
void HeadlessBackend::set_message_handler(MessageHandler handler) {
  model_->on_message = std::move(handler);
}
void HeadlessBackend::set_window_event_handler(WindowEventHandler handler) {
  model_->on_window = std::move(handler);
}
void HeadlessBackend::set_tray_menu_handler(TrayMenuHandler handler) {
  model_->on_tray = std::move(handler);
}
void HeadlessBackend::set_page_load_handler(PageLoadHandler handler) {
  model_->on_page_load = std::move(handler);
}

Result<void> HeadlessBackend::create_window(const WindowSpec& spec) {
  {
    std::lock_guard lock(model_->mutex);
    if (auto f = model_->failure("create_window"); !f) return f;
    if (model_->windows.count(spec.label)) {
      return support::make_error("a window with label " + spec.label + " already exists");
    }
    WindowModel w;
    w.spec = spec;
    // The icon's pixels are borrowed from the caller, so only the rest of the spec is kept.
    w.spec.icon.reset();  // borrowed pixels; not kept
    w.title = spec.title;
    w.visible = spec.visible;
    // A window created hidden never starts focused.
    w.focused = spec.visible && spec.focus;
    const MonitorInfo* monitor = detail::primary_of(model_->desktop);
    const double scale = monitor ? monitor->scale_factor : 1;
    if (monitor) w.inner.position = monitor->work_area.position;
    // Sizes are scaled by the primary monitor: 800x600 at scale 1.5 becomes 1200x900 at the work
    // area's corner. With no monitors the scale is 1 and the position keeps its default.
    w.inner.size = {static_cast<std::uint32_t>(std::lround(spec.width * scale)),
                    static_cast<std::uint32_t>(std::lround(spec.height * scale))};
    // Without a frame, the outer rectangle equals the inner one.
    w.outer = w.inner;
    w.maximized = spec.maximized;
    w.fullscreen = spec.fullscreen;
    model_->windows.emplace(spec.label, std::move(w));
  }
  model_->changed.notify_all();
  // The window opens its first page at once.
  model_->load_page(spec.label, spec.url);
  return {};
}

bool HeadlessBackend::has_window(std::string_view label) const {
  std::lock_guard lock(model_->mutex);
  return model_->windows.count(label) != 0;
}

namespace {
template <class F>
Result<void> change_window(Model& model, std::string_view op, std::string_view label, F change) {
  {
    std::lock_guard lock(model.mutex);
    // An injected error takes precedence over a missing window.
    if (auto f = model.failure(op); !f) return f;
    auto it = model.windows.find(label);
    if (it == model.windows.end())
      return support::make_error("no window with label " + std::string(label));
    change(it->second);
  }
  model.changed.notify_all();
  return {};
}
}  // namespace

Result<void> HeadlessBackend::show_window(std::string_view label) {
  return change_window(*model_, "show_window", label, [](WindowModel& w) { w.visible = true; });
}
Result<void> HeadlessBackend::hide_window(std::string_view label) {
  return change_window(*model_, "hide_window", label, [](WindowModel& w) {
    w.visible = false;
    w.focused = false;
  });
}
Result<void> HeadlessBackend::focus_window(std::string_view label) {
  // A hidden window cannot gain focus; focusing it leaves focused false.
  return change_window(*model_, "focus_window", label,
                       [](WindowModel& w) { w.focused = w.visible; });
}
Result<void> HeadlessBackend::set_window_title(std::string_view label, std::string_view title) {
  return change_window(*model_, "set_window_title", label,
                       [&](WindowModel& w) { w.title = std::string(title); });
}
Result<void> HeadlessBackend::deliver_to_page(std::string_view label, std::string json_text) {
  return change_window(*model_, "deliver_to_page", label,
                       [&](WindowModel& w) { w.deliveries.push_back(std::move(json_text)); });
}

Result<void> HeadlessBackend::create_tray(const TraySpec& spec) {
  {
    std::lock_guard lock(model_->mutex);
    if (auto f = model_->failure("create_tray"); !f) return f;
    if (model_->trays.count(spec.id))
      return support::make_error("tray " + spec.id + " already exists");
    // The pixel count must be exactly width*height*4; a 16x16 icon needs 1024 bytes. Only the
    // dimensions are stored, never the pixels.
    if (spec.icon.pixels.size() != std::size_t{spec.icon.width} * spec.icon.height * 4) {
      return support::make_error("tray icon pixels do not match its size");
    }
    TrayModel t;
    t.id = spec.id;
    t.tooltip = spec.tooltip;
    t.icon_width = spec.icon.width;
    t.icon_height = spec.icon.height;
    t.menu = spec.menu;
    t.title = spec.title;
    t.menu_on_left_click = spec.menu_on_left_click;
    model_->trays.emplace(spec.id, std::move(t));
  }
  model_->changed.notify_all();
  return {};
}

bool HeadlessBackend::has_tray(std::string_view tray_id) const {
  std::lock_guard lock(model_->mutex);
  return model_->trays.count(tray_id) != 0;
}

Result<void> HeadlessBackend::set_tray_tooltip(std::string_view tray_id, std::string_view text) {
  std::lock_guard lock(model_->mutex);
  if (auto f = model_->failure("set_tray_tooltip"); !f) return f;
  auto it = model_->trays.find(tray_id);
  if (it == model_->trays.end()) return support::make_error("no tray " + std::string(tray_id));
  it->second.tooltip = std::string(text);
  return {};
}

namespace {
template <class F>
Result<void> change_item(Model& model, std::string_view op, std::string_view item_id, F change) {
  std::lock_guard lock(model.mutex);
  if (auto f = model.failure(op); !f) return f;
  bool found = false;
  for (auto& [id, tray] : model.trays) {
    // Only top-level entries of tray menus are searched, not submenu children or window menus.
    // Every match in every tray changes, so an id used in two trays updates both.
    for (auto& entry : tray.menu) {
      if (!entry.separator && entry.id == item_id) {
        change(entry);
        found = true;
      }
    }
  }
  // Fails only when nothing matched at all.
  if (!found) return support::make_error("no menu item " + std::string(item_id));
  return {};
}
}  // namespace

Result<void> HeadlessBackend::set_menu_item_text(std::string_view item_id, std::string_view text) {
  return change_item(*model_, "set_menu_item_text", item_id,
                     [&](TrayMenuEntry& e) { e.text = std::string(text); });
}
Result<void> HeadlessBackend::set_menu_item_enabled(std::string_view item_id, bool enabled) {
  return change_item(*model_, "set_menu_item_enabled", item_id,
                     [&](TrayMenuEntry& e) { e.enabled = enabled; });
}

void HeadlessBackend::set_tray_click_handler(TrayClickHandler handler) {
  model_->on_tray_click = std::move(handler);
}
void HeadlessBackend::set_menu_click_handler(MenuClickHandler handler) {
  model_->on_menu = std::move(handler);
}

namespace {
template <class F>
Result<void> change_tray(Model& model, std::string_view op, std::string_view tray_id, F change) {
  {
    std::lock_guard lock(model.mutex);
    if (auto f = model.failure(op); !f) return f;
    auto it = model.trays.find(tray_id);
    if (it == model.trays.end()) return support::make_error("no tray " + std::string(tray_id));
    change(it->second);
  }
  model.changed.notify_all();
  return {};
}
}  // namespace

Result<void> HeadlessBackend::remove_tray(std::string_view tray_id) {
  {
    std::lock_guard lock(model_->mutex);
    if (auto f = model_->failure("remove_tray"); !f) return f;
    auto it = model_->trays.find(tray_id);
    if (it == model_->trays.end()) return support::make_error("no tray " + std::string(tray_id));
    model_->trays.erase(it);
  }
  model_->changed.notify_all();
  return {};
}
Result<void> HeadlessBackend::set_tray_menu(std::string_view tray_id,
                                            const std::vector<TrayMenuEntry>& menu) {
  return change_tray(*model_, "set_tray_menu", tray_id, [&](TrayModel& t) { t.menu = menu; });
}
Result<void> HeadlessBackend::set_tray_icon(std::string_view tray_id, RgbaView icon) {
  // The pixel check comes before any injected failure, so a mismatched icon is rejected either
  // way.
  if (icon.pixels.size() != std::size_t{icon.width} * icon.height * 4)
    return support::make_error("tray icon pixels do not match its size");
  return change_tray(*model_, "set_tray_icon", tray_id, [&](TrayModel& t) {
    t.icon_width = icon.width;
    t.icon_height = icon.height;
  });
}
Result<void> HeadlessBackend::set_tray_title(std::string_view tray_id, std::string_view title) {
  return change_tray(*model_, "set_tray_title", tray_id,
                     [&](TrayModel& t) { t.title = std::string(title); });
}
Result<void> HeadlessBackend::set_tray_visible(std::string_view tray_id, bool visible) {
  return change_tray(*model_, "set_tray_visible", tray_id,
                     [&](TrayModel& t) { t.visible = visible; });
}
Result<void> HeadlessBackend::set_tray_menu_on_left_click(std::string_view tray_id, bool on) {
  return change_tray(*model_, "set_tray_menu_on_left_click", tray_id,
                     [&](TrayModel& t) { t.menu_on_left_click = on; });
}

Result<void> HeadlessBackend::set_window_menu(std::string_view label,
                                              const std::vector<TrayMenuEntry>& menu) {
  return change_window(*model_, "set_window_menu", label, [&](WindowModel& w) { w.menu = menu; });
}

Result<void> HeadlessBackend::popup_menu(std::string_view label,
                                         const std::vector<TrayMenuEntry>& menu,
                                         std::optional<MenuPoint> at) {
  {
    std::lock_guard lock(model_->mutex);
    if (auto f = model_->failure("popup_menu"); !f) return f;
    if (!model_->windows.count(label))
      return support::make_error("no window with label " + std::string(label));
    // Popups pile up in order; nothing here removes them.
    model_->popups.push_back(PopupModel{std::string(label), menu, at});
  }
  model_->changed.notify_all();
  return {};
}

Result<void> HeadlessBackend::run_menu_role(std::string_view label, std::string_view role) {
  {
    std::lock_guard lock(model_->mutex);
    if (auto f = model_->failure("run_menu_role"); !f) return f;
    if (!model_->windows.count(label))
      return support::make_error("no window with label " + std::string(label));
    // A role run carries no detail, unlike the about entry below, which records the name and
    // version joined by one space.
    model_->roles.push_back(MenuRoleRun{std::string(label), std::string(role), {}});
  }
  model_->changed.notify_all();
  return {};
}

Result<void> HeadlessBackend::show_about(std::string_view label, std::string_view name,
                                         std::string_view version) {
  {
    std::lock_guard lock(model_->mutex);
    if (!model_->windows.count(label))
      return support::make_error("no window with label " + std::string(label));
    model_->roles.push_back(
        MenuRoleRun{std::string(label), "about", std::string(name) + " " + std::string(version)});
  }
  model_->changed.notify_all();
  return {};
}

void HeadlessBackend::open_uri(std::string uri, OpenUriDone done) {
  Result<void> outcome;
  {
    std::lock_guard lock(model_->mutex);
    // The URI is recorded only when no failure is injected. done always runs later on the loop,
    // never inside this call.
    outcome = model_->failure("open_uri");
    if (outcome) model_->opened_uris.push_back(std::move(uri));
  }
  model_->changed.notify_all();
  model_->post([done = std::move(done), outcome = std::move(outcome)] { done(outcome); });
}

void HeadlessBackend::show_message_dialog(MessageDialogSpec spec, MessageDialogDone done) {
  {
    std::lock_guard lock(model_->mutex);
    // With an injected failure no dialog opens, and done receives the error later on the loop.
    // Otherwise the dialog stays listed until answer_message takes it.
    if (auto f = model_->failure("show_message_dialog"); !f) {
      model_->post([done = std::move(done), f] { done(support::make_error(f.error())); });
      return;
    }
    Model::OpenDialog dialog;
    dialog.request.id = model_->next_dialog++;
    dialog.request.kind = DialogRequest::Kind::Message;
    dialog.request.message = std::move(spec);
    dialog.message_done = std::move(done);
    model_->dialogs.push_back(std::move(dialog));
  }
  model_->changed.notify_all();
}

void HeadlessBackend::show_save_dialog(SaveDialogSpec spec, SaveDialogDone done) {
  {
    std::lock_guard lock(model_->mutex);
    // Same flow as message dialogs, answered through answer_save instead.
    if (auto f = model_->failure("show_save_dialog"); !f) {
      model_->post([done = std::move(done), f] { done(support::make_error(f.error())); });
      return;
    }
    Model::OpenDialog dialog;
    dialog.request.id = model_->next_dialog++;
    dialog.request.kind = DialogRequest::Kind::Save;
    dialog.request.save = std::move(spec);
    dialog.save_done = std::move(done);
    model_->dialogs.push_back(std::move(dialog));
  }
  model_->changed.notify_all();
}

std::vector<std::string> HeadlessBackend::window_labels() const {
  std::lock_guard lock(model_->mutex);
  std::vector<std::string> out;
  for (const auto& [label, w] : model_->windows) out.push_back(label);
  return out;
}

Result<WindowState> HeadlessBackend::window_state(std::string_view label) const {
  std::lock_guard lock(model_->mutex);
  if (auto f = model_->failure("window_state"); !f) return support::make_error(f.error());
  auto it = model_->windows.find(label);
  if (it == model_->windows.end())
    return support::make_error("window not found: " + std::string(label));
  const WindowModel& w = it->second;
  WindowState s;
  s.title = w.title;
  // The scale comes from the monitor holding most of the outer rectangle; an off-screen window
  // reports 1.
  const MonitorInfo* monitor = detail::monitor_of(model_->desktop, w.outer);
  s.scale_factor = monitor ? monitor->scale_factor : 1;
  s.inner = w.inner;
  s.outer = w.outer;
  s.fullscreen = w.fullscreen;
  s.minimized = w.minimized;
  s.maximized = w.maximized;
  s.focused = w.focused;
  s.decorated = w.spec.decorations;
  s.resizable = w.spec.resizable;
  s.maximizable = w.spec.maximizable;
  s.minimizable = w.spec.minimizable;
  s.closable = w.spec.closable;
  s.visible = w.visible;
  s.enabled = w.enabled;
  s.always_on_top = w.spec.always_on_top;
  return s;
}

Result<std::optional<MonitorInfo>> HeadlessBackend::window_monitor(std::string_view label) const {
  std::lock_guard lock(model_->mutex);
  // Shares the "monitors" failure name with monitors(), so one injected error fails both.
  if (auto f = model_->failure("monitors"); !f) return support::make_error(f.error());
  auto it = model_->windows.find(label);
  if (it == model_->windows.end())
    return support::make_error("window not found: " + std::string(label));
  const MonitorInfo* monitor = detail::monitor_of(model_->desktop, it->second.outer);
  return monitor ? std::optional<MonitorInfo>(*monitor) : std::nullopt;
}

Result<std::vector<MonitorInfo>> HeadlessBackend::monitors() const {
  std::lock_guard lock(model_->mutex);
  if (auto f = model_->failure("monitors"); !f) return support::make_error(f.error());
  return model_->desktop.monitors;
}

Result<PhysicalPosition> HeadlessBackend::cursor_position() const {
  std::lock_guard lock(model_->mutex);
  if (auto f = model_->failure("cursor_position"); !f) return support::make_error(f.error());
  return model_->desktop.cursor;
}

Result<PhysicalRect> HeadlessBackend::webview_bounds(std::string_view label) const {
  std::lock_guard lock(model_->mutex);
  auto it = model_->windows.find(label);
  if (it == model_->windows.end())
    return support::make_error("webview not found: " + std::string(label));
  const WindowModel& w = it->second;
  // Without a set webview rectangle, the webview fills the whole inner area from 0,0.
  return w.webview.value_or(PhysicalRect{{0, 0}, w.inner.size});
}

void HeadlessBackend::color_scheme(ColorSchemeDone done) {
  ColorScheme scheme;
  {
    std::lock_guard lock(model_->mutex);
    scheme = model_->desktop.color_scheme;
  }
  // Read now but handed to done later on the loop thread.
  model_->post([done = std::move(done), scheme] { done(scheme); });
}

Result<void> HeadlessBackend::toggle_maximize(std::string_view label) {
  {
    std::lock_guard lock(model_->mutex);
    if (auto f = model_->failure("toggle_maximize"); !f) return f;
    auto it = model_->windows.find(label);
    if (it == model_->windows.end())
      return support::make_error("window not found: " + std::string(label));
    WindowModel& w = it->second;
    // Restoring uses the rectangles saved when the window was maximised, then forgets them.
    // Maximising saves them first and fills the work area of the monitor holding the window. A
    // window on no monitor only has its flag set, so restoring it later leaves its size unchanged.
    if (w.maximized) {
      w.maximized = false;
      if (w.restored_inner) w.inner = *w.restored_inner;
      if (w.restored_outer) w.outer = *w.restored_outer;
      w.restored_inner.reset();
      w.restored_outer.reset();
    } else if (const MonitorInfo* m = detail::monitor_of(model_->desktop, w.outer)) {
      w.maximized = true;
      w.restored_inner = w.inner;
      w.restored_outer = w.outer;
      w.inner = w.outer = m->work_area;
    } else {
      w.maximized = true;
    }
  }
  model_->changed.notify_all();
  return {};
}

Result<void> HeadlessBackend::toggle_devtools(std::string_view label) {
  // Each call flips the flag, so two calls leave devtools as they were.
  return change_window(*model_, "toggle_devtools", label,
                       [](WindowModel& w) { w.devtools_open = !w.devtools_open; });
}

Result<void> HeadlessBackend::run(std::function<void()> first) {
  {
    std::lock_guard lock(model_->queue_mutex);
    // Set under queue_mutex and announced through queue_cv, which wait_running watches.
    model_->main_thread = std::this_thread::get_id();
    model_->running = true;
  }
  model_->queue_cv.notify_all();
  // first runs before any posted task.
  if (first) detail::run_task(first);
  while (auto fn = model_->next()) detail::run_task(fn);
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(model_->queue_mutex);
    // Tasks left after stop are discarded outside the lock, and running turns false so run_on_main
    // stops running closures inline.
    left.swap(model_->queue);
    model_->running = false;
  }
  return {};
}

void HeadlessBackend::post(std::function<void()> fn) { model_->post(std::move(fn)); }

std::chrono::steady_clock::time_point HeadlessBackend::now() const {
  std::lock_guard lock(model_->mutex);
  // Starts at a default time point and moves only through advance_clock.
  return model_->clock;
}

}  // namespace tavro::shell::headless
