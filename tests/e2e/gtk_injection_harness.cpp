// Documents the engine makes itself get no bridge: a document shown for an
// address without loading it (as the engine shows its own error page for an
// address that failed) is an about:blank document, which the bridge is not for,
// whatever address it stands for, a granted one or the own origin. The own page
// it replaces had the bridge. Exit code 0 when every check passed. Needs a
// display and a bus.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shell/backends/gtk/gtk_backend.hpp"
#include "shell/bridge_script.hpp"

namespace {

int failures = 0;
void expect(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// The own page first, then documents made for addresses.
const std::vector<std::string> kAddresses = {
    "tavro://localhost/index.html",
    "https://a.vendor.example/x",
    "https://exact.example/p",
    "tavro://localhost/other.html",
};

struct Run {
  tavro::shell::gtk::GtkBackend* backend = nullptr;
  WebKitWebView* view = nullptr;
  std::size_t next = 0;  // documents finished so far
};

void load_next(Run& run);

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::string seen = "error";
  if (value != nullptr) {
    gchar* text = jsc_value_to_string(value);
    seen = text ? text : "";
    g_free(text);
    g_object_unref(value);
  }
  if (error != nullptr) {
    seen += std::string(": ") + error->message;
    g_error_free(error);
  }
  const std::string& address = kAddresses[run.next - 1];
  const std::string want =
      run.next == 1 ? address + " object/undefined" : "about:blank undefined/undefined";
  expect(seen == want, (run.next == 1 ? "the own page has the API, not the handler: "
                                      : "a document made for " + address + " gets no bridge: ") +
                           seen);
  load_next(run);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto& run = *static_cast<Run*>(data);
  ++run.next;
  static const char* kProbe =
      "location.href + ' ' + typeof window.__HARNESS__ + '/' + typeof (window.webkit && "
      "window.webkit.messageHandlers && window.webkit.messageHandlers.tavro)";
  webkit_web_view_evaluate_javascript(view, kProbe, -1, nullptr, nullptr, nullptr, on_answer, &run);
}

void load_next(Run& run) {
  if (run.next == kAddresses.size()) {
    run.backend->stop();
    return;
  }
  webkit_web_view_load_alternate_html(run.view, "<!doctype html><p>made</p>",
                                      kAddresses[run.next].c_str(), nullptr);
}

}  // namespace

int main() {
  tavro::shell::gtk::GtkBackend backend;
  backend.set_asset_handler([](std::string_view) {
    tavro::shell::AssetResponse r;
    r.content_type = "text/html";
    r.body = std::make_shared<const std::string>("<!doctype html><p>own</p>");
    return r;
  });
  tavro::shell::BridgeScripts bridge =
      tavro::shell::build_bridge_scripts("__HARNESS__", tavro::shell::make_invoke_key(), {});
  bridge.remote_patterns = {"https://*.vendor.example/*", "https://exact.example/*"};
  bridge.remote_page = [](std::string_view url) {
    return url.starts_with("https://exact.example/") ||
           (url.starts_with("https://") && url.find(".vendor.example/") != std::string_view::npos);
  };
  backend.set_bridge(std::move(bridge));
  backend.set_message_handler([](tavro::shell::PageMessage, auto reply) { reply->discard(); });

  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  Run run;
  run.backend = &backend;
  g_timeout_add_seconds(
      60,
      [](gpointer data) -> gboolean {
        expect(false, "finished within 60 s");
        static_cast<tavro::shell::gtk::GtkBackend*>(data)->stop();
        return G_SOURCE_REMOVE;
      },
      &backend);
  auto result = backend.run([&] {
    tavro::shell::WindowSpec spec;
    spec.label = "main";
    spec.title = "Injection";
    spec.url = "tavro://localhost/index.html";
    spec.data_dir = "tavro-injection";
    spec.cache_dir = "tavro-injection";
    if (auto r = backend.create_window(spec); !r) {
      expect(false, "create_window: " + r.error());
      backend.stop();
      return;
    }
    run.view = backend.webview_handle("main");
    g_signal_connect(run.view, "load-changed", G_CALLBACK(on_load_changed), &run);
  });
  expect(!!result, "run returned");
  expect(run.next == kAddresses.size(), "every address was tried");
  return failures == 0 ? 0 : 1;
}
