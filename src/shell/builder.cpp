/*
 * Assembles and starts a shell. The Builder's chained calls fill one shared core with services,
 * the invoke handler, the setup step, window listeners and the shell name, and run() turns a
 * ShellConfig into a live application. run() adds each core service whose name is not taken, makes
 * the invoke key and gives the backend its bridge scripts, asset handler and event handlers. It
 * then creates the main window and blocks in the backend's loop, whose first step is the setup
 * step. Every backend callback holds the core only weakly, and the core is torn down both when
 * window creation fails and when the loop returns.
 */
#include "shell/builder.hpp"

#include "support/url.hpp"

#include <cstdio>
#include <cstdlib>

#include "shell/bridge_script.hpp"
#include "shell/core.hpp"
#include "shell/services.hpp"
#include "support/text_format.hpp"

namespace tavro::shell {

// The core owns the backend from here on; every builder call below writes into that one core.
Builder::Builder(std::unique_ptr<Backend> backend)
    : core_(std::make_shared<detail::Core>(std::move(backend))) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

App Builder::app() const { return core_->app(); }

Builder& Builder::service(std::unique_ptr<Service> service) {
  core_->services.push_back(std::move(service));
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  core_->invoke_handler = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupStep step) {
  core_->setup = std::move(step);
  return *this;
}
Builder& Builder::on_window_event(WindowEventListener listener) {
  core_->window_listeners.push_back(std::move(listener));
  return *this;
}
Builder& Builder::shell_name(std::string name) {
  core_->shell_name = std::move(name);
  return *this;
}

// Before run() this lists only the services added with service(); run() appends the missing core
// services after them.
std::vector<std::string> Builder::service_names() const {
  std::vector<std::string> names;
  for (const auto& s : core_->services) names.emplace_back(s->name());
  return names;
}

Result<void> Builder::run(ShellConfig config) {
  // run() holds its own reference to the core for as long as it runs.
  auto core = core_;
  // A builder made with a null backend fails here, before any state is written.
  if (!core->backend) return support::make_error("the shell has no backend");
  Backend& backend = *core->backend;
  // The calling thread becomes the main thread that on_main() tests; the loop below also runs on
  // it.
  core->main_thread = std::this_thread::get_id();
  core->info = std::move(config.app);
  core->access = std::move(config.access);
  core->manifest = std::move(config.manifest);
  core->own_origin = backend.own_origin();

  // A service the caller registered under a core service's name wins: the core one is dropped, so
  // the caller's keeps its earlier place.
  for (auto& service : make_core_services()) {
    bool taken = false;
    for (const auto& s : core->services) taken = taken || s->name() == service->name();
    if (!taken) core->services.push_back(std::move(service));
  }

  // An empty key means no randomness was available; the run stops before any window exists.
  core->invoke_key = make_invoke_key();
  if (core->invoke_key.empty()) return support::make_error("no randomness for the invoke key");
  std::vector<std::string> scripts;
  for (const auto& s : core->services) scripts.push_back(s->page_script());
  // With the default name "shell" the page global is "__SHELL__".
  std::string global = "__" + support::to_upper_full(core->shell_name) + "__";
  BridgeScripts bridge = build_bridge_scripts(global, core->invoke_key, scripts);
  bridge.remote_patterns = config.remote_page_patterns;
  bridge.remote_page = config.remote_page;
  backend.set_bridge(std::move(bridge));

  // Without an asset handler every asset request gets a plain-text 404 with the body "not found".
  backend.set_asset_handler(
      config.assets ? std::move(config.assets) : AssetHandler([](std::string_view) {
        AssetResponse none;
        none.status = 404;
        none.content_type = "text/plain";
        none.body = std::make_shared<const std::string>("not found");
        return none;
      }));
  // Weak references: the backend's handlers do not keep the core alive, and a callback that
  // arrives after the core is gone does nothing.
  std::weak_ptr<detail::Core> weak = core;
  backend.set_message_handler([weak](PageMessage message, std::unique_ptr<MessageReply> reply) {
    if (auto c = weak.lock()) c->on_message(std::move(message), std::move(reply));
  });
  backend.set_window_event_handler([weak](const std::string& label, WindowEvent& event) {
    if (auto c = weak.lock()) c->on_window_event(label, event);
  });
  backend.set_tray_menu_handler([weak](const std::string& tray_id, const std::string& item_id) {
    if (auto c = weak.lock()) c->on_tray_menu(tray_id, item_id);
  });
  backend.set_tray_click_handler([weak](const TrayClick& click) {
    if (auto c = weak.lock()) c->on_tray_click(click);
  });
  backend.set_menu_click_handler([weak](const std::string& label, const std::string& item_id) {
    if (auto c = weak.lock()) c->on_menu_click(label, item_id);
  });
  backend.set_page_load_handler([weak](const std::string& label, std::uint64_t page_load) {
    if (auto c = weak.lock()) c->on_page_load(label, page_load);
  });

  WindowSpec window = std::move(config.main_window);
  if (window.label.empty()) window.label = "main";
  // The configured page: a path of the own origin, unless it is a URL of its own.
  if (window.url.empty() || !support::parse_url(window.url)) {
    std::string_view path = window.url;
    while (path.starts_with('/')) path.remove_prefix(1);
    window.url = core->own_origin + "/" + std::string(path);
  }
  // When the window cannot be made, the core is torn down and the backend's error is returned.
  if (auto made = backend.create_window(window); !made) {
    core->teardown();
    return made;
  }

  // The setup step runs once the loop starts; a missing setup or a core that is already gone skips
  // it.
  Result<void> ran = backend.run([weak] {
    auto c = weak.lock();
    if (!c || !c->setup) return;
    App handle = c->app();
    Result<void> done;
    // An exception thrown by setup takes the same path as a returned error.
    try {
      done = c->setup(handle);
    } catch (const std::exception& e) {
      done = support::make_error(e.what());
    }
    if (!done) {
      std::string line = "Failed to setup app: " + done.error() + "\n";
      // stdout is flushed first because _Exit skips the usual flushing of streams at exit.
      std::fflush(stdout);
      std::fwrite(line.data(), 1, line.size(), stderr);
      // Exits with kStartupFailureExitCode (101) without running destructors or atexit handlers.
      std::_Exit(kStartupFailureExitCode);
    }
  });
  // Teardown runs after the loop ends whatever its result, and the loop's result is returned
  // unchanged.
  core->teardown();
  return ran;
}

}  // namespace tavro::shell
