// The menu and tray services on the GTK backend in a real session: a page makes a
// tray icon, a menu bar and a popup. The tray is read back over the session bus and
// clicked there; the menu bar and the popup are clicked with the pointer (xdotool
// over XTEST); each click must reach the page as its menu event, while the
// application's own tray keeps its menu and actions. A screenshot of the window
// with the popup open is kept. Exit code 0 when every check passed.
//
//   gtk_menu_harness <screenshot.png>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/backends/gtk/gtk_backend.hpp"
#include "shell/builder.hpp"

using namespace tavro::shell;
namespace support = tavro::support;
using Clock = std::chrono::steady_clock;

namespace {

int failures = 0;
// The flush matters here because main ends with std::_Exit, which does not flush stdio buffers.
void expect(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// Reads a fixture from the compile-time directory TAVRO_MENU_FIXTURE_DIR. A missing file gives an
// empty string without any error.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(TAVRO_MENU_FIXTURE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What the page and the application's tray reported.
struct Reports {
  // One mutex guards all fields. page holds page reports in arrival order; app_clicks holds ids
  // from the application tray's callback; popup_gate parks the page's wait_popup responder until
  // checks releases it.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> page;
  std::vector<std::string> app_clicks;
  std::optional<Responder> popup_gate;

  void add(Json value) {
    {
      std::lock_guard lock(mutex);
      page.push_back(std::move(value));
    }
    changed.notify_all();
  }
  // The first report of that kind (and id), waiting for it.
  std::optional<Json> wait(const std::string& kind, const std::string& id = {}, int ms = 10000) {
    // Each wakeup rescans the whole list, and an empty id matches any id. With several matches,
    // found ends up holding the last one. On timeout the result is nullopt; for example,
    // wait("error", {}, 10) looks only at reports already in after 10 ms.
    std::unique_lock lock(mutex);
    std::optional<Json> found;
    changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (const Json& r : page)
        if (r.value("kind", "") == kind && (id.empty() || r.value("id", "") == id)) found = r;
      return found.has_value();
    });
    return found;
  }
};

// A synchronous call with a 5000 ms timeout. An error counts as a failed check and yields null;
// otherwise the caller owns the reply and must unref it.
GVariant* call(GDBusConnection* bus, const std::string& dest, const std::string& path,
               const char* iface, const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* out =
      g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, args, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (error != nullptr) {
    expect(false, std::string("D-Bus ") + method + " on " + path + ": " + error->message);
    g_error_free(error);
  }
  return out;
}

// One dbusmenu layout node. state stays -1 when the node has no toggle-state property.
struct Entry {
  int id = 0;
  std::string label;
  std::string toggle;
  int state = -1;
  std::string children_display;
  std::vector<Entry> children;
};

// Unpacks an (i a{sv} av) node, recursing into children that are each a variant boxing another
// node. The borrowed "&s" strings are copied into the Entry before props is released.
Entry read_entry(GVariant* node) {
  Entry e;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &e.id, &props, &children);
  const gchar* text = nullptr;
  if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
  if (g_variant_lookup(props, "toggle-type", "&s", &text)) e.toggle = text;
  if (g_variant_lookup(props, "children-display", "&s", &text)) e.children_display = text;
  gint32 state = -1;
  if (g_variant_lookup(props, "toggle-state", "i", &state)) e.state = state;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    e.children.push_back(read_entry(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return e;
}

// Asks for the whole tree: parent 0, depth -1, and an empty property list, meaning all properties.
// The reply's second member is the root node.
std::optional<Entry> layout(GDBusConnection* bus, const std::string& name,
                            const std::string& path) {
  GVariant* reply = call(bus, name, path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (reply == nullptr) return std::nullopt;
  GVariant* root = g_variant_get_child_value(reply, 1);
  Entry out = read_entry(root);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

// Sends a "clicked" event for the item id, with int32 0 as data and timestamp 0.
void dbus_click(GDBusConnection* bus, const std::string& name, const std::string& path, int id) {
  GVariant* r = call(bus, name, path, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (r != nullptr) g_variant_unref(r);
}

// Joins the direct children's labels in brackets, e.g. "[Open deck][Marked][More]", the form the
// checks compare against.
std::string labels(const Entry& e) {
  std::string out;
  for (const auto& c : e.children) out += "[" + c.label + "]";
  return out;
}

// A stand-in tray host: owns the watcher name and answers registrations.
void own_watcher(GDBusConnection* bus) {
  static const char* xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface></node>)";
  // Every call to the interface answers with an empty reply, so any item's registration succeeds.
  // The object is registered before the name is requested.
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         GDBusMethodInvocation* invocation,
         gpointer) { g_dbus_method_invocation_return_value(invocation, nullptr); },
      nullptr,
      nullptr,
      {nullptr}};
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
  // The node info can be released once the interface is registered.
  g_dbus_node_info_unref(info);
  g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                               nullptr, nullptr, nullptr, nullptr);
}

// Runs fn on the shell's main loop and waits for its answer.
template <class T>
T on_main(gtk::GtkBackend& backend, std::function<T()> fn) {
  // Blocks the calling thread until fn has run on the loop. It must not be called from the loop
  // thread, which would then wait on itself. done and fn outlive the posted task because get waits
  // for it.
  std::promise<T> done;
  backend.post([&] { done.set_value(fn()); });
  return done.get_future().get();
}

// The menu item whose label reads `label`, anywhere below the widget.
GtkWidget* find_item(GtkWidget* widget, const std::string& label) {
  // A label with exactly that text leads to its enclosing menu item. A label outside any menu item
  // falls through and yields null, since labels are not containers.
  if (GTK_IS_LABEL(widget) && label == gtk_label_get_text(GTK_LABEL(widget))) {
    if (GtkWidget* item = gtk_widget_get_ancestor(widget, GTK_TYPE_MENU_ITEM)) return item;
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next)
    found = find_item(GTK_WIDGET(l->data), label);
  g_list_free(children);
  return found;
}

// Screen centre of a mapped widget; (-1, -1) when it is not shown.
std::pair<int, int> screen_centre(GtkWidget* widget) {
  // Adds the widget's GdkWindow origin to its allocation. For example, origin (100, 200) and an
  // allocation at (10, 5), 40 by 20, give (130, 215).
  if (widget == nullptr || !gtk_widget_get_mapped(widget)) return {-1, -1};
  GdkWindow* window = gtk_widget_get_window(widget);
  int ox = 0, oy = 0;
  gdk_window_get_origin(window, &ox, &oy);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  return {ox + a.x + a.width / 2, oy + a.y + a.height / 2};
}

// A menu item with that text in any shown top-level (menus open in their own).
std::pair<int, int> item_on_screen(const std::string& text) {
  // Toplevels other than the main window are searched too, because an open menu sits in its own
  // toplevel. Unmapped ones are skipped.
  GList* tops = gtk_window_list_toplevels();
  std::pair<int, int> at{-1, -1};
  for (GList* l = tops; l != nullptr && at.first < 0; l = l->next) {
    GtkWidget* top = GTK_WIDGET(l->data);
    if (!gtk_widget_get_mapped(top)) continue;
    at = screen_centre(find_item(top, text));
  }
  g_list_free(tops);
  return at;
}

void pointer_click(std::pair<int, int> at) {
  // Moves the pointer, waits 0.2 s, then presses button 1. A failure is only printed; the
  // page-report check that follows records it.
  const std::string command = "xdotool mousemove " + std::to_string(at.first) + " " +
                              std::to_string(at.second) + " sleep 0.2 click 1";
  if (std::system(command.c_str()) != 0) std::printf("  %s failed\n", command.c_str());
}

// Polls every 100 ms for up to 10 s. Each look runs on the main loop through on_main, because the
// widgets are read there.
std::pair<int, int> wait_item(gtk::GtkBackend& backend, const std::string& text) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    auto at = on_main<std::pair<int, int>>(backend, [&] { return item_on_screen(text); });
    if (at.first >= 0) return at;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {-1, -1};
}

// Runs on the detached checker thread, in order: the page's ready report, both trays over D-Bus,
// the menu bar, the popup, then the application's clicks and any page error. It returns early when
// the page never reports ready.
void checks(gtk::GtkBackend& backend, Reports& reports, GDBusConnection* bus,
            const std::string& screenshot) {
  auto ready = reports.wait("ready");
  expect(ready.has_value(), "the page made its tray and menu bar");
  if (!ready) return;
  expect(ready->value("trayId", "") == "page-tray", "the tray has the page's id");
  expect(ready->value("refused", "").find("belongs to the application") != std::string::npos,
         "main-tray refuses the page's changes: " + ready->value("refused", ""));

  // The application's tray is the first item of the process, the page's the second.
  const std::string pid = std::to_string(getpid());
  // A process's tray items are named with its pid and a count. The application's tray is created
  // in setup.
  const std::string main_name = "org.kde.StatusNotifierItem-" + pid + "-1";
  const std::string page_name = "org.kde.StatusNotifierItem-" + pid + "-2";
  // The page's tray, being the second item, uses object paths with the suffix 2.
  auto page_menu = layout(bus, page_name, "/MenuBar2");
  if (page_menu) {
    expect(labels(*page_menu) == "[Open deck][Marked][More]",
           "page tray menu: " + labels(*page_menu));
    // Children are indexed only when there are exactly three, so a wrong menu is reported by the
    // label check without reading out of range.
    if (page_menu->children.size() == 3) {
      const Entry& mark = page_menu->children[1];
      expect(mark.toggle == "checkmark" && mark.state == 1, "the check item is checked");
      const Entry& more = page_menu->children[2];
      expect(more.children_display == "submenu" && labels(more) == "[Deep item]",
             "the submenu carries its item: " + labels(more));
      // Clicks "Open deck" and the submenu's "Deep item"; the page must report menu events with
      // ids "open" and "deep".
      dbus_click(bus, page_name, "/MenuBar2", page_menu->children[0].id);
      if (!more.children.empty()) dbus_click(bus, page_name, "/MenuBar2", more.children[0].id);
    }
  }
  expect(reports.wait("menu", "open").has_value(), "a tray item click reaches the page");
  expect(reports.wait("menu", "deep").has_value(), "a submenu item click reaches the page");
  // ToolTip is (s a(iiay) s s). Null pointers skip the members that are not checked, and the third
  // member is the text compared.
  GVariant* tip = call(bus, page_name, "/StatusNotifierItem2", "org.freedesktop.DBus.Properties",
                       "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
  if (tip != nullptr) {
    GVariant* inner = nullptr;
    g_variant_get(tip, "(v)", &inner);
    const gchar* text = nullptr;
    g_variant_get(inner, "(&s@a(iiay)&s&s)", nullptr, nullptr, &text, nullptr);
    expect(text && std::string(text) == "Page tray", "page tray tooltip over D-Bus");
    g_variant_unref(inner);
    g_variant_unref(tip);
  }

  auto app_menu = layout(bus, main_name, "/MenuBar");
  if (app_menu) {
    expect(labels(*app_menu) == "[Status: on][Show]",
           "main-tray keeps its menu: " + labels(*app_menu));
    // Clicking "Show" should reach only the application's callback, which checks reads back near
    // its end.
    if (app_menu->children.size() == 2)
      dbus_click(bus, main_name, "/MenuBar", app_menu->children[1].id);
  }

  // The menu bar in the window, opened and chosen with the pointer.
  auto game = wait_item(backend, "Game");
  expect(game.first >= 0, "the window shows its menu bar");
  if (game.first >= 0) {
    pointer_click(game);
    auto item = wait_item(backend, "Bar item");
    expect(item.first >= 0, "the menu bar's submenu opens");
    if (item.first >= 0) pointer_click(item);
  }
  expect(reports.wait("menu", "bar-item").has_value(), "a menu bar click reaches the page");

  // The popup, at the page's position.
  {
    // The gate is read under the lock the invoke handler takes to store it. Resolving it answers
    // the page's wait_popup call, so the popup opens only after the menu bar checks.
    std::lock_guard lock(reports.mutex);
    if (reports.popup_gate) reports.popup_gate->resolve(nullptr);
  }
  expect(reports.wait("popped").has_value(), "the page opened a popup");
  auto popup = wait_item(backend, "Popup item");
  expect(popup.first >= 0, "the popup is shown");
  if (popup.first >= 0) {
    // Captures the root window while the popup is open, before the click closes it. The path is
    // single-quoted for the shell.
    const std::string command = "import -window root '" + screenshot + "' 2>/dev/null";
    expect(std::system(command.c_str()) == 0, "screenshot saved to " + screenshot);
    pointer_click(popup);
  }
  expect(reports.wait("menu", "popup-item").has_value(), "a popup click reaches the page");

  on_main<int>(backend, [&] {
    std::lock_guard lock(reports.mutex);
    // Exactly one "show" means no click on the page's tray or menus reached the application's tray
    // callback.
    expect(reports.app_clicks == std::vector<std::string>{"show"},
           "main-tray's click reached the application alone");
    return 0;
  });
  auto errors = reports.wait("error", {}, 10);
  expect(!errors, "the page met no error" + (errors ? ": " + errors->dump() : std::string()));
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument, the screenshot goes to menus.png in the working directory.
  const std::string screenshot = argc >= 2 ? argv[1] : "menus.png";
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 2;
  }
  // The watcher is owned before the backend makes any tray, so registrations find a host.
  own_watcher(bus);

  // The Builder takes ownership. The reference stays valid for post and stop because the process
  // ends with _Exit before the Builder is destroyed.
  auto owned = std::make_unique<gtk::GtkBackend>();
  gtk::GtkBackend& backend = *owned;
  Reports reports;
  const std::string page = read_fixture("index.html");
  const std::string script = read_fixture("menus.js");

  Builder builder(std::move(owned));
  // "report" stores the page's object and resolves at once. "wait_popup" parks its responder
  // without answering. Returning false for any other command leaves it unhandled.
  builder.invoke_handler([&](App&, InvokeRequest& request) {
    if (request.command == "report") {
      reports.add(*request.object());
      request.responder.resolve(nullptr);
      return true;
    }
    if (request.command == "wait_popup") {
      std::lock_guard lock(reports.mutex);
      reports.popup_gate.emplace(std::move(request.responder));
      return true;
    }
    return false;
  });
  builder.setup([&](App& app) -> Result<void> {
    auto status = app.create_menu_item("status", "Status: on", false);
    auto show = app.create_menu_item("show", "Show", true);
    if (!status || !show) return support::make_error("menu items");
    auto menu = app.create_menu({MenuEntry{*status}, MenuEntry{*show}});
    if (!menu) return support::make_error(menu.error());
    // A 4 by 4 image at four bytes per pixel is 64 bytes.
    Image icon{std::vector<std::uint8_t>(4 * 4 * 4, 120), 4, 4};
    auto tray = app.build_tray(TrayIconSpec{"main-tray", std::move(icon), "App tray",
                                            std::move(*menu), [&](App&, const MenuEvent& e) {
                                              std::lock_guard lock(reports.mutex);
                                              reports.app_clicks.push_back(e.id);
                                            }});
    if (!tray) return support::make_error(tray.error());
    // The checker runs off the loop because it blocks on reports and on on_main. Its final stop
    // makes builder.run return.
    std::thread([&] {
      checks(backend, reports, bus, screenshot);
      backend.stop();
    }).detach();
    return {};
  });

  ShellConfig config;
  config.app = {"Menus", "1.2.3", "org.example.menus", ""};
  config.main_window.title = "Menus";
  config.main_window.width = 640;
  config.main_window.height = 480;
  config.main_window.data_dir = "tavro-menus";
  config.main_window.cache_dir = "tavro-menus";
  // Serves the fixture page at "/" and "/index.html" and the script at "/menus.js"; any other path
  // gets a 404.
  config.assets = [&](std::string_view path) {
    AssetResponse r;
    if (path == "/" || path == "/index.html") {
      r.content_type = "text/html";
      r.body = std::make_shared<const std::string>(page);
    } else if (path == "/menus.js") {
      r.content_type = "text/javascript";
      r.body = std::make_shared<const std::string>(script);
    } else {
      r.status = 404;
      r.content_type = "text/plain";
      r.body = std::make_shared<const std::string>("missing");
    }
    return r;
  };
  // Only the window "main" showing its own origin gets a grant, a single default Grant. Every
  // other request is refused.
  config.access.authorize = [](std::string_view, std::string_view window, std::string_view,
                               const Origin& origin) -> Result<std::vector<Grant>> {
    if (window != "main" || !origin.own()) return support::make_error("refused");
    return std::vector<Grant>{Grant{}};
  };

  // A watchdog: after 90 s it records a failure and stops the backend, so a stuck click or wait
  // cannot hang the run.
  g_timeout_add_seconds(
      90,
      [](gpointer data) -> gboolean {
        expect(false, "finished within 90 s");
        static_cast<gtk::GtkBackend*>(data)->stop();
        return G_SOURCE_REMOVE;
      },
      &backend);
  auto ran = builder.run(std::move(config));
  expect(ran.ok(), "the shell ran");
  // Output is flushed by hand, because std::_Exit skips stdio flushing.
  std::fflush(stdout);
  // The checker thread may still hold references; end without tearing down.
  std::_Exit(failures == 0 ? 0 : 1);
}
