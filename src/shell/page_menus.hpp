#pragma once

// Menus and tray icons that pages make (the "menu" and "tray" services): their
// model, where they are shown, and how a click finds its way back to the page.
// Everything here is used on the main thread; only resource destructors may run
// elsewhere.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/backend.hpp"
#include "shell/image.hpp"
#include "shell/invoke.hpp"
#include "shell/resources.hpp"

namespace tavro::shell::detail {

struct Core;

enum class MenuKind { Menu, Submenu, Item, Check, Icon, Predefined };

// The kind's name as pages write it: "Menu", "Submenu", "MenuItem", "Check",
// "Icon", "Predefined".
std::string_view menu_kind_name(MenuKind kind);

// A menu, a submenu or an item: a resource of the page that made it. An item may
// stand in several menus at once.
struct MenuNode : Resource {
  MenuKind kind = MenuKind::Item;
  std::uint64_t rid = 0;
  PageRef owner;
  std::string id;  // the page's name for it, reported with its clicks
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;      // as the page wrote it
  std::string gtk_accelerator;  // the same in GTK's syntax
  std::optional<Image> icon;
  std::string role;  // a predefined item's action ("copy", "quit", "separator", ...)
  std::vector<std::shared_ptr<MenuNode>> items;  // of a menu or submenu

  // True when `other` is this node or lies anywhere below it.
  bool holds(const MenuNode* other) const;
};

// A tray icon a page made. Its destructor (page gone, resource closed) removes the
// icon from the desktop, through the main thread.
struct PageTray : Resource {
  ~PageTray() override;

  std::weak_ptr<Core> core;
  std::uint64_t rid = 0;
  PageRef owner;
  std::string id;
  std::shared_ptr<MenuNode> menu;
  Image icon;
  std::string tooltip;
  std::string title;
  bool visible = true;
  bool menu_on_left_click = true;
  bool icon_as_template = false;
  std::optional<std::string> temp_dir_path;
};

// A page's handle of a tray icon the application made: it may be read, not changed.
struct AppTrayHandle : Resource {
  std::string id;
};

struct ShownMenu {
  PageRef owner;
  std::shared_ptr<MenuNode> menu;
};

struct PageMenus {
  std::map<std::uint64_t, std::weak_ptr<MenuNode>> nodes;  // by rid
  std::map<std::string, ShownMenu, std::less<>> window_menus;
  std::optional<ShownMenu> app_menu;
  // The popup last shown on each window, kept until the next one so its clicks resolve.
  std::map<std::string, ShownMenu, std::less<>> popups;
  std::map<std::string, std::weak_ptr<PageTray>, std::less<>> trays;
};

// The backend's entries for a menu's items; every item's backend id names its node.
std::vector<TrayMenuEntry> menu_entries(const MenuNode& menu);

// Sends the menu bars and tray menus that show the page's menus to the backend again.
void refresh_page_menus(Core& core, const PageRef& owner);
// The menu bar each window shows now: its own, else the application menu, else none.
void apply_window_menus(Core& core);

// Clicks from the backend.
void on_page_menu_click(Core& core, const std::string& window_label, const std::string& item_id);
void on_page_tray_menu(Core& core, const std::string& tray_id, const std::string& item_id);
void on_page_tray_click(Core& core, const TrayClick& click);

// The page has ended: its menu bars, popups and trays go.
void release_page_menus(Core& core, const PageRef& page);

// Event names the page listens to.
inline constexpr std::string_view kMenuEvent = "menu-event";
inline constexpr std::string_view kTrayIconEvent = "tray-icon-event";

}  // namespace tavro::shell::detail

namespace tavro::shell {
class ServiceArgs;
class App;
}  // namespace tavro::shell

namespace tavro::shell::detail {

// An icon argument: an image resource of the page (its rid), `{ "rgba": [bytes],
// "width": w, "height": h }`, or the bytes of a PNG, JPEG or ICO file (an array of
// byte values). Absent or null: nullopt.
support::Result<std::optional<Image>> read_icon(const ServiceArgs& args, std::string_view key,
                                                const ResourceTable& resources,
                                                const PageRef& page);
// The same for a value found elsewhere (`icon` may be nullptr); errors name `key`.
support::Result<std::optional<Image>> read_icon_value(const ServiceArgs& args, std::string_view key,
                                                      const Json* icon,
                                                      const ResourceTable& resources,
                                                      const PageRef& page);

// Delivers an event to the listeners of one page only.
void emit_to_page(Core& core, const PageRef& page, std::string_view event, const Json& payload);

}  // namespace tavro::shell::detail
