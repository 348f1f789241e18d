/*
 * Answers the page's "window" and "webview" commands from the backend that the app's core holds.
 * Each handle method first claims or declines a command by name, then checks that the label
 * argument names a known window, then reads backend state. It passes that state through answer,
 * which rejects the request with the backend's error or resolves it with the JSON a converter
 * builds. Single-field state queries share one table of command names and converter functions.
 * Monitor answers are built by monitor_json, and monitor_from_point finds its monitor with
 * rect_contains.
 */
#include "shell/window_service.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "shell/app.hpp"
#include "shell/core.hpp"
#include "shell/service_args.hpp"

namespace tavro::shell {

namespace {

// Pages receive physical points as {x, y} and sizes as {width, height}; every position and size
// answer below is built by these two helpers.
Json position_json(const PhysicalPosition& p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json size_json(const PhysicalSize& s) { return Json{{"width", s.width}, {"height", s.height}}; }

Backend& backend_of(App& app) { return *detail::core_of(app)->backend; }

// The window a command names by `label`, or the error the page receives.
Result<std::string> window_label(App& app, const ServiceArgs& args, const char* noun) {
  // A missing or non-string label fails inside ServiceArgs, and that error is passed on unchanged.
  auto label = args.string("label");
  if (!label) return support::make_error(label.error());
  if (!backend_of(app).has_window(*label))
    return support::make_error(std::string(noun) + " not found: " + *label);
  return std::move(*label);
}

Result<double> coordinate(const ServiceArgs& args, const char* key) {
  auto value = args.optional(key);
  if (!value) return support::make_error(value.error());
  // A null pointer in a successful optional means the key is absent, which is reported apart from
  // a present key of the wrong type.
  if (*value == nullptr) return args.invalid(key, std::string("missing required key ") + key);
  if (!(*value)->is_number()) return args.wrong_type(key, **value, "a number");
  const double out = (*value)->get<double>();
  // NaN and infinities pass the is_number test, so they are refused here rather than reaching
  // rect_contains.
  if (!std::isfinite(out)) return args.invalid(key, "not a finite number");
  return out;
}

// Resolves null when the backend finds no monitor for the window.
Json optional_monitor(const std::optional<MonitorInfo>& monitor) {
  return monitor ? monitor_json(*monitor) : Json();
}

using StateQuery = Json (*)(const WindowState&);

// Pairs a command name with the function that turns a WindowState into that command's answer.
struct NamedQuery {
  std::string_view command;
  StateQuery answer;
};

// The queries that read one value of the window's state.
constexpr NamedQuery kStateQueries[] = {
    {"title", [](const WindowState& s) { return Json(s.title); }},
    {"scale_factor", [](const WindowState& s) { return Json(s.scale_factor); }},
    {"inner_position", [](const WindowState& s) { return position_json(s.inner.position); }},
    {"outer_position", [](const WindowState& s) { return position_json(s.outer.position); }},
    {"inner_size", [](const WindowState& s) { return size_json(s.inner.size); }},
    {"outer_size", [](const WindowState& s) { return size_json(s.outer.size); }},
    {"is_fullscreen", [](const WindowState& s) { return Json(s.fullscreen); }},
    {"is_minimized", [](const WindowState& s) { return Json(s.minimized); }},
    {"is_maximized", [](const WindowState& s) { return Json(s.maximized); }},
    {"is_focused", [](const WindowState& s) { return Json(s.focused); }},
    {"is_decorated", [](const WindowState& s) { return Json(s.decorated); }},
    {"is_resizable", [](const WindowState& s) { return Json(s.resizable); }},
    {"is_maximizable", [](const WindowState& s) { return Json(s.maximizable); }},
    {"is_minimizable", [](const WindowState& s) { return Json(s.minimizable); }},
    {"is_closable", [](const WindowState& s) { return Json(s.closable); }},
    {"is_visible", [](const WindowState& s) { return Json(s.visible); }},
    {"is_enabled", [](const WindowState& s) { return Json(s.enabled); }},
    {"is_always_on_top", [](const WindowState& s) { return Json(s.always_on_top); }},
};

// Commands other than the state queries that this service claims; each still needs a valid label,
// even the ones whose answer does not use it.
constexpr std::string_view kWindowCommands[] = {
    "current_monitor",          "primary_monitor", "available_monitors",
    "monitor_from_point",       "cursor_position", "theme",
    "internal_toggle_maximize", "activity_name",   "scene_identifier"};

// A linear scan over both tables; a command found in neither is left for other services.
bool is_window_query(std::string_view command) {
  for (const auto& query : kStateQueries)
    if (query.command == command) return true;
  for (auto c : kWindowCommands)
    if (c == command) return true;
  return false;
}

// A failed Result rejects the request with its error and to_json is not called; otherwise the
// value's JSON resolves it.
template <class T, class F>
void answer(InvokeRequest& request, const Result<T>& result, F to_json) {
  if (!result) return request.responder.reject(result.error());
  request.responder.resolve(to_json(*result));
}

class WindowService : public Service {
 public:
  std::string_view name() const override { return "window"; }

  bool handle(App& app, std::string_view command, InvokeRequest& request) override {
    Backend& backend = backend_of(app);
    // The only command that needs no label: it lists every window the backend knows.
    if (command == "get_all_windows") {
      request.responder.resolve(backend.window_labels());
      return true;
    }
    if (!is_window_query(command)) return false;
    ServiceArgs args(request, command);
    auto label = window_label(app, args, "window");
    // Once a command is claimed, a bad label still counts as handled, so the caller gets true
    // along with the rejection.
    if (!label) {
      request.responder.reject(label.error());
      return true;
    }
    // Each state query reads the whole WindowState and keeps one field, so is_focused and title
    // cost the same backend call.
    for (const auto& query : kStateQueries) {
      if (query.command != command) continue;
      answer(request, backend.window_state(*label), query.answer);
      return true;
    }
    if (command == "current_monitor") {
      answer(request, backend.window_monitor(*label), optional_monitor);
    } else if (command == "primary_monitor") {
      // The first monitor flagged primary wins; with none flagged the page receives null.
      answer(request, backend.monitors(), [](const std::vector<MonitorInfo>& all) {
        for (const auto& m : all)
          if (m.primary) return monitor_json(m);
        return Json();
      });
    } else if (command == "available_monitors") {
      answer(request, backend.monitors(), [](const std::vector<MonitorInfo>& all) {
        Json out = Json::array();
        for (const auto& m : all) out.push_back(monitor_json(m));
        return out;
      });
    } else if (command == "monitor_from_point") {
      monitor_from_point(backend, args, request);
    } else if (command == "cursor_position") {
      answer(request, backend.cursor_position(), position_json);
    } else if (command == "theme") {
      // The responder moves into shared ownership that the callback captures, so the answer is
      // given whenever color_scheme calls back, not by handle itself.
      auto responder = std::make_shared<Responder>(std::move(request.responder));
      backend.color_scheme([responder](ColorScheme scheme) {
        responder->resolve(scheme == ColorScheme::Dark ? "dark" : "light");
      });
    } else if (command == "internal_toggle_maximize") {
      toggle_maximize(backend, *label, request);
    } else {  // activity_name, scene_identifier: another platform's
      request.responder.reject(std::string(command) + " is not supported on this platform");
    }
    return true;
  }

 private:
  // x is checked before y, so a request missing both reports only x; the monitors are queried only
  // after both are valid.
  static void monitor_from_point(Backend& backend, const ServiceArgs& args,
                                 InvokeRequest& request) {
    auto x = coordinate(args, "x");
    if (!x) return request.responder.reject(x.error());
    auto y = coordinate(args, "y");
    if (!y) return request.responder.reject(y.error());
    // The first monitor whose half-open bounds contain the point wins, so a point on a shared edge
    // belongs to the monitor to its right or below; no match gives null.
    answer(request, backend.monitors(), [&](const std::vector<MonitorInfo>& all) {
      for (const auto& m : all)
        if (rect_contains(m.bounds, *x, *y)) return monitor_json(m);
      return Json();
    });
  }

  // As a double click on the title bar: only a window that may be resized and
  // maximised changes; for any other the toggle does nothing.
  static void toggle_maximize(Backend& backend, const std::string& label, InvokeRequest& request) {
    auto state = backend.window_state(label);
    if (!state) return request.responder.reject(state.error());
    if (state->resizable && state->maximizable) {
      if (auto toggled = backend.toggle_maximize(label); !toggled)
        return request.responder.reject(toggled.error());
    }
    // Resolves null whether or not the window changed, so the page cannot tell an ignored toggle
    // from a performed one.
    request.responder.resolve(nullptr);
  }
};

class WebviewService : public Service {
 public:
  std::string_view name() const override { return "webview"; }

  bool handle(App& app, std::string_view command, InvokeRequest& request) override {
    Backend& backend = backend_of(app);
    // Each window counts as one webview whose label and windowLabel are both the window's label.
    if (command == "get_all_webviews") {
      Json out = Json::array();
      for (const auto& label : backend.window_labels())
        out.push_back(Json{{"label", label}, {"windowLabel", label}});
      request.responder.resolve(out);
      return true;
    }
    // Any other name is declined so another service can take it.
    if (command != "webview_position" && command != "webview_size" &&
        command != "internal_toggle_devtools")
      return false;
    ServiceArgs args(request, command);
    auto label = window_label(app, args, "webview");
    if (!label) {
      request.responder.reject(label.error());
      return true;
    }
    if (command == "webview_position") {
      answer(request, backend.webview_bounds(*label),
             [](const PhysicalRect& r) { return position_json(r.position); });
    } else if (command == "webview_size") {
      answer(request, backend.webview_bounds(*label),
             [](const PhysicalRect& r) { return size_json(r.size); });
    } else if (auto toggled = backend.toggle_devtools(*label); !toggled) {
      request.responder.reject(toggled.error());
    } else {
      request.responder.resolve(nullptr);
    }
    return true;
  }
};

}  // namespace

Json monitor_json(const MonitorInfo& monitor) {
  // A monitor without a name is sent with "name": null rather than without the key.
  return Json{{"name", monitor.name ? Json(*monitor.name) : Json()},
              {"position", position_json(monitor.bounds.position)},
              {"size", size_json(monitor.bounds.size)},
              {"workArea",
               {{"position", position_json(monitor.work_area.position)},
                {"size", size_json(monitor.work_area.size)}}},
              {"scaleFactor", monitor.scale_factor}};
}

// Half-open: for bounds at (0, 0) of size 1920x1080, x = 1919.5 is inside and x = 1920 is not, so
// adjacent monitors never both claim a point.
bool rect_contains(const PhysicalRect& rect, double x, double y) {
  const double left = rect.position.x;
  const double top = rect.position.y;
  return x >= left && y >= top && x < left + rect.size.width && y < top + rect.size.height;
}

// Each call builds a new service object that holds no state of its own.
std::unique_ptr<Service> make_window_service() { return std::make_unique<WindowService>(); }
std::unique_ptr<Service> make_webview_service() { return std::make_unique<WebviewService>(); }

}  // namespace tavro::shell
