// The floor: the least a GTK 3 + WebKitGTK 4.1 program does to show the same
// web client. One window, one web view, the client's files served as plain
// bytes from memory over an own scheme, and every bridge call answered with
// the same small object. The bench probe times it exactly as it times the
// project. BENCH_FLOOR_WORLDS picks the bridge's scripts: 1 (default) one
// script in the page's world, 2 the least two-world split, "project" the
// program's own two halves, answered in its envelope.
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_probe.hpp"
#include "floor_files.hpp"
#include "floor_project_js.hpp"

namespace {

constexpr const char* kAnswer = R"({"status":"running","uptimeSeconds":120})";

constexpr const char* kInitScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.floor;
  const invoke = (cmd, args = {}) =>
    handler.postMessage(JSON.stringify({ cmd, args })).then((text) => JSON.parse(text));
  const listen = () => Promise.resolve(() => {});
  Object.defineProperty(window, "__TAVRO__", { value: Object.freeze({ invoke, listen }) });
})();)JS";

// The least a bridge does that keeps the handler out of page script's reach:
// the page's API hands each call over a DOM event to a half in a script world
// of its own, which alone reaches the handler and stamps the call with its
// document's address and whether that is the top frame.
constexpr const char* kPageHalf = R"JS((() => {
  const pending = new Map();
  let next = 1;
  window.addEventListener("floor:reply", (event) => {
    const detail = event.detail;
    const end = detail.indexOf("\n");
    const id = detail.slice(0, end);
    const waiting = pending.get(id);
    if (!waiting) return;
    pending.delete(id);
    waiting(detail.slice(end + 1));
  });
  const invoke = (cmd, args = {}) => new Promise((resolve) => {
    const id = String(next++);
    pending.set(id, resolve);
    window.dispatchEvent(new CustomEvent("floor:request",
        { detail: id + "\n" + JSON.stringify({ cmd, args }) }));
  }).then((text) => JSON.parse(text));
  const listen = () => Promise.resolve(() => {});
  Object.defineProperty(window, "__TAVRO__", { value: Object.freeze({ invoke, listen }) });
})();)JS";

constexpr const char* kIsolatedHalf = R"JS((() => {
  const handler = window.webkit.messageHandlers.floor;
  window.addEventListener("floor:request", (event) => {
    const detail = event.detail;
    const end = detail.indexOf("\n");
    const id = detail.slice(0, end);
    const sender = ',"url":' + JSON.stringify(location.href) + ',"main":' + (window.top === window);
    handler.postMessage('{"call":' + detail.slice(end + 1) + sender + "}").then((text) => {
      window.dispatchEvent(new CustomEvent("floor:reply", { detail: id + "\n" + text }));
    });
  });
})();)JS";

constexpr const char* kWorld = "floor-bridge";

struct Floor {
  bench::Probe probe{5.0};
  JSCContext* values = nullptr;
  bool envelope = false;  // answers as the program's bridge reads them
};

const char* content_type(const std::string& path) {
  struct Kind {
    const char* ext;
    const char* type;
  };
  static const Kind kinds[] = {{".html", "text/html"},   {".js", "text/javascript"},
                               {".css", "text/css"},     {".svg", "image/svg+xml"},
                               {".png", "image/png"},    {".webp", "image/webp"},
                               {".ico", "image/x-icon"}, {".wav", "audio/wav"}};
  for (const Kind& k : kinds)
    if (g_str_has_suffix(path.c_str(), k.ext)) return k.type;
  return "application/octet-stream";
}

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  gchar* unescaped = g_uri_unescape_string(path.c_str(), nullptr);
  if (unescaped != nullptr) path = unescaped;
  g_free(unescaped);
  for (const floor_files::File& f : floor_files::files()) {
    if (path != f.path) continue;
    GInputStream* stream =
        g_memory_input_stream_new_from_data(f.data, static_cast<gssize>(f.size), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(f.size),
                                     content_type(path));
    g_object_unref(stream);
    return;
  }
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Made on first use: a JavaScriptCore context made in this process before the
// first page load holds that load up.
void answer(Floor* floor, WebKitScriptMessageReply* reply, const char* text) {
  if (floor->values == nullptr) floor->values = jsc_context_new();
  const std::string wrapped =
      floor->envelope ? std::string(R"({"ok":true,"value":)") + text + "}" : std::string();
  JSCValue* value = jsc_value_new_string(floor->values, floor->envelope ? wrapped.c_str() : text);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* floor = static_cast<Floor*>(data);
  gchar* text = jsc_value_to_string(value);
  const std::string_view body = text != nullptr ? text : "";
  if (!floor->probe.arrival(body)) {
    answer(floor, reply, kAnswer);
  } else {
    webkit_script_message_reply_ref(reply);
    floor->probe.bench(body, [floor, reply](std::string out) {
      answer(floor, reply, out.c_str());
      webkit_script_message_reply_unref(reply);
    });
  }
  g_free(text);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  Floor floor;
  if (const char* idle = std::getenv("BENCH_IDLE_S")) floor.probe = bench::Probe(std::atof(idle));

  WebKitWebContext* context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tavro");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tavro");
  webkit_web_context_register_uri_scheme(context, "tavro", on_scheme, nullptr, nullptr);

  const char* worlds = std::getenv("BENCH_FLOOR_WORLDS");
  const bool project = worlds != nullptr && std::strcmp(worlds, "project") == 0;
  const bool two_worlds = project || (worlds != nullptr && std::strcmp(worlds, "2") == 0);
  floor.envelope = project;
  const char* handler = project ? floor_project_js::kHandler : "floor";
  const char* world = project ? floor_project_js::kWorld : kWorld;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, handler, two_worlds ? world : nullptr);
  const std::string signal = std::string("script-message-with-reply-received::") + handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), &floor);
  if (two_worlds) {
    WebKitUserScript* isolated = webkit_user_script_new_for_world(
        project ? floor_project_js::kIsolated : kIsolatedHalf, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, isolated);
    webkit_user_script_unref(isolated);
  }
  const char* page = project ? floor_project_js::kPage : two_worlds ? kPageHalf : kInitScript;
  WebKitUserScript* script =
      webkit_user_script_new(page, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "tavro://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(content);
  g_object_unref(context);
  if (floor.values != nullptr) g_object_unref(floor.values);
  return 0;
}
