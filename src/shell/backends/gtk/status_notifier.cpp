/*
 * Publishes a tray icon as a StatusNotifierItem object on the session bus, with its menu served by
 * a libdbusmenu server. The constructor converts the icon, builds the menu tree and its server,
 * then asks to own a per-process bus name. Once the bus is acquired the item object is registered,
 * and once the name is acquired the watcher's name is watched so the item registers each time a
 * watcher appears. Hosts read properties through on_get_property, which answers from Impl's
 * fields; setters change those fields and emit the matching signal only after registration. Menu
 * items that have ids sit in a map, so their text and enabled state can change and their clicks
 * are routed back by id.
 */
#include "shell/backends/gtk/status_notifier.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <map>

namespace tavro::shell::gtk {

namespace {

// The watcher's bus name also serves as its interface name in the registration call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// on_bus_acquired registers interfaces[0] of this node, so this single interface is what hosts
// see; every property is read-only and the vtable has no set-property handler.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// dbusmenu labels treat "_" as a mnemonic marker; the menu has no accelerators,
// so every underscore is shown as written.
std::string escape_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    // Doubling gives "Save_As" -> "Save__As", which dbusmenu shows as "Save_As".
    if (c == '_') out.push_back('_');
  }
  return out;
}

// Answers properties that carry no pixmap; each call builds a new empty a(iiay) value.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// "<Control><Shift>k" as the protocol's shortcut: [["Control", "Shift", "k"]].
GVariant* shortcut_of(const std::string& accelerator) {
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
  std::size_t at = 0;
  // Each leading "<...>" group becomes one key. An unclosed "<" stops the loop, so "<Alt" becomes
  // the single key "<Alt".
  while (at < accelerator.size() && accelerator[at] == '<') {
    const std::size_t end = accelerator.find('>', at);
    if (end == std::string::npos) break;
    g_variant_builder_add(&keys, "s", accelerator.substr(at + 1, end - at - 1).c_str());
    at = end + 1;
  }
  // Whatever follows the last group is the final key: "F5" alone gives [["F5"]], and "<Control>"
  // alone adds an empty key.
  g_variant_builder_add(&keys, "s", accelerator.substr(at).c_str());
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("aas"));
  g_variant_builder_add_value(&all, g_variant_builder_end(&keys));
  return g_variant_builder_end(&all);
}

// The PNG bytes that menu items carry as their icon.
bool set_icon_data(DbusmenuMenuitem* item, const TrayMenuEntry& entry) {
  // For a 16x16 icon, size is 1024 bytes. A zero width or a pixel buffer of any other length
  // returns false and leaves the item without an icon.
  const std::size_t size = std::size_t{entry.icon_width} * entry.icon_height * 4;
  if (entry.icon_width == 0 || entry.icon_rgba.size() != size) return false;
  GBytes* bytes = g_bytes_new(entry.icon_rgba.data(), size);
  // Rows are tightly packed: 8-bit RGB with alpha and a stride of width*4. The pixbuf holds its
  // own reference to bytes, so dropping ours at once is fine.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
      bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(entry.icon_width),
      static_cast<int>(entry.icon_height), static_cast<int>(entry.icon_width) * 4);
  g_bytes_unref(bytes);
  gchar* png = nullptr;
  gsize length = 0;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &png, &length, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (saved)
    dbusmenu_menuitem_property_set_byte_array(item, DBUSMENU_MENUITEM_PROP_ICON_DATA,
                                              reinterpret_cast<const guchar*>(png), length);
  // Freed whether or not encoding succeeded; png stays null on failure.
  g_free(png);
  return saved;
}

}  // namespace

// Each pixel's R,G,B,A bytes become A,R,G,B: (10,20,30,255) -> (255,10,20,30). A buffer shorter
// than width*height*4 gives an empty vector, as does a zero width or height, and callers treat
// empty as no icon. Bytes past the last pixel are ignored.
std::vector<std::uint8_t> rgba_to_argb32_network(const RgbaView& image) {
  const std::size_t count = std::size_t{image.width} * image.height;
  std::vector<std::uint8_t> out;
  if (image.pixels.size() < count * 4) return out;
  out.resize(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = image.pixels.data() + i * 4;
    out[i * 4 + 0] = p[3];
    out[i * 4 + 1] = p[0];
    out[i * 4 + 2] = p[1];
    out[i * 4 + 3] = p[2];
  }
  return out;
}

// The GDBus and dbusmenu callbacks receive this Impl as user data, so it must outlive every
// registration and signal connection. The destructor tears these down before the members go away.
struct StatusNotifierTray::Impl {
  std::string id;
  std::string title;
  std::string tooltip;
  std::string bus_name;
  // The first item uses the paths hosts expect; later ones get their own.
  std::string item_path;
  // Advertised through the Menu property and served by menu_server at the same path.
  std::string menu_path;
  // Empty means no icon; icon_width and icon_height are then 0.
  std::vector<std::uint8_t> argb;
  int icon_width = 0;
  int icon_height = 0;
  bool visible = true;
  bool menu_on_left_click = true;
  ClickHandler on_click;
  IconClickHandler on_icon_click;

  GDBusNodeInfo* node = nullptr;
  GDBusConnection* connection = nullptr;
  // Zero ids and a null connection mean not yet owned, watched or registered. emit and the
  // destructor rely on this.
  guint owner_id = 0;
  guint object_id = 0;
  guint watch_id = 0;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;
  struct Item {
    DbusmenuMenuitem* item = nullptr;
    bool enabled = true;
  };
  // Only leaf entries with a non-empty id are kept, keyed by that id. std::less<> lets the setters
  // look up by string_view without building a string.
  std::map<std::string, Item, std::less<>> items;

  GVariant* pixmaps() const {
    if (argb.empty()) return empty_pixmaps();
    GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    // One pixmap entry (width, height, bytes) wrapped in the a(iiay) array the protocol expects.
    GVariant* entry = g_variant_new("(ii@ay)", icon_width, icon_height, data);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &entry, 1);
  }

  // Answers each property in kIntrospection. Status follows visible, ItemIsMenu follows
  // menu_on_left_click, and the tooltip text goes in the tooltip's title field. nullptr for any
  // other name becomes an UnknownProperty error in on_get_property.
  GVariant* property(const char* name) const {
    std::string_view n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(id.c_str());
    if (n == "Title") return g_variant_new_string(title.c_str());
    if (n == "Status") return g_variant_new_string(visible ? "Active" : "Passive");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconPixmap") return pixmaps();
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return empty_pixmaps();
    if (n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
        n == "AttentionMovieName")
      return g_variant_new_string("");
    if (n == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tooltip.c_str(), "");
    if (n == "ItemIsMenu") return g_variant_new_boolean(menu_on_left_click);
    if (n == "Menu") return g_variant_new_object_path(menu_path.c_str());
    return nullptr;
  }

  void emit(const char* signal) {
    // Before registration no host can be listening. Hosts read the current fields whenever they
    // query properties later, so nothing is lost.
    if (connection == nullptr || object_id == 0) return;
    g_dbus_connection_emit_signal(connection, nullptr, item_path.c_str(),
                                  "org.kde.StatusNotifierItem", signal, nullptr, nullptr);
  }

  void register_with_watcher(GDBusConnection* conn) {
    // The first item, at the default path, registers by its bus name. Later items send their own
    // object path, because the bus name alone would point a watcher at the default path. No reply
    // is awaited.
    g_dbus_connection_call(
        conn, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)",
                      item_path == "/StatusNotifierItem" ? bus_name.c_str() : item_path.c_str()),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The host gets its empty reply first, so it is not kept waiting on the shell's handler.
    // Scroll and unknown methods are answered and then ignored.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Hosts open the menu themselves (ItemIsMenu); what they report of the icon is
    // passed on, and the shell decides whether it means anything.
    const std::string_view m = method;
    TrayButton button;
    if (m == "Activate") {
      button = TrayButton::Left;
    } else if (m == "SecondaryActivate") {
      button = TrayButton::Middle;
    } else if (m == "ContextMenu") {
      button = TrayButton::Right;
    } else {
      return;
    }
    gint32 x = 0, y = 0;
    // The coordinates stay 0,0 if the arguments have an unexpected shape.
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(ii)"))) g_variant_get(params, "(ii)", &x, &y);
    if (self->on_icon_click) self->on_icon_click(button, x, y);
  }

  DbusmenuMenuitem* build_item(const TrayMenuEntry& entry) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    // An entry without an id becomes a separator, so it can never report a click.
    if (entry.separator || entry.id.empty()) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
      return item;
    }
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                   escape_label(entry.text).c_str());
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
    if (entry.checkable) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                     DBUSMENU_MENUITEM_TOGGLE_CHECK);
      dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                         entry.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                       : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    }
    if (!entry.icon_rgba.empty()) set_icon_data(item, entry);
    if (!entry.accelerator.empty())
      dbusmenu_menuitem_property_set_variant(item, DBUSMENU_MENUITEM_PROP_SHORTCUT,
                                             shortcut_of(entry.accelerator));
    // A submenu is only a container: it is not entered in items, so only its leaf children route
    // clicks. The parent keeps each child, so the local reference is dropped after appending.
    if (entry.submenu) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                     DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
      for (const TrayMenuEntry& child : entry.children) {
        DbusmenuMenuitem* c = build_item(child);
        dbusmenu_menuitem_child_append(item, c);
        g_object_unref(c);
      }
      return item;
    }
    // The signal carries this Impl; on_item_activated maps the item pointer back to its id.
    items[entry.id] = Item{item, entry.enabled};
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(Impl::on_item_activated), this);
    return item;
  }

  DbusmenuMenuitem* build_root(const std::vector<TrayMenuEntry>& menu) {
    // The root carries no properties; it only holds the top-level entries.
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const TrayMenuEntry& entry : menu) {
      DbusmenuMenuitem* item = build_item(entry);
      dbusmenu_menuitem_child_append(root, item);
      g_object_unref(item);
    }
    return root;
  }

  void disconnect_items() {
    // The old tree may outlive this call (set_menu releases it later), so its handlers are cut off
    // from this Impl before the map is cleared for the next build.
    for (auto& [id, entry] : items) g_signal_handlers_disconnect_by_data(entry.item, this);
    items.clear();
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer data) {
    GVariant* value = static_cast<Impl*>(data)->property(name);
    if (value == nullptr)
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return value;
  }

  static void on_bus_acquired(GDBusConnection* conn, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Static because GDBus keeps the vtable pointer for as long as the object stays registered.
    static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {nullptr}};
    // The extra reference is held until the destructor, so emit and the setters can use the
    // connection.
    self->connection = G_DBUS_CONNECTION(g_object_ref(conn));
    self->object_id = g_dbus_connection_register_object(
        conn, self->item_path.c_str(), self->node->interfaces[0], &vtable, self, nullptr, nullptr);
  }

  static void on_name_acquired(GDBusConnection* conn, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Starts at most one watch even if the name is acquired again.
    if (self->watch_id != 0) return;
    // Register now if a host runs, and again whenever one (re)appears.
    self->watch_id =
        g_bus_watch_name_on_connection(conn, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_watcher_appeared, nullptr, self, nullptr);
  }

  static void on_watcher_appeared(GDBusConnection* conn, const gchar*, const gchar*,
                                  gpointer data) {
    static_cast<Impl*>(data)->register_with_watcher(conn);
  }

  static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Linear search by pointer; an item missing from the map, such as one from a replaced tree, is
    // ignored.
    for (const auto& [item_id, entry] : self->items) {
      if (entry.item != item) continue;
      // Hosts may still send clicks for items shown as disabled.
      if (!entry.enabled) return;
      if (self->on_click) self->on_click(item_id);
      return;
    }
  }
};

StatusNotifierTray::StatusNotifierTray(const TraySpec& spec, int sequence, ClickHandler on_click,
                                       IconClickHandler on_icon_click)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.id = spec.id;
  // An empty title falls back to the tooltip text.
  d.title = spec.title.empty() ? spec.tooltip : spec.title;
  d.tooltip = spec.tooltip;
  d.menu_on_left_click = spec.menu_on_left_click;
  d.on_click = std::move(on_click);
  d.on_icon_click = std::move(on_icon_click);
  d.argb = rgba_to_argb32_network(spec.icon);
  // Dimensions are kept only if the conversion succeeded, so an invalid icon leaves 0x0 and an
  // empty pixmap.
  if (!d.argb.empty()) {
    d.icon_width = static_cast<int>(spec.icon.width);
    d.icon_height = static_cast<int>(spec.icon.height);
  }
  // For example, pid 4242 with sequence 2 gives "org.kde.StatusNotifierItem-4242-2",
  // "/StatusNotifierItem2" and "/MenuBar2"; sequence 0 or 1 uses the unsuffixed paths.
  d.bus_name =
      "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(sequence);
  const std::string suffix = sequence <= 1 ? "" : std::to_string(sequence);
  d.item_path = "/StatusNotifierItem" + suffix;
  d.menu_path = "/MenuBar" + suffix;

  // The menu server exists before the bus name is requested, so the path in the Menu property is
  // served by the time any host reads it.
  d.menu_root = d.build_root(spec.menu);
  d.menu_server = dbusmenu_server_new(d.menu_path.c_str());
  dbusmenu_server_set_root(d.menu_server, d.menu_root);

  d.node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // Callbacks get &d, which stays put because impl_ owns it for the tray's lifetime.
  d.owner_id = g_bus_own_name(G_BUS_TYPE_SESSION, d.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                              Impl::on_bus_acquired, Impl::on_name_acquired, nullptr, &d, nullptr);
}

StatusNotifierTray::~StatusNotifierTray() {
  Impl& d = *impl_;
  // Stops watching and gives up the name first, so no callback can register again while the object
  // and connection are released.
  if (d.watch_id != 0) g_bus_unwatch_name(d.watch_id);
  if (d.owner_id != 0) g_bus_unown_name(d.owner_id);
  if (d.connection != nullptr) {
    if (d.object_id != 0) g_dbus_connection_unregister_object(d.connection, d.object_id);
    g_object_unref(d.connection);
  }
  // Disconnects the item handlers before the menu objects that hold them are released.
  d.disconnect_items();
  if (d.menu_server != nullptr) g_object_unref(d.menu_server);
  if (d.menu_root != nullptr) g_object_unref(d.menu_root);
  if (d.node != nullptr) g_dbus_node_info_unref(d.node);
}

const std::string& StatusNotifierTray::id() const { return impl_->id; }
const std::string& StatusNotifierTray::bus_name() const { return impl_->bus_name; }

void StatusNotifierTray::set_tooltip(std::string_view text) {
  impl_->tooltip = std::string(text);
  impl_->emit("NewToolTip");
}

bool StatusNotifierTray::has_item(std::string_view item_id) const {
  return impl_->items.find(item_id) != impl_->items.end();
}

// Returns false for unknown ids, which includes separators and submenus, since neither is in
// items.
bool StatusNotifierTray::set_item_text(std::string_view item_id, std::string_view text) {
  auto it = impl_->items.find(item_id);
  if (it == impl_->items.end()) return false;
  dbusmenu_menuitem_property_set(it->second.item, DBUSMENU_MENUITEM_PROP_LABEL,
                                 escape_label(text).c_str());
  return true;
}

bool StatusNotifierTray::set_item_enabled(std::string_view item_id, bool enabled) {
  auto it = impl_->items.find(item_id);
  if (it == impl_->items.end()) return false;
  // Stored here too because hosts may still deliver clicks for disabled items; on_item_activated
  // checks this flag.
  it->second.enabled = enabled;
  dbusmenu_menuitem_property_set_bool(it->second.item, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
  return true;
}

}  // namespace tavro::shell::gtk

namespace tavro::shell::gtk {

void StatusNotifierTray::set_menu(const std::vector<TrayMenuEntry>& menu) {
  Impl& d = *impl_;
  // Must run before build_root, which refills items with the new tree's entries.
  d.disconnect_items();
  DbusmenuMenuitem* old = d.menu_root;
  d.menu_root = d.build_root(menu);
  // The server switches to the new root before the old one is released.
  dbusmenu_server_set_root(d.menu_server, d.menu_root);
  // The old items may be in the middle of reporting a click: released later.
  if (old != nullptr)
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer item) -> gboolean {
          g_object_unref(item);
          return G_SOURCE_REMOVE;
        },
        old, nullptr);
}

void StatusNotifierTray::set_icon(RgbaView icon) {
  Impl& d = *impl_;
  d.argb = rgba_to_argb32_network(icon);
  // A rejected icon clears the dimensions as well, so hosts read an empty pixmap.
  d.icon_width = d.argb.empty() ? 0 : static_cast<int>(icon.width);
  d.icon_height = d.argb.empty() ? 0 : static_cast<int>(icon.height);
  d.emit("NewIcon");
}

void StatusNotifierTray::set_title(std::string_view title) {
  impl_->title = std::string(title);
  impl_->emit("NewTitle");
}

void StatusNotifierTray::set_visible(bool visible) {
  Impl& d = *impl_;
  d.visible = visible;
  // NewStatus carries the new status as its argument, so it is sent here rather than through emit,
  // which sends none.
  if (d.connection == nullptr || d.object_id == 0) return;
  g_dbus_connection_emit_signal(d.connection, nullptr, d.item_path.c_str(),
                                "org.kde.StatusNotifierItem", "NewStatus",
                                g_variant_new("(s)", visible ? "Active" : "Passive"), nullptr);
}

// No signal is sent; hosts see the new ItemIsMenu value on their next property read.
void StatusNotifierTray::set_menu_on_left_click(bool on) { impl_->menu_on_left_click = on; }

}  // namespace tavro::shell::gtk
