// The window and webview services on the GTK backend in a real X session with a
// window manager (openbox): a page asks the queries and the answers are compared
// with what xwininfo and xprop see, the screen's size, the pointer xdotool moved,
// and the colour scheme from GTK's settings and from a stand-in desktop portal.
// Exit code 0 when every check passed. Needs a display and a bus.

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "shell/backends/gtk/gtk_backend.hpp"
#include "shell/builder.hpp"

using tavro::shell::App;
using tavro::shell::AssetResponse;
using tavro::shell::Builder;
using tavro::shell::Grant;
using tavro::shell::InvokeRequest;
using tavro::shell::Json;
using tavro::shell::Origin;
using tavro::shell::Result;
using tavro::shell::ShellConfig;
using tavro::shell::gtk::GtkBackend;
using Clock = std::chrono::steady_clock;

namespace {

// The escaped bytes make the title carry more than ASCII, so the comparison with xprop's
// _NET_WM_NAME at the title check also covers the encoding.
const char* kTitle = "Window probe \xE2\x9C\x93";

// The page registers its "probe" listener before it sends the report with id 0, so a report with
// id 0 means the page can take probes. Each probe runs its calls one after another and reports
// every answer as {ok, value}; a rejected call puts the error itself in value.
const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title>
<script type="module">
const api = window.__TAVRO__;
await api.listen("probe", async (e) => {
  const results = [];
  for (const [cmd, args] of e.payload.calls) {
    try {
      results.push({ ok: true, value: await api.invoke(cmd, args) });
    } catch (error) {
      results.push({ ok: false, value: error });
    }
  }
  await api.invoke("report", { id: e.payload.id, results });
});
await api.invoke("report", { id: 0, results: [] });
</script></head><body style="margin:0;background:#246">probe</body></html>)HTML";

// This counts the failed checks, and main's exit code depends on it. Every expect call prints one
// line at once, so the order of output matches the order of checks even if the run hangs later.
int failures = 0;
void expect(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// This returns the command's whole stdout. If popen fails, the result is empty, and callers then
// see missing fields rather than an error.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// This takes the first integer after "name:", so for example "Absolute upper-left X:  -3" gives
// -3. When the name is missing it returns -99999, so a comparison with a real coordinate fails
// instead of matching a default of zero.
long field(const std::string& text, const std::string& name) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex(name + ":\\s*(-?\\d+)"))) return std::stol(m[1]);
  return -99999;
}

struct XGeometry {
  long x = 0, y = 0, width = 0, height = 0;
};
// This reads the absolute position and the inner size of the client window, without the window
// manager's frame.
XGeometry xwininfo(const std::string& id) {
  const std::string info = run("xwininfo -id " + id);
  return {field(info, "Absolute upper-left X"), field(info, "Absolute upper-left Y"),
          field(info, "Width"), field(info, "Height")};
}

std::string xprop(const std::string& id, const std::string& property) {
  return run("xprop -id " + id + " " + property);
}

// This polls every 50 ms until the limit, then checks once more. A condition that becomes true
// right at the deadline therefore still counts.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The page's side: each probe is a list of calls whose answers the page reports.
class Probe {
 public:
  // Only "report" is handled here; any other command returns false so it stays unhandled by this
  // handler. A report without an id is filed under -1, and a second report with the same id
  // replaces the first.
  bool handle(InvokeRequest& request) {
    if (request.command != "report") return false;
    const Json* args = request.object();
    {
      // The lock covers only the map write. The notify and the resolve happen after it is
      // released, so a woken waiter does not have to wait for this lock.
      std::lock_guard lock(mutex_);
      if (args != nullptr) reports_[args->value("id", -1)] = args->value("results", Json::array());
    }
    changed_.notify_all();
    request.responder.resolve(nullptr);
    return true;
  }

  // Report 0 is the page's start-up signal (see kPage), so this waits up to 20 s for the listener
  // to exist.
  bool wait_ready() { return wait_report(0).has_value(); }

  // The answers of the calls, in order; each {ok, value}.
  std::vector<Json> ask(const App& app, const std::vector<std::pair<std::string, Json>>& calls) {
    // Ids start at 1, so a probe never collides with the start-up report 0.
    const int id = ++last_;
    Json list = Json::array();
    for (const auto& [cmd, args] : calls) list.push_back(Json::array({cmd, args}));
    // If emit fails, the result is empty. If the page never reports, the result has one failed
    // entry per call, so the number of answers still matches the calls.
    if (auto sent = app.emit("probe", Json{{"id", id}, {"calls", list}}); !sent) {
      expect(false, "emit probe: " + sent.error());
      return {};
    }
    auto got = wait_report(id);
    if (!got) {
      expect(false, "the page did not report probe " + std::to_string(id));
      return std::vector<Json>(calls.size(), Json{{"ok", false}, {"value", "no report"}});
    }
    return std::vector<Json>(got->begin(), got->end());
  }

  // One window command on "main".
  Json window(const App& app, const std::string& command, Json args = Json::object()) {
    // The label is always forced to "main", overwriting any label passed in args.
    args["label"] = "main";
    auto got = ask(app, {{"plugin:window|" + command, args}});
    // On failure this returns a null Json, so any comparison with an expected value fails as well
    // as being reported here.
    if (got.empty() || !got[0].value("ok", false)) {
      expect(false, command + " failed: " + (got.empty() ? std::string("?") : got[0].dump()));
      return Json();
    }
    return got[0]["value"];
  }

 private:
  // The predicate is checked again after every wake-up, including spurious ones. Reports are never
  // erased, so this returns a copy and a later wait for the same id succeeds at once.
  std::optional<Json> wait_report(int id) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return reports_.count(id); }))
      return std::nullopt;
    return reports_[id];
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, Json> reports_;
  int last_ = 0;
};

// Runs fn on the main loop and waits for it.
template <class F>
auto on_main(const App& app, F fn) -> decltype(fn()) {
  using R = decltype(fn());
  // The promise is shared because the posted closure needs its own owner of it. The caller blocks
  // in get() until the main loop has run fn, so references captured by fn stay valid for the whole
  // call.
  auto promise = std::make_shared<std::promise<R>>();
  auto result = promise->get_future();
  app.post([promise, fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      promise->set_value();
    } else {
      promise->set_value(fn());
    }
  });
  return result.get();
}

void set_gtk_theme(const App& app, bool prefer_dark, const char* name) {
  // Capturing by reference works here because on_main returns only after the lambda has run.
  on_main(app, [&] {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", prefer_dark,
                 "gtk-theme-name", name, nullptr);
  });
}

// A stand-in for the desktop portal's settings: answers the color-scheme with the
// value held, through ReadOne or, as an older portal does, through Read alone.
struct FakePortal {
  // The checker thread writes scheme and read_one while the main loop reads them in
  // on_portal_call, which is why both are atomic.
  std::atomic<guint32> scheme{0};
  std::atomic<bool> read_one{true};
  // These hold the registration id returned by g_dbus_connection_register_object and the
  // name-ownership id from g_bus_own_name_on_connection.
  guint object = 0;
  guint name = 0;
  GDBusConnection* bus = nullptr;
};

void on_portal_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  // "&s" borrows the strings from params without copying them, so ns and key are valid only while
  // params lives.
  auto* portal = static_cast<FakePortal*>(data);
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  g_variant_get(params, "(&s&s)", &ns, &key);
  // Any namespace or key other than appearance/color-scheme gets NotFound, whichever method was
  // called.
  const bool ours =
      std::string(ns) == "org.freedesktop.appearance" && std::string(key) == "color-scheme";
  if (!ours) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                               "no such setting");
  } else if (std::string(method) == "ReadOne" && portal->read_one) {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(v)", g_variant_new_uint32(portal->scheme)));
  } else if (std::string(method) == "Read") {
    // Read wraps the value in one more variant than ReadOne does, so a client must unwrap twice on
    // this path.
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(portal->scheme))));
  } else {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
  }
}

void start_portal(FakePortal& portal) {
  static const char* xml = R"(<node><interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>
  </interface></node>)";
  // start_portal runs through on_main, so the method calls of the registered object are dispatched
  // on the main loop, in the same context as the backend.
  portal.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_portal_call, nullptr, nullptr, {nullptr}};
  // The object is registered before the name is requested, so by the time the name has an owner,
  // the settings path already answers.
  portal.object =
      g_dbus_connection_register_object(portal.bus, "/org/freedesktop/portal/desktop",
                                        info->interfaces[0], &vtable, &portal, nullptr, nullptr);
  // g_dbus_connection_register_object takes its own reference to the interface info, so the node
  // info can be released here.
  g_dbus_node_info_unref(info);
  // No replace flags are passed, so the name is only taken if no one on the bus already owns it.
  portal.name =
      g_bus_own_name_on_connection(portal.bus, "org.freedesktop.portal.Desktop",
                                   G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
}

bool portal_owned(GDBusConnection* bus) {
  // This calls the bus daemon's NameHasOwner with a 2 s timeout. A failed call counts as "not
  // owned".
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.portal.Desktop"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (r == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

// These build the {x, y} and {width, height} shapes that the window commands answer with, so
// answers can be compared as whole Json values.
Json pos(long x, long y) { return Json{{"x", x}, {"y", y}}; }
Json size(long w, long h) { return Json{{"width", w}, {"height", h}}; }

// Inner geometry must match xwininfo exactly; outer geometry adds the frame. For example, a window
// at 100,50 sized 900x600 with extents 1,1,20,4 (left, right, top, bottom) expects outer_position
// 99,30 and outer_size 902x624.
void check_geometry(const App& app, Probe& probe, const std::string& id, const std::string& when) {
  const XGeometry x = xwininfo(id);
  expect(
      probe.window(app, "inner_position") == pos(x.x, x.y),
      when + ": inner_position is xwininfo's " + std::to_string(x.x) + "," + std::to_string(x.y));
  expect(probe.window(app, "inner_size") == size(x.width, x.height),
         when + ": inner_size is xwininfo's " + std::to_string(x.width) + "x" +
             std::to_string(x.height));
  // If xprop shows no extents, all four stay 0, and the outer values are then expected to equal
  // the inner ones.
  long l = 0, r = 0, t = 0, b = 0;
  std::smatch m;
  const std::string extents = xprop(id, "_NET_FRAME_EXTENTS");
  if (std::regex_search(extents, m, std::regex("= (\\d+), (\\d+), (\\d+), (\\d+)"))) {
    l = std::stol(m[1]);
    r = std::stol(m[2]);
    t = std::stol(m[3]);
    b = std::stol(m[4]);
  }
  expect(probe.window(app, "outer_position") == pos(x.x - l, x.y - t),
         when + ": outer_position is the frame's corner (extents " + std::to_string(l) + "," +
             std::to_string(r) + "," + std::to_string(t) + "," + std::to_string(b) + ")");
  expect(probe.window(app, "outer_size") == size(x.width + l + r, x.height + t + b),
         when + ": outer_size is the frame's size");
}

// This is a substring test, so "_NET_WM_STATE_MAXIMIZED" also matches the _VERT and _HORZ atoms.
bool has_state(const std::string& id, const char* state) {
  return xprop(id, "_NET_WM_STATE").find(state) != std::string::npos;
}

void checks(const App& app, GtkBackend& gtk, Probe& probe) {
  if (!probe.wait_ready()) {
    expect(false, "the page never came up");
    return;
  }
  // The X id is read on the main loop because GTK objects are touched only there. "0" stands for a
  // window that has no GdkWindow yet.
  const std::string id = on_main(app, [&] {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk.window_handle("main")));
    return gdk ? std::to_string(gdk_x11_window_get_xid(gdk)) : std::string("0");
  });
  // A _NET_FRAME_EXTENTS value appears once the window manager has framed the window. The geometry
  // checks below depend on those extents being set.
  expect(wait_for([&] { return xprop(id, "_NET_FRAME_EXTENTS").find("=") != std::string::npos; },
                  std::chrono::seconds(10)),
         "the window manager framed the window");
  // GTK hears of focus and placement a little after the manager acts.
  wait_for([&] { return probe.window(app, "is_focused") == true; }, std::chrono::seconds(5));

  // This indexes [0] directly because a failed probe still yields one entry per call (see ask).
  expect(probe.ask(app, {{"plugin:window|get_all_windows", Json::object()}})[0]["value"] ==
             Json::array({"main"}),
         "get_all_windows");
  const Json title = probe.window(app, "title");
  expect(title == kTitle, "title " + title.dump());
  expect(xprop(id, "_NET_WM_NAME").find(std::string("\"") + kTitle + "\"") != std::string::npos,
         "xprop shows the same title");
  // scaleFactor and the window's own scale are expected to be exactly 1.0, which matches the
  // single-scale X screen in use here.
  expect(probe.window(app, "scale_factor") == 1.0, "scale factor 1 on Xvfb");
  check_geometry(app, probe, id, "placed");
  expect(probe.window(app, "inner_size") == size(900, 600), "the configured size");

  const std::vector<std::pair<const char*, bool>> flags = {
      {"is_fullscreen", false}, {"is_minimized", false},  {"is_maximized", false},
      {"is_focused", true},     {"is_decorated", true},   {"is_resizable", true},
      {"is_maximizable", true}, {"is_minimizable", true}, {"is_closable", true},
      {"is_visible", true},     {"is_enabled", true},     {"is_always_on_top", false}};
  for (const auto& [command, want] : flags)
    expect(probe.window(app, command) == want,
           std::string(command) + " " + (want ? "true" : "false"));
  expect(!has_state(id, "_NET_WM_STATE_MAXIMIZED") && !has_state(id, "_NET_WM_STATE_FULLSCREEN"),
         "xprop: neither maximised nor full screen");

  // The screen of the X server.
  const std::string root = run("xwininfo -root");
  // The root window's size is the whole X screen, and the single monitor is expected to match it.
  const long sw = field(root, "Width"), sh = field(root, "Height");
  const Json monitors = probe.window(app, "available_monitors");
  expect(monitors.is_array() && monitors.size() == 1, "one monitor: " + monitors.dump());
  if (monitors.is_array() && monitors.size() == 1) {
    const Json& m = monitors[0];
    expect(m["position"] == pos(0, 0) && m["size"] == size(sw, sh) && m["scaleFactor"] == 1.0,
           "the monitor is the " + std::to_string(sw) + "x" + std::to_string(sh) + " screen");
    const Json& wa = m["workArea"];
    expect(wa["size"]["width"].get<long>() <= sw && wa["size"]["height"].get<long>() <= sh &&
               wa["size"]["width"].get<long>() > 0,
           "its work area lies on it");
    expect(probe.window(app, "primary_monitor") == m, "primary_monitor");
    expect(probe.window(app, "current_monitor") == m, "current_monitor");
    // x = sw - 1 is the screen's last column and x = sw is just past it, so the two calls test the
    // right edge of the monitor from both sides.
    expect(probe.window(app, "monitor_from_point", {{"x", sw - 1}, {"y", 0}}) == m,
           "monitor_from_point on the screen");
    expect(probe.window(app, "monitor_from_point", {{"x", sw}, {"y", 0}}) == nullptr,
           "monitor_from_point beside it");
  }

  // The pointer moves outside GTK, so cursor_position is polled until it reports the new position.
  if (std::system("xdotool mousemove 345 267") != 0) expect(false, "xdotool mousemove");
  expect(wait_for([&] { return probe.window(app, "cursor_position") == pos(345, 267); },
                  std::chrono::seconds(3)),
         "cursor_position follows xdotool");

  // The web view is expected at 0,0 with the window's configured 900x600, so it has no offset and
  // is not inset.
  const auto webview = probe.ask(app, {{"plugin:webview|get_all_webviews", Json::object()},
                                       {"plugin:webview|webview_position", {{"label", "main"}}},
                                       {"plugin:webview|webview_size", {{"label", "main"}}}});
  expect(webview.size() == 3 &&
             webview[0]["value"] == Json::array({{{"label", "main"}, {"windowLabel", "main"}}}) &&
             webview[1]["value"] == pos(0, 0) && webview[2]["value"] == size(900, 600),
         "the web view fills the window: " + Json(webview).dump());

  // Maximise and restore, as the title bar's double click does.
  expect(probe.window(app, "internal_toggle_maximize") == nullptr, "toggle maximize answers");
  // Both the _VERT and the _HORZ atom must be present, since maximising along only one axis would
  // also contain "MAXIMIZED".
  expect(wait_for(
             [&] {
               return has_state(id, "_NET_WM_STATE_MAXIMIZED_VERT") &&
                      has_state(id, "_NET_WM_STATE_MAXIMIZED_HORZ");
             },
             std::chrono::seconds(5)),
         "xprop: maximised");
  expect(
      wait_for([&] { return probe.window(app, "is_maximized") == true; }, std::chrono::seconds(5)),
      "is_maximized follows");
  // Waiting for the size to change keeps check_geometry from comparing the restored values taken
  // before GTK saw the new configure.
  wait_for([&] { return probe.window(app, "inner_size") != size(900, 600); },
           std::chrono::seconds(5));
  check_geometry(app, probe, id, "maximised");
  // The same toggle restores the window, and the answer is not checked because the xprop and
  // is_maximized waits below judge the result.
  probe.window(app, "internal_toggle_maximize");
  expect(
      wait_for([&] { return !has_state(id, "_NET_WM_STATE_MAXIMIZED"); }, std::chrono::seconds(5)),
      "xprop: restored");
  expect(
      wait_for([&] { return probe.window(app, "is_maximized") == false; }, std::chrono::seconds(5)),
      "is_maximized follows the restore");
  expect(wait_for([&] { return probe.window(app, "inner_size") == size(900, 600); },
                  std::chrono::seconds(5)),
         "the restored size");

  // Full screen is not the page's to set; the user (here GTK) does it.
  on_main(app, [&] { gtk_window_fullscreen(gtk.window_handle("main")); });
  expect(
      wait_for([&] { return has_state(id, "_NET_WM_STATE_FULLSCREEN"); }, std::chrono::seconds(5)),
      "xprop: full screen");
  expect(
      wait_for([&] { return probe.window(app, "is_fullscreen") == true; }, std::chrono::seconds(5)),
      "is_fullscreen follows");
  // A full-screen window has no frame, so its inner size should equal the root size, and
  // check_geometry then expects zero extents.
  expect(wait_for([&] { return probe.window(app, "inner_size") == size(sw, sh); },
                  std::chrono::seconds(5)),
         "full screen fills the screen");
  check_geometry(app, probe, id, "full screen");
  on_main(app, [&] { gtk_window_unfullscreen(gtk.window_handle("main")); });
  expect(wait_for([&] { return probe.window(app, "is_fullscreen") == false; },
                  std::chrono::seconds(5)),
         "is_fullscreen after leaving it");

  // The colour scheme without a portal: GTK's preference.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Without a portal on the bus, the theme must come from GTK's settings alone. A portal already
  // present would make these checks meaningless.
  expect(bus != nullptr && !portal_owned(bus), "no desktop portal on the test bus");
  set_gtk_theme(app, true, "Adwaita");
  expect(probe.window(app, "theme") == "dark", "prefer-dark-theme: dark");
  set_gtk_theme(app, false, "Adwaita");
  expect(probe.window(app, "theme") == "light", "Adwaita: light");
  // With prefer-dark off, a theme named "Adwaita-dark" is still expected to read as dark, so the
  // theme name counts on its own.
  set_gtk_theme(app, false, "Adwaita-dark");
  expect(probe.window(app, "theme") == "dark", "Adwaita-dark: dark");
  set_gtk_theme(app, false, "Adwaita");

  // With a portal its preference wins; without one (0) GTK's counts.
  FakePortal portal;
  // Portal scheme values used here: 1 gives dark, 2 gives light, and 0 leaves the answer to GTK's
  // preference.
  on_main(app, [&] { start_portal(portal); });
  expect(wait_for([&] { return portal_owned(bus); }, std::chrono::seconds(5)), "portal on the bus");
  portal.scheme = 1;
  expect(probe.window(app, "theme") == "dark", "portal prefers dark over GTK's light");
  set_gtk_theme(app, true, "Adwaita");
  portal.scheme = 2;
  expect(probe.window(app, "theme") == "light", "portal prefers light over GTK's dark");
  portal.scheme = 0;
  expect(probe.window(app, "theme") == "dark", "portal without a preference: GTK's dark");
  // With ReadOne refused, the backend has to fall back to Read, and the value set next must still
  // reach the theme answer.
  portal.read_one = false;
  portal.scheme = 2;
  expect(probe.window(app, "theme") == "light", "an older portal's Read");
  set_gtk_theme(app, false, "Adwaita");
  if (bus != nullptr) g_object_unref(bus);

  // The inspector opens and closes.
  auto inspector_open = [&] {
    return on_main(app, [&] {
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(gtk.webview_handle("main"));
      return webkit_web_inspector_get_web_view(inspector) != nullptr;
    });
  };
  const auto toggled =
      probe.ask(app, {{"plugin:webview|internal_toggle_devtools", {{"label", "main"}}}});
  expect(!toggled.empty() && toggled[0]["ok"] == true, "toggle devtools answers");
  expect(wait_for(inspector_open, std::chrono::seconds(10)), "the inspector opened");
  probe.ask(app, {{"plugin:webview|internal_toggle_devtools", {{"label", "main"}}}});
  expect(wait_for([&] { return !inspector_open(); }, std::chrono::seconds(10)),
         "the inspector closed");

  // An unknown label and an unsupported command must be rejected with these exact messages, which
  // the page receives as error values.
  const auto refused = probe.ask(app, {{"plugin:window|title", {{"label", "other"}}},
                                       {"plugin:window|activity_name", {{"label", "main"}}}});
  expect(refused.size() == 2 && refused[0]["value"] == "window not found: other" &&
             refused[1]["value"] == "activity_name is not supported on this platform",
         "errors: " + Json(refused).dump());
}

// In the child process, _exit(127) runs if execlp fails, and it skips the parent's atexit handlers
// and stdio buffers. The parent only gets the pid and has to check separately that the manager
// came up.
pid_t start_window_manager() {
  pid_t pid = fork();
  if (pid == 0) {
    execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// EWMH window managers set _NET_SUPPORTING_WM_CHECK on the root window, and xprop prints "window
// id" once it is set.
bool window_manager_running() {
  return run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
}

}  // namespace

int main() {
  const pid_t wm = start_window_manager();
  if (!wait_for(window_manager_running, std::chrono::seconds(10))) {
    std::printf("FAIL the window manager did not start\n");
    return 1;
  }

  // The backend moves into the Builder, but the raw reference stays usable, so the checks can
  // reach native handles and stop the loop.
  auto owned = std::make_unique<GtkBackend>();
  GtkBackend& gtk = *owned;
  Probe probe;
  std::optional<App> app;
  std::thread checker;

  Builder builder(std::move(owned));
  builder.shell_name("tavro");
  builder.invoke_handler([&](App&, InvokeRequest& r) { return probe.handle(r); });
  // setup starts the checks on their own thread, so the main loop stays free to serve the page and
  // the on_main posts. Once the checks are done, that thread stops the backend.
  builder.setup([&](App& a) -> Result<void> {
    app.emplace(a);
    checker = std::thread([&] {
      checks(*app, gtk, probe);
      gtk.stop();
    });
    return {};
  });

  ShellConfig config;
  config.app = {"Window probe", "1.0.0", "org.example.windowprobe", ""};
  config.main_window.label = "main";
  config.main_window.title = kTitle;
  config.main_window.width = 900;
  config.main_window.height = 600;
  config.main_window.min_width = 400;
  config.main_window.min_height = 300;
  // Every asset path serves the same probe page.
  config.assets = [](std::string_view) {
    AssetResponse r;
    r.content_type = "text/html";
    r.body = std::make_shared<const std::string>(kPage);
    return r;
  };
  // This refuses every window other than "main" and every origin other than the app's own. The
  // accepted case gets one default Grant.
  config.access.authorize = [](std::string_view, std::string_view window, std::string_view,
                               const Origin& origin) -> Result<std::vector<Grant>> {
    if (window != "main" || !origin.own()) return tavro::support::make_error("refused");
    return std::vector<Grant>{Grant{}};
  };

  auto ran = builder.run(std::move(config));
  // The checker is joined after run returns, so that thread is not left running while main
  // finishes.
  if (checker.joinable()) checker.join();
  expect(ran.ok(), "the shell ran");
  // The window manager is stopped and reaped only after the shell has finished, so the window
  // stays managed throughout the checks.
  kill(wm, SIGTERM);
  waitpid(wm, nullptr, 0);
  std::printf("%d failure(s)\n", failures);
  return failures == 0 ? 0 : 1;
}
