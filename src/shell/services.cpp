/*
 * Builds the shell's built-in services, each answering the commands of one service name through
 * the request's responder. AppService reports facts about the application and keeps its own
 * per-page table of application-event listeners. EventService keeps page-event listeners in the
 * core table shared through the App and passes emits on to the App. ResourcesService closes
 * resources that a page owns. Each service here rejects a command it does not know with the same
 * "not available in this build" text, and every handle shown returns true once it has answered.
 */
#include "shell/services.hpp"

#include "shell/core.hpp"
#include "shell/image_service.hpp"
#include "shell/menu_service.hpp"
#include "shell/path_service.hpp"
#include "shell/resources.hpp"
#include "shell/service_args.hpp"
#include "shell/window_service.hpp"

namespace tavro::shell {

namespace {

// For service "event" and command "x", the text is "Command plugin:event|x is not available in
// this build".
Json unavailable(std::string_view service, std::string_view command) {
  return "Command plugin:" + std::string(service) + "|" + std::string(command) +
         " is not available in this build";
}

class UnavailableService : public Service {
 public:
  // page_script returns the script given here, which is empty by default.
  explicit UnavailableService(std::string name, std::string script = {})
      : name_(std::move(name)), script_(std::move(script)) {}
  std::string_view name() const override { return name_; }
  std::string page_script() const override { return script_; }
  bool handle(App&, std::string_view command, InvokeRequest& request) override {
    request.responder.reject(unavailable(name_, command));
    return true;
  }

 private:
  std::string name_;
  std::string script_;
};

// At least one character is required, and only ASCII letters, digits and - / : _ are allowed.
// "app:ready" passes; "a b" fails, and so does any byte of 0x80 or more.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

class AppService : public Service {
 public:
  std::string_view name() const override { return "app"; }
  bool handle(App& app, std::string_view command, InvokeRequest& request) override {
    const AppInfo& info = app.info();
    if (command == "name") {
      request.responder.resolve(info.name);
    } else if (command == "version") {
      request.responder.resolve(info.version);
    } else if (command == "identifier") {
      request.responder.resolve(info.identifier);
    } else if (command == "bundle_type") {
      // Empty: not installed from a package.
      request.responder.resolve(info.bundle_type.empty() ? Json() : Json(info.bundle_type));
    } else if (command == app.shell_name() + "_version") {
      request.responder.resolve(std::string(kShellVersion));
    } else if (command == "supports_multiple_windows") {
      request.responder.resolve(true);
    } else if (command == "register_listener" || command == "remove_listener") {
      listener(command, request);
    } else {
      request.responder.reject(unavailable(name(), command));
    }
    return true;
  }
  // Drops every listener registered from the released page, whatever its event.
  void page_released(App&, const PageRef& page) override {
    std::erase_if(listeners_, [&](const auto& entry) { return entry.first.page == page; });
  }

 private:
  // The page's handlers of application events, kept apart from its page-event
  // handlers: the two sets of ids are the page's own and may overlap.
  void listener(std::string_view command, InvokeRequest& request) {
    // Errors here use the ServiceArgs form, which names the key and the command and gives a
    // reason, unlike the shorter bad_arg text that EventService uses.
    ServiceArgs args(request, command);
    auto event = args.string("event");
    if (!event) return request.responder.reject(event.error());
    const bool add = command == "register_listener";
    // Registering reads the id from "handler" and removing reads it from "id"; both must be
    // unsigned integers.
    auto id = args.u64(add ? "handler" : "id");
    if (!id) return request.responder.reject(id.error());
    // The name is checked only after both arguments are read, so a missing id is reported before a
    // bad name.
    if (!valid_event_name(*event)) {
      return request.responder.reject("invalid event name: " + *event);
    }
    detail::ListenerKey key{request.page, *id};
    if (add) {
      // A handler id registered again replaces its earlier registration.
      listeners_[key] = *event;
      return request.responder.resolve(*id);
    }
    auto it = listeners_.find(key);
    // Removal must name the same event the id was registered for; otherwise the table is left
    // unchanged and the call is rejected.
    if (it == listeners_.end() || it->second != *event) {
      return request.responder.reject("no listener " + std::to_string(*id) +
                                      " is registered for the event " + *event);
    }
    listeners_.erase(it);
    request.responder.resolve(nullptr);
  }

  std::map<detail::ListenerKey, std::string> listeners_;  // -> event name
};

// Returns null when there are no arguments, the key is absent, or its value is not a string; the
// pointer refers into args.
const std::string* string_arg(const Json* args, const char* key) {
  if (!args) return nullptr;
  auto it = args->find(key);
  if (it == args->end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Same rules as string_arg, but only unsigned integers are accepted.
std::optional<std::uint64_t> id_arg(const Json* args, const char* key) {
  if (!args) return std::nullopt;
  auto it = args->find(key);
  if (it == args->end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Unlike ServiceArgs::invalid, this text gives no reason after the command.
Json bad_arg(std::string_view key, std::string_view command) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`";
}

// Page events: listen and unlisten register the calling window's handlers; emit
// and emit_to send to them.
class EventService : public Service {
 public:
  std::string_view name() const override { return "event"; }
  bool handle(App& app, std::string_view command, InvokeRequest& request) override {
    const Json* args = request.object();
    // Listeners live in the core that the App shares, not in this service, so they outlast any
    // single call here.
    auto& core = *detail::core_of(app);
    if (command == "listen") {
      const std::string* event = string_arg(args, "event");
      auto handler = id_arg(args, "handler");
      if (!event) return reject(request, bad_arg("event", command));
      if (!handler) return reject(request, bad_arg("handler", command));
      if (!valid_event_name(*event)) return reject(request, "invalid event name: " + *event);
      // A handler id registered again replaces its earlier registration.
      core.listeners[detail::ListenerKey{request.page, *handler}] = *event;
      request.responder.resolve(*handler);
    } else if (command == "unlisten") {
      const std::string* event = string_arg(args, "event");
      // The id comes from "eventId", not from "handler" as in listen.
      auto id = id_arg(args, "eventId");
      if (!event) return reject(request, bad_arg("event", command));
      if (!id) return reject(request, bad_arg("eventId", command));
      auto it = core.listeners.find(detail::ListenerKey{request.page, *id});
      // An unknown id or a different event is not an error here: the call resolves null either
      // way.
      if (it != core.listeners.end() && it->second == *event) core.listeners.erase(it);
      request.responder.resolve(nullptr);
    } else if (command == "emit" || command == "emit_to") {
      const std::string* event = string_arg(args, "event");
      if (!event) return reject(request, bad_arg("event", command));
      // args cannot be null here, since string_arg found the event in it. A missing payload is
      // sent as null.
      Json payload = args->contains("payload") ? (*args)["payload"] : Json();
      Result<void> sent;
      if (command == "emit") {
        sent = app.emit(*event, payload);
      } else {
        std::string target;
        // The target is either a label string or an object whose "label" is a string. Anything
        // else rejects the call before anything is emitted.
        auto t = args->find("target");
        if (t != args->end() && t->is_string()) {
          target = t->get<std::string>();
        } else if (t != args->end() && t->is_object() && t->contains("label") &&
                   (*t)["label"].is_string()) {
          target = (*t)["label"].get<std::string>();
        } else {
          return reject(request, bad_arg("target", command));
        }
        sent = app.emit_to(target, *event, payload);
      }
      // A failed emit reaches the page as the App's own error.
      if (!sent) return reject(request, sent.error());
      request.responder.resolve(nullptr);
    } else {
      request.responder.reject(unavailable(name(), command));
    }
    return true;
  }

 private:
  // Returns true so that handle can reject and return in one statement.
  static bool reject(InvokeRequest& request, Json why) {
    request.responder.reject(why);
    return true;
  }
};

// Resources that pages made: "close" drops one that the calling page owns.
class ResourcesService : public Service {
 public:
  std::string_view name() const override { return "resources"; }
  bool handle(App& app, std::string_view command, InvokeRequest& request) override {
    if (command != "close") {
      request.responder.reject(unavailable(name(), command));
      return true;
    }
    // rid must be an unsigned integer. The resource store decides whether the calling page owns it
    // and gives the error when it does not.
    auto rid = id_arg(request.object(), "rid");
    if (!rid) {
      request.responder.reject(bad_arg("rid", command));
      return true;
    }
    if (auto closed = app.resources().close(request.page, *rid); !closed) {
      request.responder.reject(closed.error());
      return true;
    }
    request.responder.resolve(nullptr);
    return true;
  }
};

}  // namespace

std::string link_opener_page_script() {
  // The script walks up from the clicked node to the nearest a element. Only for an http, https,
  // mailto or tel address with target "_blank" does it invoke "plugin:shell|open" and cancel the
  // browser's own navigation. The click handler is attached to document.body right away once the
  // document is interactive or complete, and at DOMContentLoaded otherwise.
  return R"JS(function (api) {
  var opens = /^(https?:\/\/|mailto:|tel:)/;
  function onClick(event) {
    var node = event.target;
    while (node && !(node.nodeType === 1 && node.localName === "a")) node = node.parentNode;
    if (!node) return;
    var href = typeof node.href === "string" ? node.href : node.getAttribute("href");
    if (href && opens.test(href) && node.target === "_blank") {
      api.invoke("plugin:shell|open", { path: href });
      event.preventDefault();
    }
  }
  function install() {
    document.body.addEventListener("click", onClick);
  }
  if (document.readyState === "interactive" || document.readyState === "complete") {
    install();
  } else {
    document.addEventListener("DOMContentLoaded", install);
  }
})JS";
}

std::unique_ptr<Service> make_unavailable_service(std::string name) {
  return std::make_unique<UnavailableService>(std::move(name));
}

// Nine services in a fixed order: the three defined in this file plus six made by their own
// factories.
std::vector<std::unique_ptr<Service>> make_core_services() {
  std::vector<std::unique_ptr<Service>> out;
  out.push_back(std::make_unique<AppService>());
  out.push_back(std::make_unique<EventService>());
  out.push_back(make_image_service());
  out.push_back(make_menu_service());
  out.push_back(make_path_service());
  out.push_back(std::make_unique<ResourcesService>());
  out.push_back(make_tray_service());
  out.push_back(make_webview_service());
  out.push_back(make_window_service());
  return out;
}

}  // namespace tavro::shell
