/*
 * Serves as the GTK and WebKitGTK backend: it opens top-level windows that each hold a web view,
 * answers the own scheme's requests from the asset handler through asset streams, and forwards
 * window, menu, tray and page-load events to handlers the caller sets. Impl holds all state: one
 * web context and one user content manager shared by every view, Window records keyed by label,
 * trays keyed by id, and the bridge. ensure_init must succeed before a window is created or the
 * loop runs, and the context is built on the first create_window. Signal handlers receive their
 * Window record as data, and on_destroy unlinks that record and deletes it on a later main-loop
 * turn.
 */
#include "shell/backends/gtk/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include "shell/backends/gtk/asset_stream.hpp"
#include "shell/backends/gtk/gtk_bridge.hpp"
#include "shell/backends/gtk/gtk_menu.hpp"
#include "shell/backends/gtk/gtk_window.hpp"
#include "shell/backends/gtk/status_notifier.hpp"
#include "shell/link_opener.hpp"

namespace tavro::shell::gtk {

namespace {

// An empty dir stays empty, which ensure_context turns into a null directory. An absolute dir is
// returned as it is. A relative one is joined onto base, so "app" with base "/home/u/.local/share"
// gives "/home/u/.local/share/app".
std::string resolve_dir(const std::string& dir, const char* base) {
  if (dir.empty()) return {};
  if (g_path_is_absolute(dir.c_str())) return dir;
  gchar* joined = g_build_filename(base, dir.c_str(), nullptr);
  std::string out = joined;
  g_free(joined);
  return out;
}

// True when /dev/dri has any entry whose name begins with "renderD". A directory that is missing
// or cannot be opened counts as having none.
bool has_render_node() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (dir == nullptr) return false;
  bool found = false;
  while (const gchar* name = g_dir_read_name(dir))
    if (g_str_has_prefix(name, "renderD")) found = true;
  g_dir_close(dir);
  return found;
}

// The byte count is computed in size_t so that the product is not done in the width's narrower
// type. A zero side, or fewer pixels than width*height*4, gives null. g_bytes_new copies the
// pixels, so the pixbuf does not borrow the view. The rows are packed with a stride of width*4,
// and pixels beyond the computed size are ignored.
GdkPixbuf* pixbuf_from_rgba(const RgbaView& image) {
  const std::size_t size = std::size_t{image.width} * image.height * 4;
  if (image.width == 0 || image.height == 0 || image.pixels.size() < size) return nullptr;
  GBytes* bytes = g_bytes_new(image.pixels.data(), size);
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// The icon in the sizes desktop icon themes carry, none larger than the image:
// given one large image, the toolkit scales it for the window manager's small
// icon while the window maps.
GList* icon_sizes(GdkPixbuf* icon) {
  // For a 100x50 icon the largest side is 100, so 16 to 64 are made as 16x8, 24x12, 32x16, 48x24
  // and 64x32, and 128 ends the loop. The aspect ratio is kept, and a side that rounds to 0
  // becomes 1. The list is ascending with the original last, holding an extra reference; the
  // caller frees it with g_list_free_full.
  static constexpr int kSizes[] = {16, 24, 32, 48, 64, 128, 256};
  const int width = gdk_pixbuf_get_width(icon);
  const int height = gdk_pixbuf_get_height(icon);
  const int largest = width > height ? width : height;
  GList* list = nullptr;
  for (int size : kSizes) {
    if (size >= largest) break;
    const int w = width * size / largest, h = height * size / largest;
    if (GdkPixbuf* scaled =
            gdk_pixbuf_scale_simple(icon, w > 0 ? w : 1, h > 0 ? h : 1, GDK_INTERP_BILINEAR))
      list = g_list_append(list, scaled);
  }
  return g_list_append(list, g_object_ref(icon));
}

// The stream is flushed so that each line is out before anything else happens. A null detail
// prints as empty.
void log_error(const char* what, const char* detail) {
  std::fprintf(stderr, "[shell] %s: %s\n", what, detail ? detail : "");
  std::fflush(stderr);
}

// Runs fn on the main loop, always later: callers may hold their own locks.
void invoke_on_main(std::function<void()> fn) {
  // The function moves to the heap and belongs to the idle source: the destroy notify deletes it
  // after its single run (G_SOURCE_REMOVE), or when the source is destroyed without running. The
  // source goes on the default main context, which keeps its own reference. Exceptions are logged
  // here, so none unwinds through GLib's C frames.
  auto* heap = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        try {
          (*f)();
        } catch (const std::exception& e) {
          log_error("posted task failed", e.what());
        } catch (...) {
          log_error("posted task failed", "unknown exception");
        }
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace

// One record per window, owned by Impl::windows under its label. Its address is the data of every
// signal handler that create_window connects, so it must outlive those connections.
struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;  // the menu bar, when there is one, above the web view
  WebKitWebView* view = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accel = nullptr;
  GtkWidget* popup = nullptr;
  // The geometry from the last configure-event. configured stays false until the first one
  // arrives.
  int x = 0, y = 0, width = 0, height = 0;
  bool configured = false;
  // The document load current in the main frame; unique in the process.
  std::uint64_t page_load = 0;
  // Lets the static signal handlers, which get only the record, reach the backend.
  GtkBackend::Impl* owner = nullptr;
};

// Holds the shared web context, the windows, the trays, the bridge and the caller's handlers. It
// is owned by GtkBackend and passed as `this` into every scheme request, hook and tray callback.
struct GtkBackend::Impl {
  bool initialized = false;
  std::thread::id main_thread = std::this_thread::get_id();
  AssetHandler asset_handler;
  WindowEventHandler window_event_handler;
  TrayMenuHandler tray_menu_handler;
  TrayClickHandler tray_click_handler;
  MenuClickHandler menu_click_handler;
  PageLoadHandler page_load_handler;

  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::map<std::string, std::unique_ptr<StatusNotifierTray>, std::less<>> trays;
  // Incremented before each tray is created, so the first tray is given 1.
  int tray_sequence = 0;
  GtkBackend* backend = nullptr;
  // The hooks capture this and read windows and backend only when they are called, not while the
  // bridge is being built.
  GtkBridge bridge{std::string(kOwnOrigin), bridge_hooks()};
  bool in_loop = false;

  // Trays go first. Each window's handlers are disconnected before its widget is destroyed, so
  // on_destroy does not run and extract from the map this loop walks. The content manager and
  // context are unreffed only after every view is gone.
  ~Impl() {
    trays.clear();
    for (auto& [label, w] : windows) {
      g_signal_handlers_disconnect_by_data(w->window, w.get());
      g_signal_handlers_disconnect_by_data(w->view, w.get());
      bridge.unwatch(w->view);
      gtk_widget_destroy(w->window);
    }
    windows.clear();
    if (content != nullptr) g_object_unref(content);
    if (context != nullptr) g_object_unref(context);
  }

  // Calling it again after success does nothing. The environment variable is set with overwrite
  // FALSE before gtk_init_check. If no display opens, initialized stays false, so a later call
  // tries again.
  Result<void> ensure_init() {
    if (initialized) return {};
    // Without a GPU render node (virtual X servers, many VMs) the engine's DMA-BUF
    // renderer shows an empty window; its shared-memory path paints. Set before
    // the engine starts, and never over the user's own choice.
    if (!has_render_node()) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    if (!gtk_init_check(nullptr, nullptr)) return support::make_error("cannot open a display");
    initialized = true;
    return {};
  }

  // Only CloseRequested passes prevent, which the handler may set to keep the window. Only
  // std::exception is caught here.
  void emit_window_event(Window& w, WindowEventKind kind, bool* prevent = nullptr) {
    if (!window_event_handler) return;
    WindowEvent event{kind, prevent};
    try {
      window_event_handler(w.label, event);
    } catch (const std::exception& e) {
      log_error("window event handler failed", e.what());
    }
  }

  // One web context per process: its data manager holds the page's stored data.
  void ensure_context(const WindowSpec& spec) {
    // Only the first window's data_dir and cache_dir take effect; later windows share this
    // context.
    if (context != nullptr) return;
    const std::string data = resolve_dir(spec.data_dir, g_get_user_data_dir());
    const std::string cache = resolve_dir(spec.cache_dir, g_get_user_cache_dir());
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.empty() ? nullptr : data.c_str(), "base-cache-directory",
        cache.empty() ? nullptr : cache.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    const std::string word(kSchemeWord);
    // Requests for the scheme go to on_scheme_request with this as data, which is why ~Impl unrefs
    // the context last.
    webkit_security_manager_register_uri_scheme_as_secure(security, word.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, word.c_str());
    webkit_web_context_register_uri_scheme(context, word.c_str(), on_scheme_request, this, nullptr);

    // One content manager for all views, so the bridge attaches its scripts once.
    content = webkit_user_content_manager_new();
    bridge.attach(content);
  }

  GtkBridge::Hooks bridge_hooks() {
    GtkBridge::Hooks hooks;
    // The engine tells no web view; with one window, it is the sender.
    hooks.sender = [this]() -> std::optional<BridgeSender> {
      // With no window or several, no sender is reported.
      if (windows.size() != 1) return std::nullopt;
      const Window& w = *windows.begin()->second;
      const char* uri = webkit_web_view_get_uri(w.view);
      return BridgeSender{w.label, uri ? uri : "", w.page_load};
    };
    // As the link opener would: only the addresses its rule lets through.
    hooks.open_externally = [this](std::string uri) {
      if (backend == nullptr || !link_address_allowed(uri)) return;
      // The open result arrives later; a failure is logged with the address.
      backend->open_uri(uri, [uri](Result<void> done) {
        if (!done) log_error(("cannot open " + uri).c_str(), done.error().c_str());
      });
    };
    return hooks;
  }

  // Reports a chosen window-menu item for the window.
  MenuChosen chooser(const std::string& label) {
    // The label is copied into the callback. A handler's std::exception is logged and not passed
    // on.
    return [this, label](const std::string& item_id) {
      if (!menu_click_handler) return;
      try {
        menu_click_handler(label, item_id);
      } catch (const std::exception& e) {
        log_error("menu handler failed", e.what());
      }
    };
  }

  Window* find_window(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  Window* window_of_view(WebKitWebView* view) {
    // A linear search by view pointer; null when the view has no record.
    for (auto& [label, w] : windows)
      if (w->view == view) return w.get();
    return nullptr;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    // An unparseable URI, a URI not of the own origin, or an unset asset handler gives a 404 with
    // "not found" as plain text. Otherwise the handler's answer is served. new_asset_stream sets
    // length to -1 for a Brotli body and to the byte count otherwise. Answer headers are appended
    // after Content-Type, so a duplicate name keeps both values. An exception from the handler or
    // stream set-up finishes the request with an error, so the engine is never left waiting.
    auto* self = static_cast<Impl*>(data);
    try {
      const char* uri = webkit_uri_scheme_request_get_uri(request);
      GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
      const bool own_host = parsed != nullptr && is_own_url(uri, kOwnOrigin);
      std::string path = parsed ? g_uri_get_path(parsed) : "";
      if (parsed) g_uri_unref(parsed);
      if (path.empty()) path.push_back('/');  // not = "/": GCC 12 -O3 warns falsely (restrict)

      AssetResponse answer;
      if (!own_host || !self->asset_handler) {
        answer.status = 404;
        answer.content_type = "text/plain";
        answer.body = std::make_shared<const std::string>("not found");
      } else {
        answer = self->asset_handler(path);
      }
      gint64 length = 0;
      GInputStream* stream = new_asset_stream(answer, &length);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
      // The local reference is dropped once the response holds the stream.
      g_object_unref(stream);
      webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
      if (!answer.content_type.empty())
        webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      // As a header too, so that fetch() shows it and a blob keeps its type.
      if (!answer.content_type.empty())
        soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
      for (const auto& [name, value] : answer.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
    } catch (const std::exception& e) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
    }
  }

  // Only the commit of a new main-frame document counts. The bridge drops what belonged to the old
  // id, then a fresh id is assigned and reported.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // The old page and its promises are gone.
    auto* w = static_cast<Window*>(data);
    w->owner->bridge.release_page(w->page_load);
    w->page_load = new_page_load_id();
    w->owner->report_page_load(w->label, w->page_load);
  }

  void report_page_load(const std::string& label, std::uint64_t page_load) {
    if (!page_load_handler) return;
    try {
      page_load_handler(label, page_load);
    } catch (const std::exception& e) {
      log_error("page load handler failed", e.what());
    }
  }

  // Returning TRUE stops the default handler, so a prevented close leaves the window open.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    bool prevent = false;
    w->owner->emit_window_event(*w, WindowEventKind::CloseRequested, &prevent);
    return prevent ? TRUE : FALSE;
  }

  // The record is taken out of the map first, so find_window no longer sees the window while the
  // Destroyed event and a page load of 0 are reported. The record then moves into a shared_ptr
  // held by an empty posted task. That task deletes it on a later main-loop turn, after this
  // signal emission, which still uses the record as data.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    Impl* self = w->owner;
    self->bridge.release_page(w->page_load);
    w->page_load = 0;
    auto node = self->windows.extract(w->label);
    self->emit_window_event(*w, WindowEventKind::Destroyed);
    self->report_page_load(w->label, 0);
    // The widget is going away; the record goes with it.
    invoke_on_main([keep = std::shared_ptr<Window>(std::move(node.mapped()))] {});
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->owner->emit_window_event(*w, WindowEventKind::Focused);
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->owner->emit_window_event(*w, WindowEventKind::Blurred);
    return FALSE;
  }

  // The first event reports both Resized and Moved. After that, a change from (0,0,800,600) to
  // (10,0,800,600) reports only Moved. Resized always goes out before Moved, and FALSE lets GTK go
  // on handling the event.
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const bool first = !w->configured;
    const bool moved = first || event->x != w->x || event->y != w->y;
    const bool resized = first || event->width != w->width || event->height != w->height;
    w->configured = true;
    w->x = event->x;
    w->y = event->y;
    w->width = event->width;
    w->height = event->height;
    if (resized) w->owner->emit_window_event(*w, WindowEventKind::Resized);
    if (moved) w->owner->emit_window_event(*w, WindowEventKind::Moved);
    return FALSE;
  }
};

// backend is what the open_externally hook calls open_uri on.
GtkBackend::GtkBackend() : impl_(std::make_unique<Impl>()) { impl_->backend = this; }
GtkBackend::~GtkBackend() = default;

std::string GtkBackend::own_origin() const { return std::string(kOwnOrigin); }

void GtkBackend::set_asset_handler(AssetHandler handler) {
  impl_->asset_handler = std::move(handler);
}

void GtkBackend::set_bridge(BridgeScripts bridge) { impl_->bridge.set_scripts(std::move(bridge)); }

void GtkBackend::set_message_handler(MessageHandler handler) {
  impl_->bridge.set_message_handler(std::move(handler));
}

void GtkBackend::set_window_event_handler(WindowEventHandler handler) {
  impl_->window_event_handler = std::move(handler);
}

void GtkBackend::set_tray_menu_handler(TrayMenuHandler handler) {
  impl_->tray_menu_handler = std::move(handler);
}
void GtkBackend::set_page_load_handler(PageLoadHandler handler) {
  impl_->page_load_handler = std::move(handler);
}

// Fails when the display cannot open or the label is taken. Every view is built on the shared
// context and content manager. Handlers receive &w, a heap address that stays put when the
// unique_ptr moves into the map. The record is in the map before the load starts, so the hooks and
// handlers can find it.
Result<void> GtkBackend::create_window(const WindowSpec& spec) {
  if (auto ready = impl_->ensure_init(); !ready) return ready;
  if (impl_->find_window(spec.label) != nullptr)
    return support::make_error("a window with the label " + spec.label + " already exists");
  impl_->ensure_context(spec);

  auto record = std::make_unique<Window>();
  Window& w = *record;
  w.label = spec.label;
  w.owner = impl_.get();
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w.window);
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(spec.width), static_cast<int>(spec.height));
  GdkGeometry geometry{};
  int hints = 0;
  // A missing half of the minimum pair becomes 0.
  if (spec.min_width || spec.min_height) {
    geometry.min_width = static_cast<int>(spec.min_width.value_or(0));
    geometry.min_height = static_cast<int>(spec.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (spec.max_width || spec.max_height) {
    // A missing half of the maximum pair becomes G_MAXSHORT, so a spec with only max_width 1200
    // allows a height of up to 32767.
    geometry.max_width = static_cast<int>(spec.max_width.value_or(G_MAXSHORT));
    geometry.max_height = static_cast<int>(spec.max_height.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0)
    gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  gtk_window_set_resizable(window, spec.resizable);
  gtk_window_set_decorated(window, spec.decorations);
  gtk_window_set_deletable(window, spec.closable);
  set_window_functions(window, spec.maximizable, spec.minimizable);
  gtk_window_set_keep_above(window, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar);
  gtk_window_set_accept_focus(window, TRUE);
  gtk_window_set_focus_on_map(window, spec.focus);
  if (spec.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // An icon with a zero side or short pixel data is skipped and no error is reported.
  if (spec.icon) {
    if (GdkPixbuf* icon = pixbuf_from_rgba(*spec.icon)) {
      GList* sizes = icon_sizes(icon);
      gtk_window_set_icon_list(window, sizes);
      g_list_free_full(sizes, g_object_unref);
      g_object_unref(icon);
    }
  }

  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                        "user-content-manager", impl_->content, nullptr));
  w.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Packed at the end so that a menu bar packed at the start later sits above it.
  gtk_box_pack_end(GTK_BOX(w.box), GTK_WIDGET(w.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w.window), w.box);
  gtk_widget_show(w.box);

  g_signal_connect(w.view, "load-changed", G_CALLBACK(Impl::on_load_changed), &w);
  impl_->bridge.watch(w.view);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(Impl::on_delete), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(Impl::on_destroy), &w);
  g_signal_connect(w.window, "focus-in-event", G_CALLBACK(Impl::on_focus_in), &w);
  g_signal_connect(w.window, "focus-out-event", G_CALLBACK(Impl::on_focus_out), &w);
  g_signal_connect(w.window, "configure-event", G_CALLBACK(Impl::on_configure), &w);

  impl_->windows.emplace(spec.label, std::move(record));
  webkit_web_view_load_uri(w.view, spec.url.c_str());
  gtk_widget_show(GTK_WIDGET(w.view));
  // Maximize and fullscreen are requested before the window is shown; present runs only for a
  // window that is both visible and focused.
  if (spec.maximized) gtk_window_maximize(window);
  if (spec.fullscreen) gtk_window_fullscreen(window);
  if (spec.visible) {
    gtk_widget_show(w.window);
    if (spec.focus) gtk_window_present(window);
  }
  return {};
}

bool GtkBackend::has_window(std::string_view label) const {
  return impl_->find_window(label) != nullptr;
}

Result<void> GtkBackend::show_window(std::string_view label) {
  Window* w = impl_->find_window(label);
  if (w == nullptr) return support::make_error("window not found: " + std::string(label));
  gtk_widget_show(w->window);
  gtk_window_present(GTK_WINDOW(w->window));
  return {};
}

Result<void> GtkBackend::hide_window(std::string_view label) {
  Window* w = impl_->find_window(label);
  if (w == nullptr) return support::make_error("window not found: " + std::string(label));
  gtk_widget_hide(w->window);
  return {};
}

// Raises the window, asks the window system for focus if the window is realized, and then gives
// keyboard focus to the web view.
Result<void> GtkBackend::focus_window(std::string_view label) {
  Window* w = impl_->find_window(label);
  if (w == nullptr) return support::make_error("window not found: " + std::string(label));
  gtk_window_present(GTK_WINDOW(w->window));
  if (GdkWindow* gdk = gtk_widget_get_window(w->window)) gdk_window_focus(gdk, GDK_CURRENT_TIME);
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return {};
}

Result<void> GtkBackend::set_window_title(std::string_view label, std::string_view title) {
  Window* w = impl_->find_window(label);
  if (w == nullptr) return support::make_error("window not found: " + std::string(label));
  gtk_window_set_title(GTK_WINDOW(w->window), std::string(title).c_str());
  return {};
}

Result<void> GtkBackend::deliver_to_page(std::string_view label, std::string json_text) {
  Window* w = impl_->find_window(label);
  if (w == nullptr) return support::make_error("window not found: " + std::string(label));
  impl_->bridge.deliver(w->view, json_text);
  return {};
}

// A taken id is an error. The callbacks capture the Impl pointer and a copy of the id, and look up
// the handler on each call, so a handler set after the tray exists is still used.
Result<void> GtkBackend::create_tray(const TraySpec& spec) {
  if (impl_->trays.count(spec.id) != 0)
    return support::make_error("a tray icon with the id " + spec.id + " already exists");
  Impl* self = impl_.get();
  std::string tray_id = spec.id;
  impl_->trays.emplace(spec.id, std::make_unique<StatusNotifierTray>(
                                    spec, ++impl_->tray_sequence,
                                    [self, tray_id](const std::string& item_id) {
                                      if (!self->tray_menu_handler) return;
                                      try {
                                        self->tray_menu_handler(tray_id, item_id);
                                      } catch (const std::exception& e) {
                                        log_error("tray menu handler failed", e.what());
                                      }
                                    },
                                    [self, tray_id](TrayButton button, int x, int y) {
                                      if (!self->tray_click_handler) return;
                                      try {
                                        self->tray_click_handler(TrayClick{tray_id, button, x, y});
                                      } catch (const std::exception& e) {
                                        log_error("tray click handler failed", e.what());
                                      }
                                    }));
  return {};
}

namespace {
// Looks up the tray and applies change to it, or gives a not-found error without calling change.
template <class F>
Result<void> with_tray(GtkBackend::Impl& impl, std::string_view tray_id, F change) {
  auto it = impl.trays.find(tray_id);
  if (it == impl.trays.end())
    return support::make_error("tray icon not found: " + std::string(tray_id));
  change(*it->second);
  return {};
}
}  // namespace

bool GtkBackend::has_tray(std::string_view tray_id) const {
  return impl_->trays.find(tray_id) != impl_->trays.end();
}

Result<void> GtkBackend::set_tray_tooltip(std::string_view tray_id, std::string_view text) {
  auto it = impl_->trays.find(tray_id);
  if (it == impl_->trays.end())
    return support::make_error("tray icon not found: " + std::string(tray_id));
  it->second->set_tooltip(text);
  return {};
}

// Trays are searched in id order, and the first tray that knows the item takes the text.
Result<void> GtkBackend::set_menu_item_text(std::string_view item_id, std::string_view text) {
  for (auto& [id, tray] : impl_->trays)
    if (tray->set_item_text(item_id, text)) return {};
  return support::make_error("menu item not found: " + std::string(item_id));
}

// Enabled state follows the same order: the first tray that knows the item takes the change.
Result<void> GtkBackend::set_menu_item_enabled(std::string_view item_id, bool enabled) {
  for (auto& [id, tray] : impl_->trays)
    if (tray->set_item_enabled(item_id, enabled)) return {};
  return support::make_error("menu item not found: " + std::string(item_id));
}

void GtkBackend::set_tray_click_handler(TrayClickHandler handler) {
  impl_->tray_click_handler = std::move(handler);
}

namespace {
template <class F>
Result<void> with_tray(GtkBackend::Impl& impl, std::string_view tray_id, F change);
}  // namespace

// Erasing the map entry destroys the tray object.
Result<void> GtkBackend::remove_tray(std::string_view tray_id) {
  auto it = impl_->trays.find(tray_id);
  if (it == impl_->trays.end())
    return support::make_error("tray icon not found: " + std::string(tray_id));
  impl_->trays.erase(it);
  return {};
}

Result<void> GtkBackend::set_tray_menu(std::string_view tray_id,
                                       const std::vector<TrayMenuEntry>& menu) {
  return with_tray(*impl_, tray_id, [&](StatusNotifierTray& t) { t.set_menu(menu); });
}
Result<void> GtkBackend::set_tray_icon(std::string_view tray_id, RgbaView icon) {
  return with_tray(*impl_, tray_id, [&](StatusNotifierTray& t) { t.set_icon(icon); });
}
Result<void> GtkBackend::set_tray_title(std::string_view tray_id, std::string_view title) {
  return with_tray(*impl_, tray_id, [&](StatusNotifierTray& t) { t.set_title(title); });
}
Result<void> GtkBackend::set_tray_visible(std::string_view tray_id, bool visible) {
  return with_tray(*impl_, tray_id, [&](StatusNotifierTray& t) { t.set_visible(visible); });
}
Result<void> GtkBackend::set_tray_menu_on_left_click(std::string_view tray_id, bool on) {
  return with_tray(*impl_, tray_id, [&](StatusNotifierTray& t) { t.set_menu_on_left_click(on); });
}

void GtkBackend::set_menu_click_handler(MenuClickHandler handler) {
  impl_->menu_click_handler = std::move(handler);
}

// Replaces any bar: the old bar is destroyed and the old accelerator group is removed and
// unreffed. An empty menu leaves the window without a bar. Item choices go to the menu click
// handler under this window's label.
Result<void> GtkBackend::set_window_menu(std::string_view label,
                                         const std::vector<TrayMenuEntry>& menu) {
  Window* w = impl_->find_window(label);
  if (w == nullptr) return support::make_error("window not found: " + std::string(label));
  if (w->menubar != nullptr) {
    gtk_widget_destroy(w->menubar);
    w->menubar = nullptr;
  }
  if (w->accel != nullptr) {
    gtk_window_remove_accel_group(GTK_WINDOW(w->window), w->accel);
    g_object_unref(w->accel);
    w->accel = nullptr;
  }
  if (menu.empty()) return {};
  w->accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(w->window), w->accel);
  w->menubar = gtk_menu_bar_new();
  fill_menu(GTK_MENU_SHELL(w->menubar), menu, w->accel, impl_->chooser(w->label));
  gtk_box_pack_start(GTK_BOX(w->box), w->menubar, FALSE, FALSE, 0);
  gtk_widget_show_all(w->menubar);
  return {};
}

// The window must be visible and the view realized. A previous popup of this window is destroyed
// first. Physical coordinates are divided by the scale factor, so (300,200) at scale 2 anchors the
// menu at (150,100). Without a point the menu opens at the pointer.
Result<void> GtkBackend::popup_menu(std::string_view label, const std::vector<TrayMenuEntry>& menu,
                                    std::optional<MenuPoint> at) {
  Window* w = impl_->find_window(label);
  if (w == nullptr) return support::make_error("window not found: " + std::string(label));
  GtkWidget* view = GTK_WIDGET(w->view);
  if (!gtk_widget_get_visible(w->window) || gtk_widget_get_window(view) == nullptr)
    return support::make_error("the window " + std::string(label) + " is not shown");
  if (w->popup != nullptr) gtk_widget_destroy(w->popup);
  w->popup = gtk_menu_new();
  fill_menu(GTK_MENU_SHELL(w->popup), menu, nullptr, impl_->chooser(w->label));
  gtk_menu_attach_to_widget(GTK_MENU(w->popup), view, nullptr);
  if (at) {
    const int scale = at->physical ? gtk_widget_get_scale_factor(view) : 1;
    GdkRectangle rect{static_cast<int>(at->x / scale), static_cast<int>(at->y / scale), 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(w->popup), gtk_widget_get_window(view), &rect,
                           GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(w->popup), nullptr);
  }
  return {};
}

Result<void> GtkBackend::run_menu_role(std::string_view label, std::string_view role) {
  Window* w = impl_->find_window(label);
  if (w == nullptr) return support::make_error("window not found: " + std::string(label));
  return gtk::run_menu_role(GTK_WINDOW(w->window), w->view, role);
}

Result<void> GtkBackend::show_about(std::string_view label, std::string_view name,
                                    std::string_view version) {
  Window* w = impl_->find_window(label);
  if (w == nullptr) return support::make_error("window not found: " + std::string(label));
  gtk_show_about_dialog(GTK_WINDOW(w->window), "program-name", std::string(name).c_str(), "version",
                        std::string(version).c_str(), nullptr);
  return {};
}

// Fails when no display opens. first is posted, so it runs only once gtk_main is dispatching. The
// call blocks until the loop quits.
Result<void> GtkBackend::run(std::function<void()> first) {
  if (auto ready = impl_->ensure_init(); !ready) return ready;
  if (first) invoke_on_main(std::move(first));
  impl_->in_loop = true;
  gtk_main();
  impl_->in_loop = false;
  return {};
}

void GtkBackend::post(std::function<void()> fn) { invoke_on_main(std::move(fn)); }

GtkWindow* GtkBackend::window_handle(std::string_view label) const {
  Window* w = impl_->find_window(label);
  return w == nullptr ? nullptr : GTK_WINDOW(w->window);
}

WebKitWebView* GtkBackend::webview_handle(std::string_view label) const {
  Window* w = impl_->find_window(label);
  return w == nullptr ? nullptr : w->view;
}

std::vector<std::string> GtkBackend::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : impl_->windows) out.push_back(label);
  return out;
}

// Posted like any task; gtk_main_quit is called only while a gtk_main level is running.
void GtkBackend::stop() {
  invoke_on_main([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

std::unique_ptr<Backend> make_gtk_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace tavro::shell::gtk
