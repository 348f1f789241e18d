// Drives the GTK backend on its own: serves a fixture page through the own
// scheme, answers its bridge messages, builds a tray and reads it back over the
// session bus. Exit code 0 when every check passed. Needs a display and a bus.
//
//   gtk_backend_harness                 the checks
//   gtk_backend_harness throughput MiB  serves MiB of data and prints figures

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pack_core.hpp"
#include "shell/backends/gtk/gtk_backend.hpp"
#include "shell/bridge_script.hpp"

using nlohmann::json;
using tavro::shell::AssetResponse;
using tavro::shell::MessageReply;
using tavro::shell::PageMessage;
using tavro::shell::gtk::GtkBackend;

namespace {

// The key built into the bridge scripts. A message whose key differs is discarded without an
// answer, and the report checks that no value captured by page script contains it.
constexpr const char* kKey = "k3y-5f0d2c9a81e4b7";

// TAVRO_FIXTURE_DIR comes from the build; a missing fixture reads as an empty string.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(TAVRO_FIXTURE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int failures = 0;
void expect(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// The envelope the shell's bridge reads.
std::string ok(const std::string& value_json) {
  // value_json is spliced in as is, so it must already be valid JSON.
  return R"({"ok":true,"value":)" + value_json + "}";
}

// Shared by the watcher callback, the tray menu handler and check_tray. bus_name is set once the
// tray exists, clicks collects "tray/item" for each delivered menu click, and registered records
// whether the item registered under bus_name.
struct TrayProbe {
  GDBusConnection* bus = nullptr;
  std::string bus_name;
  std::vector<std::string> clicks;
  bool registered = false;
};

GVariant* call(GDBusConnection* bus, const std::string& dest, const char* path, const char* iface,
               const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* out = g_dbus_connection_call_sync(bus, dest.c_str(), path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // Every failed call counts as a failed check.
  if (error != nullptr) {
    expect(false, std::string("D-Bus ") + method + ": " + error->message);
    g_error_free(error);
  }
  return out;
}

// Reads the menu back as a host would and clicks an enabled and a disabled entry.
void check_tray(TrayProbe& probe) {
  GVariant* layout =
      call(probe.bus, probe.bus_name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (layout == nullptr) return;
  guint revision = 0;
  GVariant* root = nullptr;
  // The layout is (revision, root), and the root's children are boxed variants of (id, properties,
  // children).
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::string> labels;
  std::vector<int> ids;
  std::vector<bool> enabled;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, nullptr);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    // enabled starts as TRUE, so an entry without that property counts as enabled. A missing label
    // becomes an empty text, and a separator is recorded as "---".
    gboolean on = TRUE;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    g_variant_lookup(props, "enabled", "b", &on);
    labels.push_back(type && std::string(type) == "separator" ? "---" : (label ? label : ""));
    ids.push_back(id);
    enabled.push_back(on);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  // On the wire an underscore is doubled, which hosts show as one.
  const std::vector<std::string> want = {"State", "---", "Do it", "snake__case text"};
  std::string got;
  for (const auto& l : labels) got += "[" + l + "]";
  expect(labels == want, "tray menu texts in order, underscores escaped: " + got);
  // Index 1 is the separator, so its flag is not checked. Entry 3 must be enabled after
  // set_menu_item_enabled.
  expect(enabled.size() == 4 && !enabled[0] && enabled[2] && enabled[3], "tray enabled flags");

  GVariant* tip =
      call(probe.bus, probe.bus_name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
           "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
  if (tip != nullptr) {
    GVariant* inner = nullptr;
    g_variant_get(tip, "(v)", &inner);
    const gchar* title = nullptr;
    g_variant_get(inner, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    expect(title && std::string(title) == "Tip after update", "tooltip over D-Bus");
    g_variant_unref(inner);
    g_variant_unref(tip);
  }
  // IconPixmap is an array of (width, height, bytes).
  GVariant* pixmap =
      call(probe.bus, probe.bus_name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
           "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"));
  if (pixmap != nullptr) {
    GVariant* inner = nullptr;
    g_variant_get(pixmap, "(v)", &inner);
    bool ok = g_variant_n_children(inner) == 1;
    if (ok) {
      gint32 w = 0, h = 0;
      GVariant* bytes = nullptr;
      g_variant_get_child(inner, 0, "(ii@ay)", &w, &h, &bytes);
      gsize n = 0;
      const auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
      // First pixel is RGBA (10, 20, 30, 200): ARGB in network order.
      ok = w == 2 && h == 1 && n == 8 && data[0] == 200 && data[1] == 10 && data[2] == 20 &&
           data[3] == 30;
      g_variant_unref(bytes);
    }
    expect(ok, "icon pixmap is ARGB32 in network byte order");
    g_variant_unref(inner);
    g_variant_unref(pixmap);
  }

  // Clicks entry 0, which is disabled, and entry 2. Only the second should reach the tray menu
  // handler, which the check posted later verifies.
  for (std::size_t i : {std::size_t{0}, std::size_t{2}}) {
    if (i >= ids.size()) break;
    GVariant* r = call(probe.bus, probe.bus_name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", ids[i], "clicked", g_variant_new_int32(0), 0u));
    if (r != nullptr) g_variant_unref(r);
  }
}

// Answers every method with an empty reply. A registration sets registered only when it names the
// item's bus name.
void on_watcher_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                     gpointer data) {
  auto* probe = static_cast<TrayProbe*>(data);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    probe->registered = service && probe->bus_name == service;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// A minimal tray host, so the item's registration can be seen.
void own_watcher(TrayProbe& probe) {
  static const char* xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface></node>)";
  // The interface is exported on /StatusNotifierWatcher and the well-known watcher name is owned
  // on the same connection, so the backend's tray registers here. probe is the user data and must
  // outlive the connection.
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_watcher_call, nullptr, nullptr, {nullptr}};
  g_dbus_connection_register_object(probe.bus, "/StatusNotifierWatcher", info->interfaces[0],
                                    &vtable, &probe, nullptr, nullptr);
  g_dbus_node_info_unref(info);
  g_bus_own_name_on_connection(probe.bus, "org.kde.StatusNotifierWatcher",
                               G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // argv[3] sets the number of rounds, which defaults to 5; the size defaults to 10 MiB.
  const bool throughput = argc >= 2 && std::string(argv[1]) == "throughput";
  const std::size_t mib = argc >= 3 ? std::stoul(argv[2]) : 10;
  const int rounds = argc >= 4 ? std::stoi(argv[3]) : 5;

  GtkBackend backend;
  const std::string page = read_fixture("index.html");
  const std::string script = read_fixture("app.js");
  const std::string frame_page = read_fixture("frame.html");
  const std::string frame_script = read_fixture("frame.js");
  // A pattern that shows a lost, repeated or reordered piece of the body.
  auto big = std::make_shared<std::string>(mib * 1024 * 1024, '\0');
  // Byte i is i mod 251. Since 251 is prime, a block of any power-of-two length that is moved,
  // lost or repeated no longer lines up with the pattern.
  for (std::size_t i = 0; i < big->size(); ++i) (*big)[i] = static_cast<char>(i % 251);
  // Both HTML fixtures are served under this policy, which allows scripts from the page's own
  // origin only.
  const std::string csp = "default-src 'self'; script-src 'self'";
  // Served still compressed, decoded as the engine reads; the damaged copy ends
  // before its stream does.
  std::string lines;
  for (int i = 0; i < 200000; ++i) lines += "line " + std::to_string(i) + "\n";
  // compression_for picks the settings for this path and size. The result is sent through the
  // brotli field, still compressed.
  const std::vector<std::uint8_t> streamed = tavro::manifest::pack::compress_bytes(
      lines, tavro::manifest::pack::compression_for("/streamed.txt", lines.size()));
  // Dropping the last 32 bytes leaves a stream that stops before its end.
  const std::vector<std::uint8_t> damaged(streamed.begin(), streamed.end() - 32);

  // Paths not listed below get a 404 with an X-Fixture header and the body "missing".
  backend.set_asset_handler([&](std::string_view path) {
    AssetResponse r;
    if (path == "/" || path == "/index.html") {
      r.content_type = "text/html";
      r.headers = {{"Content-Security-Policy", csp}};
      r.body = std::make_shared<const std::string>(page);
    } else if (path == "/app.js") {
      r.content_type = "text/javascript";
      r.body = std::make_shared<const std::string>(script);
    } else if (path == "/frame.html") {
      r.content_type = "text/html";
      r.headers = {{"Content-Security-Policy", csp}};
      r.body = std::make_shared<const std::string>(frame_page);
    } else if (path == "/frame.js") {
      r.content_type = "text/javascript";
      r.body = std::make_shared<const std::string>(frame_script);
    } else if (path == "/big.bin") {
      r.content_type = "application/octet-stream";
      // Every response shares the one buffer through its shared_ptr instead of copying the data.
      r.body = big;
    } else if (path == "/streamed.txt" || path == "/damaged.txt") {
      r.content_type = "text/plain";
      r.brotli = path == "/streamed.txt" ? std::span(streamed) : std::span(damaged);
    } else if (path == "/with%20space.txt") {
      r.content_type = "text/plain";
      r.body = std::make_shared<const std::string>(path);
    } else {
      r.status = 404;
      r.content_type = "text/plain";
      r.headers = {{"X-Fixture", "yes"}};
      r.body = std::make_shared<const std::string>("missing");
    }
    return r;
  });
  backend.set_bridge(tavro::shell::build_bridge_scripts("__HARNESS__", kKey, {}));

  // reported is set by the page's final report. timing switches the recording of "rt" arrivals on
  // between rt_begin and rt_end. event_handler is the id from the last listen call, used when
  // emitting.
  bool reported = false;
  bool timing = false;
  json frame_stamp;
  std::uint64_t event_handler = 0;
  int counted = 0;
  std::vector<gint64> arrivals;
  bool closed_kept = false;
  backend.set_window_event_handler([&](const std::string& label, tavro::shell::WindowEvent& e) {
    // Refuses the close and hides the window instead, recording that the event came.
    if (e.kind == tavro::shell::WindowEventKind::CloseRequested) {
      *e.prevent_close = true;
      (void)backend.hide_window(label);
      closed_kept = true;
    }
  });

  TrayProbe probe;
  backend.set_tray_menu_handler([&](const std::string& tray, const std::string& item) {
    probe.clicks.push_back(tray + "/" + item);
  });

  // Each message ends in exactly one of three ways: send, discard, or destruction of its reply
  // unsent. The commands below exercise each path.
  backend.set_message_handler([&](PageMessage m, std::unique_ptr<MessageReply> reply) {
    json msg = json::parse(m.body, nullptr, false);
    if (!msg.is_object()) return;  // reply destroyed unsent: the page's promise rejects
    if (msg.value("key", "") != kKey) {
      reply->discard();  // no answer at all
      return;
    }
    const std::string cmd = msg.value("cmd", "");
    const json args = msg.value("args", json::object());
    if (cmd == "rt") {
      // g_get_monotonic_time counts microseconds, so the gaps computed in the report are in
      // microseconds.
      if (timing) arrivals.push_back(g_get_monotonic_time());
      reply->send(ok(R"({"status":"running","uptimeSeconds":120})"));
    } else if (cmd == "rt_begin" || cmd == "rt_end") {
      timing = cmd == "rt_begin";
      if (timing) arrivals.clear();
      reply->send(ok("null"));
    } else if (cmd == "echo") {
      reply->send(ok(args.dump()));
    } else if (cmd == "count") {
      // counted survives between messages, so successive calls return 1, 2, 3 and so on.
      reply->send(ok(std::to_string(++counted)));
    } else if (cmd == "discard") {
      reply->discard();
    } else if (cmd == "frame_hello") {
      // The url and main fields of the message name the document that sent frame_hello.
      frame_stamp = json{{"url", msg.value("url", "")}, {"main", msg.value("main", true)}};
      reply->send(ok("null"));
    } else if (cmd == "plugin:event|listen") {
      event_handler = args.value("handler", 0);
      reply->send(ok(std::to_string(event_handler)));
    } else if (cmd == "echo_thread") {
      // The reply is moved into a detached thread and sent from there, off the main loop.
      std::thread([reply = std::move(reply), text = ok(args.dump())]() mutable {
        reply->send(text);
      }).detach();
    } else if (cmd == "drop") {
      // Destroys the reply unsent, which the page sees as a rejected promise.
      reply.reset();
    } else if (cmd == "bad_json") {
      // The value is a JSON string holding text that is not valid JSON, non-ASCII characters and a
      // quote, so the page can check that it arrives intact.
      reply->send(ok(json("{not json \u00e4 \u2028 \"").dump()));
    } else if (cmd == "emit") {
      // The answer goes first. The event then follows to the page, addressed to the handler id
      // from the listen call.
      reply->send(ok("null"));
      (void)backend.deliver_to_page(
          "main", json{{"event", "fixture"}, {"id", event_handler}, {"payload", args}}.dump());
    } else if (cmd == "report") {
      reply->send(ok("null"));
      reported = true;
      if (throughput) {
        const double bytes = args.value("bytes", 0.0);
        std::vector<double> samples = args.value("samples", std::vector<double>{});
        std::sort(samples.begin(), samples.end());
        std::vector<double> rt;
        // Round-trip figures are the gaps between successive rt arrivals, sorted so the median and
        // 99th percentile can be read by index.
        for (std::size_t i = 1; i < arrivals.size(); ++i)
          rt.push_back(static_cast<double>(arrivals[i] - arrivals[i - 1]));
        std::sort(rt.begin(), rt.end());
        const double median_ms = samples.empty() ? 0 : samples[samples.size() / 2];
        std::printf("asset %.0f bytes: median %.1f ms, %.1f MB/s (%zu rounds)\n", bytes, median_ms,
                    median_ms > 0 ? bytes / 1e6 / (median_ms / 1000) : 0.0, samples.size());
        if (!rt.empty())
          std::printf("round trip (%zu): median %.0f us, p99 %.0f us\n", rt.size(),
                      rt[rt.size() / 2], rt[rt.size() * 99 / 100]);
        std::printf("1000 in flight: all answered in %.0f ms\n", args.value("in_flight_ms", 0.0));
        backend.stop();
        return;
      }
      // Each result the page reports becomes one check, labelled with its name and detail.
      for (const json& r : args["results"])
        expect(r.value("ok", false),
               r.value("name", std::string("?")) + " " + r.value("detail", std::string()));
      bool leaked = false;
      for (const json& c : args["captured"])
        if (c.is_string() && c.get<std::string>().find(kKey) != std::string::npos) leaked = true;
      expect(!leaked, "page script could not capture the key");
      // page_url is the top-level URL, while the url inside the message names the sending
      // document.
      expect(m.page_url == "tavro://localhost/index.html" || m.page_url == "tavro://localhost/",
             "message carries the top-level page URL: " + m.page_url);
      expect(m.window_label == "main", "message carries the window label");
      expect(msg.value("url", "") == "tavro://localhost/index.html" && msg.value("main", false),
             "the isolated half names the top document: " + msg.value("url", ""));
      expect(frame_stamp.value("main", true) == false &&
                 frame_stamp.value("url", "") == "tavro://localhost/frame.html",
             "a frame's call names the frame: " + frame_stamp.dump());

      // Close request: kept and hidden by the handler.
      gtk_window_close(GTK_WINDOW(gtk_window_list_toplevels()->data));
      // The check runs from the loop after gtk_window_close has returned.
      backend.post([&] {
        expect(closed_kept && backend.has_window("main"), "close request can be prevented");
        // The menu is served from this loop, so it is read from another thread.
        std::thread([&] {
          check_tray(probe);
          // Clicks arrive back on the loop. After 500 ms the recorded clicks and the registration
          // are checked and the backend is stopped.
          backend.post([&] {
            // The pair is heap-allocated because the timeout fires after this lambda has returned,
            // and it is deleted there.
            g_timeout_add(
                500,
                [](gpointer data) -> gboolean {
                  auto* pair = static_cast<std::pair<TrayProbe*, GtkBackend*>*>(data);
                  const std::vector<std::string> want = {"fixture-tray/go"};
                  expect(pair->first->clicks == want, "only the enabled item's click arrives");
                  expect(pair->first->registered, "item registered with the watcher");
                  pair->second->stop();
                  delete pair;
                  return G_SOURCE_REMOVE;
                },
                new std::pair<TrayProbe*, GtkBackend*>(&probe, &backend));
          });
        }).detach();
      });
    } else {
      // Any other command is acknowledged with null.
      reply->send(ok("null"));
    }
  });

  // All handlers are installed before GTK starts. Without a display the harness exits with 2.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  GError* error = nullptr;
  probe.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (probe.bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 2;
  }
  // The watcher is needed only for the tray checks, which throughput mode skips.
  if (!throughput) own_watcher(probe);

  // Watchdog: if the run has not been stopped within 60 seconds, it counts as a failure and is
  // stopped.
  g_timeout_add_seconds(
      60,
      [](gpointer data) -> gboolean {
        expect(false, "finished within 60 s");
        static_cast<GtkBackend*>(data)->stop();
        return G_SOURCE_REMOVE;
      },
      &backend);
  // The function passed to run creates the window and the tray once the backend is running.
  auto result = backend.run([&] {
    tavro::shell::WindowSpec spec;
    spec.label = "main";
    spec.title = "Fixture";
    spec.url = throughput
                   ? "tavro://localhost/index.html?mode=throughput&rounds=" + std::to_string(rounds)
                   : "tavro://localhost/index.html";
    spec.width = 640;
    spec.height = 480;
    spec.min_width = 320;
    spec.min_height = 240;
    spec.data_dir = "tavro-fixture";
    spec.cache_dir = "tavro-fixture";
    if (auto r = backend.create_window(spec); !r) {
      expect(false, "create_window: " + r.error());
      backend.stop();
      return;
    }
    // Throughput mode needs neither the tray nor its checks.
    if (throughput) return;
    // Two RGBA pixels. They are static, so the data stays valid after this function returns,
    // whatever the tray keeps of it.
    static const std::uint8_t pixels[] = {10, 20, 30, 200, 1, 2, 3, 4};
    tavro::shell::TraySpec tray;
    tray.id = "fixture-tray";
    tray.icon = {pixels, 2, 1};
    tray.tooltip = "Tip";
    auto entry = [](const char* id, const char* text, bool enabled, bool separator) {
      tavro::shell::TrayMenuEntry e;
      e.id = id;
      e.text = text;
      e.enabled = enabled;
      e.separator = separator;
      return e;
    };
    // Entries in order: a disabled state line, a separator, an enabled action, and a text with an
    // underscore, which check_tray expects doubled on the wire.
    tray.menu = {entry("state", "State", false, false), entry("", "", true, true),
                 entry("go", "Do it", true, false), entry("snake", "snake_case text", true, false)};
    if (auto r = backend.create_tray(tray); !r) expect(false, "create_tray: " + r.error());
    // The name the backend's tray item is expected to own, built from this process's pid and
    // instance 1.
    probe.bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    // An unknown tray or item id must give an error result. The tooltip set here is the one
    // check_tray reads back.
    expect(!backend.set_tray_tooltip("nope", "x"), "unknown tray is an error");
    expect(!!backend.set_tray_tooltip("fixture-tray", "Tip after update"), "tooltip set");
    expect(!backend.set_menu_item_text("nope", "x"), "unknown item is an error");
    expect(!!backend.set_menu_item_enabled("snake", true), "item enabled flag set");
  });
  // run must return a success result after stop. The report check applies only when the page's
  // checks ran.
  expect(!!result, "run returned");
  if (!throughput) expect(reported, "page reported its results");
  g_object_unref(probe.bus);
  return failures == 0 ? 0 : 1;
}
