/*
 * Runs the shell's main-thread side. Page messages from the backend are checked against the page's
 * liveness, the invoke key and the capability check, then routed to a service or to the invoke
 * handler, and answered through a Responder that moves back to the main thread. Work from other
 * threads goes through post(), which queues functions and wakes the backend once per batch, and
 * run_posted() then runs that batch. page_loads tracks each window's current document, so answers,
 * events and channels of a replaced page are dropped and its listeners, channels, menus and
 * resources are released. teardown() stops posting and empties all state once the loop ends.
 */
#include "shell/core.hpp"

#include <cstdio>
#include <exception>

#include "shell/message.hpp"

namespace tavro::shell::detail {

namespace {

// Commands of the form "plugin:<service>|<command>" go to services.
constexpr std::string_view kPluginPrefix = "plugin:";

// Writes the text and its newline to standard error in a single fwrite call.
void log_line(const std::string& text) {
  std::string line = text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Keeps a command name printable in one log line.
std::string shown(std::string_view command) {
  std::string out;
  // Control bytes become '?' and only the first 200 bytes are kept, so a 300-byte name logs as 200
  // bytes followed by "...".
  for (unsigned char c : command.substr(0, 200)) out += (c < 0x20 || c == 0x7f) ? '?' : char(c);
  if (command.size() > 200) out += "...";
  return out;
}

}  // namespace

// The forged-message log gets a one-second period and the backend's clock.
Core::Core(std::unique_ptr<Backend> b)
    : backend(std::move(b)),
      forged_log("invoke messages dropped: the invoke key does not match this run",
                 std::chrono::seconds(1), log_line, [this] { return backend->now(); }) {}

void Core::post(std::function<void()> fn) {
  {
    std::lock_guard lock(post_mutex);
    // Once teardown has run, posts are silently dropped.
    if (!accepting_posts) return;
    posted.push_back(std::move(fn));
    // Only a post into an empty queue wakes the backend; later items ride on that wake-up, since
    // run_posted() takes the whole queue.
    if (posted.size() > 1) return;  // the batch's wake-up is on its way
  }
  // Woken outside the lock: the loop takes it at once to run the batch. The backend lives as
  // long as the core, which the caller holds.
  backend->post([weak = weak_from_this()] {
    if (auto core = weak.lock()) core->run_posted();
  });
}

void Core::run_posted() {
  std::vector<std::function<void()>> batch;
  // The swap under the lock takes everything posted so far, so a post made while this batch runs
  // finds an empty queue and wakes the loop for a new batch.
  batch.swap(running_batch);
  {
    std::lock_guard lock(post_mutex);
    batch.swap(posted);
  }
  // A task that throws is logged and the rest of the batch still runs.
  for (auto& fn : batch) {
    try {
      fn();
    } catch (const std::exception& e) {
      log_line(std::string("posted task failed: ") + e.what());
    } catch (...) {
      log_line("posted task failed");
    }
  }
  // Clearing destroys the tasks before the vector is parked for reuse, so only its capacity is
  // kept.
  batch.clear();
  running_batch.swap(batch);
}

Result<void> Core::on_main_or_post(std::function<Result<void>(Core&)> f) {
  // On the main thread f runs now and its result is returned; elsewhere its result is discarded
  // and success is reported.
  if (on_main()) return f(*this);
  // Weak: a post still queued when the loop has ended must not keep the core alive.
  post([weak = weak_from_this(), f = std::move(f)] {
    if (auto core = weak.lock()) (void)f(*core);
  });
  return {};
}

Responder Core::make_responder(std::unique_ptr<MessageReply> reply, PageRef page) {
  // One allocation holds what the answer needs on its way, whichever thread it comes from.
  struct Answer {
    std::weak_ptr<Core> core;
    std::unique_ptr<MessageReply> reply;
    PageRef page;

    // Delivery checks page_live first, so an answer for a replaced document is discarded instead
    // of sent.
    void deliver(Core& c, std::string text) const {
      // An answer for a page that has gone has nobody to reach.
      if (c.page_live(page)) {
        reply->send(std::move(text));
      } else {
        reply->discard();
      }
    }
  };
  auto answer =
      std::make_shared<Answer>(Answer{weak_from_this(), std::move(reply), std::move(page)});
  // The Responder may be called from any thread: on the main thread it delivers at once, elsewhere
  // it posts the delivery. Once the core is gone the answer is dropped without a send or a
  // discard.
  return Responder([answer = std::move(answer)](std::string envelope) mutable {
    auto core = answer->core.lock();
    if (!core) return;
    if (core->on_main()) {
      answer->deliver(*core, std::move(envelope));
      return;
    }
    core->post([answer = std::move(answer), envelope = std::move(envelope)]() mutable {
      if (auto c = answer->core.lock()) answer->deliver(*c, std::move(envelope));
    });
  });
}

bool Core::page_live(const PageRef& page) const {
  // Load 0 is untracked and always counts as live; otherwise the window's recorded load must equal
  // the page's.
  if (page.page_load == 0) return true;
  auto it = page_loads.find(page.window_label);
  return it != page_loads.end() && it->second == page.page_load;
}

// A nonzero load replaces the window's entry and load 0 removes it; the previous document is
// released only when it was tracked and differs, e.g. loads 3 then 4 release {label, 3}, while a
// repeated 4 releases nothing.
void Core::on_page_load(const std::string& window_label, std::uint64_t page_load) {
  std::uint64_t old = 0;
  auto it = page_loads.find(window_label);
  if (it != page_loads.end()) {
    old = it->second;
    if (page_load == 0) {
      page_loads.erase(it);
    } else {
      it->second = page_load;
    }
  } else if (page_load != 0) {
    page_loads.emplace(window_label, page_load);
  }
  if (old != 0 && old != page_load) release_page(PageRef{window_label, old});
}

void Core::release_page(const PageRef& page) {
  // Drops the page's listeners and, under the channel lock, its queued channel values, then its
  // menus, its resources and each service's per-page state.
  std::erase_if(listeners, [&](const auto& entry) { return entry.first.page == page; });
  {
    std::lock_guard lock(channel_mutex);
    std::erase_if(channels, [&](const auto& entry) { return entry.first.page == page; });
  }
  release_page_menus(*this, page);
  resources.release(page);
  App handle = app();
  for (auto& service : services) {
    // A service that throws is logged, and the remaining services are still told.
    try {
      service->page_released(handle, page);
    } catch (const std::exception& e) {
      log_line("service " + std::string(service->name()) +
               " failed to release a page: " + e.what());
    }
  }
}

Origin Core::classify(std::string_view page_url) const {
  Origin origin;
  // An own URL keeps the default-constructed Origin; any other URL is marked as a remote page with
  // its URL.
  if (is_own_url(page_url, own_origin)) return origin;
  origin.kind = Origin::Kind::RemotePage;
  origin.url = std::string(page_url);
  return origin;
}

void Core::on_message(PageMessage message, std::unique_ptr<MessageReply> reply) {
  PageRef page{message.window_label, message.page_load};
  // Sent by a document that has since been replaced: nobody is left to answer.
  if (!page_live(page)) {
    reply->discard();
    return;
  }
  ParsedMessage parsed = parse_page_message(message.body, invoke_key);
  // A message to drop, such as one with a wrong invoke key, gets no answer and is only counted in
  // the rate-limited log, while a malformed one gets an error answer.
  if (parsed.drop) {
    forged_log.note();
    reply->discard();
    return;
  }
  if (!parsed.error.empty()) {
    log_line("invoke message rejected: " + parsed.error);
    reply->send(answer_envelope(false, "invalid invoke message: " + parsed.error));
    return;
  }

  InvokeRequest request;
  request.command = std::move(parsed.command);
  request.args = std::move(parsed.args);
  request.window_label = std::move(message.window_label);
  request.webview_label = std::move(message.webview_label);
  // Judged by the document that sent it, never by the window's current address.
  request.origin = classify(parsed.url);
  request.origin.main_frame = parsed.main_frame;
  request.page = page;
  request.responder = make_responder(std::move(reply), std::move(page));

  // The result channel's fetch is exempt from the capability check.
  if (request.command == kChannelFetchCommand) {
    fetch_channel(request);
    return;
  }

  // The check runs for every service command, for every request from a remote page or a subframe,
  // and for own main-frame commands only when lists_own_commands is set; without an authorize
  // function each checked request is refused.
  const bool service_command = request.command.starts_with(kPluginPrefix);
  if (service_command || !request.origin.own() || !request.origin.main_frame ||
      access.lists_own_commands) {
    Result<std::vector<Grant>> grants =
        access.authorize ? access.authorize(request.command, request.window_label,
                                            request.webview_label, request.origin)
                         : Result<std::vector<Grant>>(support::make_error("no capability check"));
    if (!grants) {
      request.responder.reject("Command " + request.command + " not allowed by ACL");
      return;
    }
    request.grants = std::move(grants.value());
  }
  route(std::move(request));
}

void Core::fetch_channel(InvokeRequest& request) {
  // Only a main frame may fetch, and channels are keyed by the requesting page, so a page reaches
  // only its own channels.
  if (!request.origin.main_frame) {
    request.responder.reject("Command " + request.command + " not allowed by ACL");
    return;
  }
  const Json* args = request.object();
  auto id = args ? args->find("id") : Json::const_iterator();
  // id must be an unsigned JSON number; close is optional but must be a boolean when given.
  if (!args || id == args->end() || !id->is_number_unsigned()) {
    request.responder.reject("invalid args `id` for command `" + request.command + "`");
    return;
  }
  auto close = args->find("close");
  if (close != args->end() && !close->is_boolean()) {
    request.responder.reject("invalid args `close` for command `" + request.command + "`");
    return;
  }
  // A fetch hands over every queued value in order and empties the queue; with close true the
  // channel is also removed, so a later fetch of the same id is rejected as not found.
  const bool closing = close != args->end() && close->get<bool>();
  const ChannelKey key{request.page, id->get<std::uint64_t>()};
  Json values = Json::array();
  bool found = false;
  {
    std::lock_guard lock(channel_mutex);
    auto it = channels.find(key);
    if (it != channels.end()) {
      found = true;
      for (auto& v : it->second) values.push_back(std::move(v));
      if (closing) {
        channels.erase(it);
      } else {
        it->second.clear();
      }
    }
  }
  if (!found) {
    request.responder.reject("channel " + std::to_string(key.id) + " not found");
    return;
  }
  request.responder.resolve(values);
}

void Core::route(InvokeRequest request) {
  App handle = app();
  auto not_found = [&request] { return "Command " + request.command + " not found"; };
  try {
    // A "plugin:name|command" request goes to the first service with that name. When that service
    // declines, none matches or there is no bar, the answer is "not found", and the invoke handler
    // is never tried for plugin commands.
    if (request.command.starts_with(kPluginPrefix)) {
      std::string_view rest = std::string_view(request.command).substr(kPluginPrefix.size());
      auto bar = rest.find('|');
      if (bar != std::string_view::npos) {
        std::string_view name = rest.substr(0, bar);
        std::string_view command = rest.substr(bar + 1);
        for (auto& service : services) {
          if (service->name() == name) {
            if (service->handle(handle, command, request)) return;
            break;
          }
        }
      }
      request.responder.reject(not_found());
      return;
    }
    // Other commands go to the invoke handler, if one is set; a false return means not found.
    if (invoke_handler && invoke_handler(handle, request)) return;
    request.responder.reject(not_found());
  } catch (const std::exception& e) {
    // A throw is logged with the printable name and rejected only if nothing has answered yet.
    log_line("command " + shown(request.command) + " failed: " + e.what());
    if (request.responder.pending())
      request.responder.reject("Command " + request.command + " failed");
  } catch (...) {
    log_line("command " + shown(request.command) + " failed");
    if (request.responder.pending())
      request.responder.reject("Command " + request.command + " failed");
  }
}

void Core::on_window_event(const std::string& label, WindowEvent& event) {
  // Without listeners no Window handle is built.
  if (window_listeners.empty()) return;
  Window window(shared_from_this(), label);
  WindowEventArgs args(event);
  // Every listener sees the same args object, built once for this event; one that throws is logged
  // and the rest still run.
  for (auto& listener : window_listeners) {
    try {
      listener(window, args);
    } catch (const std::exception& e) {
      log_line(std::string("window event handler failed: ") + e.what());
    }
  }
}

void Core::on_tray_menu(const std::string& tray_id, const std::string& item_id) {
  // A tray missing from the application's own table was made by a page, and the page menu code
  // handles it.
  if (!trays.contains(tray_id)) {
    on_page_tray_menu(*this, tray_id, item_id);
    return;
  }
  auto item = menu_items.find(item_id);
  if (item == menu_items.end()) return;
  {
    std::lock_guard lock(item->second->mutex);
    // Some tray hosts deliver clicks on disabled items; those are not actions.
    if (!item->second->enabled) return;
  }
  // The handler runs only for an enabled item known to menu_items and a tray with a handler; the
  // item's lock is released before it runs.
  auto tray = trays.find(tray_id);
  if (tray == trays.end() || !tray->second->on_menu_event) return;
  App handle = app();
  try {
    tray->second->on_menu_event(handle, MenuEvent{item_id});
  } catch (const std::exception& e) {
    log_line(std::string("menu event handler failed: ") + e.what());
  }
}

void Core::on_tray_click(const TrayClick& click) {
  // The application's own icons take no clicks.
  if (!trays.contains(click.tray_id)) on_page_tray_click(*this, click);
}

void Core::on_menu_click(const std::string& window_label, const std::string& item_id) {
  on_page_menu_click(*this, window_label, item_id);
}

Result<void> Core::deliver_event(std::string_view window_label, std::string_view event,
                                 const Json& payload) {
  Result<void> outcome;
  // Sends to each live listener of the event, limited to one window when a label is given; every
  // send is tried, and the first failure is what is returned.
  for (const auto& [key, name] : listeners) {
    if (name != event) continue;
    if (!window_label.empty() && key.page.window_label != window_label) continue;
    if (!page_live(key.page)) continue;
    Json message = {{"event", name}, {"id", key.handler}, {"payload", payload}};
    auto sent = backend->deliver_to_page(key.page.window_label, to_json_text(message));
    if (!sent && outcome) outcome = sent;
  }
  return outcome;
}

void Core::teardown() {
  std::vector<std::function<void()>> unrun;
  {
    // Posting stops first, so nothing queued afterwards can reach a loop that has ended. Then
    // queued tasks are dropped, the task runtime is stopped, the forged-message log is flushed and
    // each tracked page's resources are released.
    std::lock_guard lock(post_mutex);
    accepting_posts = false;
    unrun.swap(posted);
  }
  // What was posted for a loop that has ended never runs; it may hold the core.
  unrun.clear();
  tasks.stop();
  forged_log.flush();
  for (const auto& [label, load] : page_loads) resources.release(PageRef{label, load});
  page_loads.clear();
  state.clear();
  page_menus = PageMenus{};
  trays.clear();
  menu_items.clear();
  listeners.clear();
  window_listeners.clear();
  invoke_handler = nullptr;
  setup = nullptr;
  services.clear();
  // Channels are cleared under their own lock, as they are also guarded by it elsewhere.
  std::lock_guard lock(channel_mutex);
  channels.clear();
}

}  // namespace tavro::shell::detail
