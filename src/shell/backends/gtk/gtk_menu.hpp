#pragma once

// Window menus with GTK: a menu bar or popup built from the shell's entries, and
// the actions of the predefined items on a window and its web view.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/backend.hpp"

namespace tavro::shell::gtk {

// Called with the chosen item's id, from the main loop after the menu has closed.
using MenuChosen = std::function<void(const std::string& item_id)>;

// Fills a menu bar or menu with the entries; accelerators go to `accel` (may be nullptr).
void fill_menu(GtkMenuShell* shell, const std::vector<TrayMenuEntry>& entries, GtkAccelGroup* accel,
               const MenuChosen& chosen);

// A pixbuf that copies the pixels; nullptr for an empty or inconsistent image.
GdkPixbuf* pixbuf_from_pixels(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                              std::uint32_t height);

Result<void> run_menu_role(GtkWindow* window, WebKitWebView* view, std::string_view role);

}  // namespace tavro::shell::gtk
