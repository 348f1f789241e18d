/*
 * Builds GTK menu bars and popups from the shell's menu entries, and carries out predefined menu
 * roles. fill_menu appends one widget per entry through make_item, which calls fill_menu again for
 * submenus with the same accelerator group and callback. Every activatable item owns a heap copy
 * of the callback and its id, which is freed when the signal connection goes. A click is reported
 * later from an idle callback. run_menu_role sends editing roles to the web view and window roles
 * to the GTK window.
 */
#include "shell/backends/gtk/gtk_menu.hpp"

#include <memory>

namespace tavro::shell::gtk {

namespace {

// The report target bound to one item: the shell's callback plus the item's id.
struct Chosen {
  MenuChosen chosen;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  // Reported once the menu has closed: the handler may replace this very menu.
  auto* copy = new Chosen(*static_cast<Chosen*>(data));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        auto* c = static_cast<Chosen*>(d);
        if (c->chosen) c->chosen(c->id);
        return G_SOURCE_REMOVE;
      },
      copy, [](gpointer d) { delete static_cast<Chosen*>(d); });
}

GtkWidget* make_item(const TrayMenuEntry& entry, GtkAccelGroup* accel, const MenuChosen& chosen) {
  // Separators get no label, accelerator or activate handler.
  if (entry.separator) return gtk_separator_menu_item_new();
  GtkWidget* item = nullptr;
  GtkWidget* label = gtk_accel_label_new(entry.text.c_str());
  // Underscores in the entry text are shown as they are, never as mnemonics.
  gtk_label_set_use_underline(GTK_LABEL(label), FALSE);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  if (entry.checkable) {
    item = gtk_check_menu_item_new();
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
    gtk_container_add(GTK_CONTAINER(item), label);
  } else {
    item = gtk_menu_item_new();
    GdkPixbuf* pixbuf =
        entry.icon_rgba.empty()
            ? nullptr
            : pixbuf_from_pixels(entry.icon_rgba, entry.icon_width, entry.icon_height);
    if (pixbuf != nullptr) {
      // Menu icons are shown at the usual 16 pixels.
      GdkPixbuf* small = gdk_pixbuf_scale_simple(pixbuf, 16, 16, GDK_INTERP_BILINEAR);
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(small), FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(item), box);
      g_object_unref(small);
      g_object_unref(pixbuf);
    } else {
      gtk_container_add(GTK_CONTAINER(item), label);
    }
  }
  // Ties the label to the item, so it shows the accelerator added to that item.
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
  gtk_widget_set_sensitive(item, entry.enabled);
  // An entry with a submenu returns here. It gets no accelerator and no activate handler, and only
  // opens its children.
  if (entry.submenu) {
    GtkWidget* menu = gtk_menu_new();
    if (accel != nullptr) gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    fill_menu(GTK_MENU_SHELL(menu), entry.children, accel, chosen);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
    return item;
  }
  if (!entry.accelerator.empty() && accel != nullptr) {
    guint key = 0;
    GdkModifierType mods{};
    // A text that does not parse leaves key 0, and no accelerator is added.
    gtk_accelerator_parse(entry.accelerator.c_str(), &key, &mods);
    if (key != 0) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  }
  g_signal_connect_data(
      item, "activate", G_CALLBACK(on_activate), new Chosen{chosen, entry.id},
      [](gpointer data, GClosure*) { delete static_cast<Chosen*>(data); }, GConnectFlags{});
  return item;
}

}  // namespace

GdkPixbuf* pixbuf_from_pixels(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                              std::uint32_t height) {
  // A 2 by 2 image needs 2*2*4 = 16 bytes. The product is taken in size_t, so large sizes do not
  // wrap in 32 bits.
  const std::size_t size = std::size_t{width} * height * 4;
  if (width == 0 || height == 0 || rgba.size() != size) return nullptr;
  // The bytes are copied, so the pixbuf does not depend on the caller's vector. Its own reference
  // keeps them alive after the unref below.
  GBytes* bytes = g_bytes_new(rgba.data(), size);
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                static_cast<int>(height), static_cast<int>(width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

void fill_menu(GtkMenuShell* shell, const std::vector<TrayMenuEntry>& entries, GtkAccelGroup* accel,
               const MenuChosen& chosen) {
  for (const TrayMenuEntry& entry : entries) {
    GtkWidget* item = make_item(entry, accel, chosen);
    gtk_menu_shell_append(shell, item);
    // show_all also shows the nested box, icon and label that make_item packed into the item.
    gtk_widget_show_all(item);
  }
}

Result<void> run_menu_role(GtkWindow* window, WebKitWebView* view, std::string_view role) {
  // The six editing roles go to the web view. Every other role acts on the window itself.
  const char* editing = role == "copy"         ? WEBKIT_EDITING_COMMAND_COPY
                        : role == "cut"        ? WEBKIT_EDITING_COMMAND_CUT
                        : role == "paste"      ? WEBKIT_EDITING_COMMAND_PASTE
                        : role == "select_all" ? WEBKIT_EDITING_COMMAND_SELECT_ALL
                        : role == "undo"       ? WEBKIT_EDITING_COMMAND_UNDO
                        : role == "redo"       ? WEBKIT_EDITING_COMMAND_REDO
                                               : nullptr;
  if (editing != nullptr) {
    webkit_web_view_execute_editing_command(view, editing);
    return {};
  }
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // The state is read only for the fullscreen toggle. A window without a GdkWindow counts as not
  // fullscreen.
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  if (role == "minimize") {
    gtk_window_iconify(window);
  } else if (role == "maximize") {
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
  } else if (role == "fullscreen") {
    if (state & GDK_WINDOW_STATE_FULLSCREEN) {
      gtk_window_unfullscreen(window);
    } else {
      gtk_window_fullscreen(window);
    }
  } else if (role == "hide") {
    gtk_widget_hide(GTK_WIDGET(window));
  } else if (role == "close_window") {
    gtk_window_close(window);
  } else {
    // An unknown role is reported as an error and changes nothing.
    return support::make_error("no menu action " + std::string(role));
  }
  return {};
}

}  // namespace tavro::shell::gtk
