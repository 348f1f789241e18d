#pragma once

#include <memory>

#include "shell/service.hpp"

namespace tavro::shell {

// "menu": menus, submenus and items as resources of the page, shown as a window's
// menu bar, as the menu bar of every window or as a popup; a chosen item reaches
// its page as the event "menu-event".
std::unique_ptr<Service> make_menu_service();

// "tray": further tray icons that a page makes, with a menu of its own; the
// application's own icons can be looked up but not changed.
std::unique_ptr<Service> make_tray_service();

}  // namespace tavro::shell
