// Window, monitor, pointer and colour-scheme queries of the GTK backend, the
// maximise toggle and the web view's developer tools. GDK measures in logical
// pixels; the answers are physical, scaled by the monitor's factor.

#include "shell/backends/gtk/gtk_window.hpp"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <memory>
#include <utility>

#include "shell/backends/gtk/gtk_backend.hpp"
#include "shell/color_scheme.hpp"

namespace tavro::shell::gtk {

namespace {

// Object-data keys on a window. set_window_functions writes them; on_realize and window_state read
// them.
constexpr const char* kNotMaximizable = "tavro-not-maximizable";
constexpr const char* kNotMinimizable = "tavro-not-minimizable";

// The portal may have to start first; the answer falls back to GTK's preference
// when it does not come in time.
constexpr int kPortalTimeoutMs = 2000;

support::Error no_window(std::string_view label) {
  return support::make_error("window not found: " + std::string(label));
}

// Multiplies logical by scale, and clamps negative sizes to 0. For example, {10, 20, 800, 600} at
// scale 2 becomes {20, 40, 1600, 1200}.
PhysicalRect physical(const GdkRectangle& r, int scale) {
  return {{r.x * scale, r.y * scale},
          {static_cast<std::uint32_t>(std::max(0, r.width) * scale),
           static_cast<std::uint32_t>(std::max(0, r.height) * scale)}};
}

// bounds is the whole monitor. work_area leaves out what the desktop reserves, such as panels. The
// name stays empty when GDK reports no model.
MonitorInfo monitor_info(GdkDisplay* display, GdkMonitor* monitor) {
  MonitorInfo out;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  out.bounds = physical(geometry, scale);
  out.work_area = physical(work, scale);
  out.scale_factor = scale;
  if (const char* model = gdk_monitor_get_model(monitor)) out.name = model;
  out.primary = gdk_display_get_primary_monitor(display) == monitor;
  return out;
}

// Runs on realize because the decoration functions can only be set once the GdkWindow exists. Not
// maximizable gives ALL|MAXIMIZE, which means every function except maximize.
void on_realize(GtkWidget* widget, gpointer) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk == nullptr) return;
  // With GDK_FUNC_ALL set, the other bits name what is taken away.
  int functions = GDK_FUNC_ALL;
  if (g_object_get_data(G_OBJECT(widget), kNotMaximizable)) functions |= GDK_FUNC_MAXIMIZE;
  if (g_object_get_data(G_OBJECT(widget), kNotMinimizable)) functions |= GDK_FUNC_MINIMIZE;
  gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
}

ColorScheme gtk_preference() {
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme, nullptr);
  }
  // GTK_THEME replaces the configured theme when it is set.
  const char* forced = g_getenv("GTK_THEME");
  // When neither the environment nor the settings give a theme name, an empty name is passed on.
  std::string name = forced != nullptr && *forced ? forced : (theme ? theme : "");
  g_free(theme);
  return scheme_from_gtk(prefer_dark, name);
}

// One colour-scheme question to the desktop portal, answered once.
struct SchemeQuery {
  ColorSchemeDone done;
  GDBusConnection* bus = nullptr;

  ~SchemeQuery() {
    if (bus != nullptr) g_object_unref(bus);
  }

  // No portal answer means the scheme comes from the GTK settings instead.
  void finish(std::optional<ColorScheme> portal) { done(portal ? *portal : gtk_preference()); }

  // ReadOne answers the value itself; the older Read wraps it in one more variant.
  void ask(bool read_one) {
    // The heap pair tells on_answer which method was asked, so it knows whether a Read retry is
    // still possible.
    g_dbus_connection_call(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                           "org.freedesktop.portal.Settings", read_one ? "ReadOne" : "Read",
                           g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, nullptr,
                           on_answer, new std::pair<SchemeQuery*, bool>(this, read_one));
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<SchemeQuery*>(data);
    // Without a session bus there is no portal to ask, so the GTK preference answers.
    self->bus = g_bus_get_finish(result, nullptr);
    if (self->bus == nullptr) {
      self->finish(std::nullopt);
      delete self;
      return;
    }
    self->ask(true);
  }

  static void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<std::pair<SchemeQuery*, bool>*>(data);
    SchemeQuery* self = call->first;
    const bool read_one = call->second;
    delete call;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
      const bool older_portal =
          read_one && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
      g_error_free(error);
      // The retry keeps the same query alive; it is deleted only after the Read answer.
      if (older_portal) return self->ask(false);
      self->finish(std::nullopt);
      delete self;
      return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // Unwraps any depth of variant. ReadOne's single wrapping and Read's double wrapping both end
    // at the same inner value.
    while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
      GVariant* inner = g_variant_get_variant(value);
      g_variant_unref(value);
      value = inner;
    }
    std::optional<ColorScheme> scheme;
    // A value of any other type leaves the scheme empty, so the GTK preference is used.
    if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
      scheme = scheme_from_portal(g_variant_get_uint32(value));
    if (value != nullptr) g_variant_unref(value);
    g_variant_unref(reply);
    self->finish(scheme);
    delete self;
  }
};

}  // namespace

void set_window_functions(GtkWindow* window, bool maximizable, bool minimizable) {
  // A window that allows both gets no data and no realize handler. Otherwise this must run before
  // the window is realized for the flags to take effect.
  if (maximizable && minimizable) return;
  g_object_set_data(G_OBJECT(window), kNotMaximizable, GINT_TO_POINTER(!maximizable));
  g_object_set_data(G_OBJECT(window), kNotMinimizable, GINT_TO_POINTER(!minimizable));
  g_signal_connect(window, "realize", G_CALLBACK(on_realize), nullptr);
}

// Before the first show there is no GdkWindow. The position then comes from
// gtk_window_get_position, the outer rectangle equals the inner one, and every state flag is
// false.
Result<WindowState> GtkBackend::window_state(std::string_view label) const {
  GtkWindow* window = window_handle(label);
  if (window == nullptr) return no_window(label);
  GtkWidget* widget = GTK_WIDGET(window);
  GdkWindow* gdk = gtk_widget_get_window(widget);  // nullptr until first shown
  WindowState s;
  const int scale = gtk_widget_get_scale_factor(widget);
  s.scale_factor = scale;
  if (const char* title = gtk_window_get_title(window)) s.title = title;
  GdkRectangle inner{};
  gtk_window_get_size(window, &inner.width, &inner.height);
  if (gdk != nullptr) {
    // The origin of the client area in root-window coordinates.
    gdk_window_get_origin(gdk, &inner.x, &inner.y);
  } else {
    gtk_window_get_position(window, &inner.x, &inner.y);
  }
  s.inner = physical(inner, scale);
  GdkRectangle frame = inner;
  // The frame extents include the decorations drawn around the client area.
  if (gdk != nullptr) gdk_window_get_frame_extents(gdk, &frame);
  s.outer = physical(frame, scale);
  const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
  s.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  s.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  s.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  s.always_on_top = (state & GDK_WINDOW_STATE_ABOVE) != 0;
  s.focused = gtk_window_is_active(window);
  s.decorated = gtk_window_get_decorated(window);
  s.resizable = gtk_window_get_resizable(window);
  // A window counts as maximizable unless set_window_functions stored a non-null flag for it.
  s.maximizable = g_object_get_data(G_OBJECT(window), kNotMaximizable) == nullptr;
  s.minimizable = g_object_get_data(G_OBJECT(window), kNotMinimizable) == nullptr;
  s.closable = gtk_window_get_deletable(window);
  s.visible = gtk_widget_get_visible(widget);
  s.enabled = gtk_widget_get_sensitive(widget);
  return s;
}

Result<std::optional<MonitorInfo>> GtkBackend::window_monitor(std::string_view label) const {
  GtkWindow* window = window_handle(label);
  if (window == nullptr) return no_window(label);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = nullptr;
  // Before realization, the monitor is the one under the window's requested position.
  if (gdk != nullptr) {
    monitor = gdk_display_get_monitor_at_window(display, gdk);
  } else {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    monitor = gdk_display_get_monitor_at_point(display, x, y);
  }
  // No monitor at that place is an empty answer, not an error.
  if (monitor == nullptr) return std::optional<MonitorInfo>();
  return std::optional<MonitorInfo>(monitor_info(display, monitor));
}

Result<std::vector<MonitorInfo>> GtkBackend::monitors() const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return support::make_error("no display");
  std::vector<MonitorInfo> out;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i))
      out.push_back(monitor_info(display, monitor));
  }
  return out;
}

Result<PhysicalPosition> GtkBackend::cursor_position() const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return support::make_error("no display");
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return support::make_error("no pointer");
  int x = 0, y = 0;
  // GDK gives logical coordinates. They are scaled by the factor of the monitor under the pointer,
  // and by 1 off all monitors, so x = 100 at scale 2 gives 200.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  const int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
  return PhysicalPosition{x * scale, y * scale};
}

Result<PhysicalRect> GtkBackend::webview_bounds(std::string_view label) const {
  GtkWindow* window = window_handle(label);
  WebKitWebView* view = webview_handle(label);
  if (window == nullptr || view == nullptr)
    return support::make_error("webview not found: " + std::string(label));
  GtkWidget* widget = GTK_WIDGET(view);
  GdkRectangle r{};
  // The rectangle is relative to the window's client area, not to the screen.
  if (!gtk_widget_translate_coordinates(widget, GTK_WIDGET(window), 0, 0, &r.x, &r.y))
    r.x = r.y = 0;  // not placed yet
  r.width = gtk_widget_get_allocated_width(widget);
  r.height = gtk_widget_get_allocated_height(widget);
  return physical(r, gtk_widget_get_scale_factor(widget));
}

void GtkBackend::color_scheme(ColorSchemeDone done) {
  // The answer arrives later through done, and the query deletes itself afterwards.
  auto* query = new SchemeQuery{std::move(done)};
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, SchemeQuery::on_bus, query);
}

Result<void> GtkBackend::toggle_maximize(std::string_view label) {
  GtkWindow* window = window_handle(label);
  if (window == nullptr) return no_window(label);
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
  return {};
}

Result<void> GtkBackend::toggle_devtools(std::string_view label) {
  WebKitWebView* view = webview_handle(label);
  if (view == nullptr) return support::make_error("webview not found: " + std::string(label));
  // Off until first asked for, so the page's context menu offers no inspector
  // before then; the grant lets the page open it in every build.
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (!webkit_settings_get_enable_developer_extras(settings))
    webkit_settings_set_enable_developer_extras(settings, TRUE);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  // The inspector having its own web view means it is open, so the call closes it. Otherwise it
  // opens it.
  if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
  return {};
}

}  // namespace tavro::shell::gtk
