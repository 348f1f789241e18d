/*
 * Turns page-owned menu nodes into backend menu entries and routes backend clicks back to their
 * pages. Nodes sit in core.page_menus.nodes as weak pointers keyed by rid. A backend item id is
 * "menu:" followed by the rid, and node_of_item parses it back, so a click on a freed node finds
 * nothing. A window's bar is its own menu, else the app menu, else none; refresh_page_menus and
 * release_page_menus push bars and tray menus to the backend again when a page's menus change or
 * the page goes. Icons come from an image resource rid, raw RGBA with its size, or encoded image
 * bytes, and each form is bounded to kMaxIconSide per side.
 */
#include "shell/page_menus.hpp"

#include <algorithm>

#include "shell/core.hpp"
#include "shell/image_service.hpp"
#include "shell/service_args.hpp"

namespace tavro::shell::detail {

namespace {

// Ties a backend item id to a node rid; backend_id adds it and node_of_item strips it before
// parsing the digits.
constexpr std::string_view kItemPrefix = "menu:";
// Icons are small pictures: a bound far above any tray or menu size keeps a
// hostile picture from costing much memory.
constexpr std::uint32_t kMaxIconSide = 1024;

// A node with rid 42 gives "menu:42".
std::string backend_id(const MenuNode& node) {
  return std::string(kItemPrefix) + std::to_string(node.rid);
}

// Reverses backend_id: "menu:42" gives the node of rid 42. A missing prefix, any non-digit after
// it, a rid absent from the table or a node that has expired all give nullptr.
std::shared_ptr<MenuNode> node_of_item(Core& core, std::string_view item_id) {
  if (!item_id.starts_with(kItemPrefix)) return nullptr;
  std::uint64_t rid = 0;
  for (char c : item_id.substr(kItemPrefix.size())) {
    if (c < '0' || c > '9') return nullptr;
    rid = rid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  auto it = core.page_menus.nodes.find(rid);
  if (it == core.page_menus.nodes.end()) return nullptr;
  return it->second.lock();
}

// A predefined separator becomes a disabled separator with no id, text or role. Check items carry
// their checked state, icon items their pixels when an icon is set, and menus and submenus their
// children in order.
TrayMenuEntry entry_of(const MenuNode& node, int depth) {
  TrayMenuEntry e;
  if (node.kind == MenuKind::Predefined && node.role == "separator") {
    e.separator = true;
    e.enabled = false;
    return e;
  }
  e.id = backend_id(node);
  e.text = node.text;
  e.enabled = node.enabled;
  e.accelerator = node.gtk_accelerator;
  e.role = node.role;
  switch (node.kind) {
    case MenuKind::Check:
      e.checkable = true;
      e.checked = node.checked;
      break;
    case MenuKind::Icon:
      if (node.icon) {
        e.icon_rgba = node.icon->rgba;
        e.icon_width = node.icon->width;
        e.icon_height = node.icon->height;
      }
      break;
    case MenuKind::Menu:
    case MenuKind::Submenu:
      e.submenu = true;
      // A menu cannot hold itself, so the depth is bounded by the number of menus.
      for (const auto& child : node.items) e.children.push_back(entry_of(*child, depth + 1));
      break;
    default:
      break;
  }
  return e;
}

// A null shown clears the window's bar by sending an empty list; the backend's result is ignored.
void set_menu_of_window(Core& core, const std::string& label, const ShownMenu* shown) {
  std::vector<TrayMenuEntry> entries;
  if (shown) entries = menu_entries(*shown->menu);
  (void)core.backend->set_window_menu(label, entries);
}

}  // namespace

// A value outside the listed kinds falls through the switch to "MenuItem".
std::string_view menu_kind_name(MenuKind kind) {
  switch (kind) {
    case MenuKind::Menu:
      return "Menu";
    case MenuKind::Submenu:
      return "Submenu";
    case MenuKind::Item:
      return "MenuItem";
    case MenuKind::Check:
      return "Check";
    case MenuKind::Icon:
      return "Icon";
    case MenuKind::Predefined:
      return "Predefined";
  }
  return "MenuItem";
}

// Depth-first: true when other is this node or lies anywhere below it.
bool MenuNode::holds(const MenuNode* other) const {
  if (other == this) return true;
  for (const auto& child : items)
    if (child->holds(other)) return true;
  return false;
}

// Only the menu's children become entries; the menu node itself gives none, and nesting starts at
// depth 1.
std::vector<TrayMenuEntry> menu_entries(const MenuNode& menu) {
  std::vector<TrayMenuEntry> out;
  for (const auto& child : menu.items) out.push_back(entry_of(*child, 1));
  return out;
}

// Removal is posted to the core instead of being done here. The task holds only a weak pointer, so
// it does nothing if the core has gone by the time it runs. Erasing only when the table's entry
// has expired keeps a newer tray that reuses the id.
PageTray::~PageTray() {
  auto c = core.lock();
  if (!c) return;
  c->post([weak = core, id = id] {
    auto c = weak.lock();
    if (!c) return;
    auto it = c->page_menus.trays.find(id);
    // The id may already name a newer tray of the page.
    if (it != c->page_menus.trays.end() && it->second.expired()) {
      c->page_menus.trays.erase(it);
      (void)c->backend->remove_tray(id);
    }
  });
}

// Each loaded window gets its own menu when it has one, otherwise the app menu, otherwise an empty
// bar.
void apply_window_menus(Core& core) {
  PageMenus& menus = core.page_menus;
  for (const auto& [label, load] : core.page_loads) {
    auto own = menus.window_menus.find(label);
    if (own != menus.window_menus.end()) {
      set_menu_of_window(core, label, &own->second);
    } else {
      set_menu_of_window(core, label, menus.app_menu ? &*menus.app_menu : nullptr);
    }
  }
}

// Window bars are applied again only when the page owns the app menu or some window menu. Trays
// are refreshed one by one, only those this page owns, and expired ones are skipped.
void refresh_page_menus(Core& core, const PageRef& owner) {
  PageMenus& menus = core.page_menus;
  bool windows = menus.app_menu && menus.app_menu->owner == owner;
  for (const auto& [label, shown] : menus.window_menus) windows = windows || shown.owner == owner;
  if (windows) apply_window_menus(core);
  for (const auto& [id, weak] : menus.trays) {
    auto tray = weak.lock();
    if (!tray || tray->owner != owner) continue;
    std::vector<TrayMenuEntry> entries;
    if (tray->menu) entries = menu_entries(*tray->menu);
    (void)core.backend->set_tray_menu(id, entries);
  }
}

// Sends one message per listener the page registered for this event, each carrying that listener's
// handler id; nothing is sent to a page that is no longer live.
void emit_to_page(Core& core, const PageRef& page, std::string_view event, const Json& payload) {
  if (!core.page_live(page)) return;
  for (const auto& [key, name] : core.listeners) {
    if (key.page != page || name != event) continue;
    Json message = {{"event", name}, {"id", key.handler}, {"payload", payload}};
    (void)core.backend->deliver_to_page(page.window_label, to_json_text(message));
  }
}

namespace {

// A chosen item: a predefined one does its action, any other tells its page.
void activate(Core& core, MenuNode& node, const std::string& window_label) {
  // A disabled item, or an item whose page is no longer live, does nothing.
  if (!node.enabled || !core.page_live(node.owner)) return;
  if (node.kind == MenuKind::Predefined) {
    // Predefined roles act without telling the page: quit exits with code 0, about shows the app's
    // name and version, and any other role except separator goes to the backend.
    if (node.role == "quit") {
      core.app().exit(0);
    } else if (node.role == "about") {
      (void)core.backend->show_about(window_label, core.info.name, core.info.version);
    } else if (node.role != "separator") {
      (void)core.backend->run_menu_role(window_label, node.role);
    }
    return;
  }
  // A check item flips before the event is sent, and its page's bars and trays are pushed again so
  // the new mark shows.
  if (node.kind == MenuKind::Check) {
    node.checked = !node.checked;
    refresh_page_menus(core, node.owner);
  }
  emit_to_page(core, node.owner, kMenuEvent, Json{{"id", node.id}});
}

}  // namespace

// Item ids not of the "menu:" form, or naming no live node, are ignored.
void on_page_menu_click(Core& core, const std::string& window_label, const std::string& item_id) {
  if (auto node = node_of_item(core, item_id)) activate(core, *node, window_label);
}

// The tray must still be in the table and still alive.
void on_page_tray_menu(Core& core, const std::string& tray_id, const std::string& item_id) {
  auto it = core.page_menus.trays.find(tray_id);
  if (it == core.page_menus.trays.end()) return;
  auto tray = it->second.lock();
  if (!tray) return;
  auto node = node_of_item(core, item_id);
  // Only an item of this tray's own menu.
  if (!node || !tray->menu || !tray->menu->holds(node.get())) return;
  activate(core, *node, tray->owner.window_label);
}

void on_page_tray_click(Core& core, const TrayClick& click) {
  auto it = core.page_menus.trays.find(click.tray_id);
  if (it == core.page_menus.trays.end()) return;
  auto tray = it->second.lock();
  if (!tray) return;
  // Any button other than Left or Middle is reported as "Right"; the position is passed on as the
  // backend gave it.
  const char* button = click.button == TrayButton::Left     ? "Left"
                       : click.button == TrayButton::Middle ? "Middle"
                                                            : "Right";
  emit_to_page(core, tray->owner, kTrayIconEvent,
               Json{{"id", tray->id},
                    {"type", "Click"},
                    {"button", button},
                    {"position", {{"x", click.x}, {"y", click.y}}}});
}

// Drops the page's app menu, window menus and popups, and its nodes together with any nodes that
// have already expired. Bars are set again only when an app menu or a window menu went.
void release_page_menus(Core& core, const PageRef& page) {
  PageMenus& menus = core.page_menus;
  bool windows = false;
  if (menus.app_menu && menus.app_menu->owner == page) {
    menus.app_menu.reset();
    windows = true;
  }
  windows = std::erase_if(menus.window_menus,
                          [&](const auto& entry) { return entry.second.owner == page; }) > 0 ||
            windows;
  std::erase_if(menus.popups, [&](const auto& entry) { return entry.second.owner == page; });
  std::erase_if(menus.nodes, [&](const auto& entry) {
    auto node = entry.second.lock();
    return !node || node->owner == page;
  });
  if (windows) {
    // A window whose page has gone loses the bar (its next page sets its own).
    for (const auto& [label, load] : core.page_loads) {
      if (!menus.window_menus.contains(label))
        set_menu_of_window(core, label, menus.app_menu ? &*menus.app_menu : nullptr);
    }
    // The page's own window is not covered by the loop above once it is no longer loaded, so its
    // bar is cleared here.
    if (page.window_label.size() && !core.page_loads.contains(page.window_label))
      set_menu_of_window(core, page.window_label, nullptr);
  }
  // The page's trays go with their resources, which the table releases next.
}

// Errors from reading the argument pass through unchanged; a missing key reads as no icon.
support::Result<std::optional<Image>> read_icon(const ServiceArgs& args, std::string_view key,
                                                const ResourceTable& resources,
                                                const PageRef& page) {
  auto value = args.optional(key);
  if (!value) return support::make_error(value.error());
  return read_icon_value(args, key, *value, resources, page);
}

support::Result<std::optional<Image>> read_icon_value(const ServiceArgs& args, std::string_view key,
                                                      const Json* icon,
                                                      const ResourceTable& resources,
                                                      const PageRef& page) {
  // A missing or null icon is no icon, not an error.
  if (icon == nullptr || icon->is_null()) return std::optional<Image>();
  // Bounds a stored or decoded image to kMaxIconSide per side.
  auto sized = [&](Image image) -> support::Result<std::optional<Image>> {
    if (image.width > kMaxIconSide || image.height > kMaxIconSide)
      return args.invalid(key, "the icon is " + std::to_string(image.width) + "x" +
                                   std::to_string(image.height) + " pixels; at most " +
                                   std::to_string(kMaxIconSide) + "x" +
                                   std::to_string(kMaxIconSide) + " are taken");
    return std::optional<Image>(std::move(image));
  };
  // An unsigned number is the resource id of an image this page holds.
  if (icon->is_number_unsigned()) {
    const auto rid = icon->get<std::uint64_t>();
    auto image = resources.get<ImageResource>(page, rid);
    if (!image) return support::make_error("no image has the resource id " + std::to_string(rid));
    return sized(image->image);
  }
  // Both sides are checked as nonzero and at most kMaxIconSide before any byte is read, which
  // keeps w*h*4 small; a 16x16 icon, for example, needs exactly 1024 bytes.
  if (icon->is_object()) {
    auto rgba = icon->find("rgba");
    auto width = icon->find("width");
    auto height = icon->find("height");
    if (rgba == icon->end() || !rgba->is_array() || width == icon->end() ||
        !width->is_number_unsigned() || height == icon->end() || !height->is_number_unsigned())
      return args.invalid(key, "expected { rgba: [bytes], width: u64, height: u64 }");
    const auto w = width->get<std::uint64_t>();
    const auto h = height->get<std::uint64_t>();
    if (w == 0 || h == 0) return args.invalid(key, "the icon has no pixels");
    if (w > kMaxIconSide || h > kMaxIconSide) {
      return args.invalid(key, "the icon is " + std::to_string(w) + "x" + std::to_string(h) +
                                   " pixels; at most " + std::to_string(kMaxIconSide) + "x" +
                                   std::to_string(kMaxIconSide) + " are taken");
    }
    Image image;
    if (!read_byte_array(*rgba, image.rgba))
      return args.invalid(key, "rgba holds a value that is not a byte");
    if (image.rgba.size() != w * h * 4)
      return args.invalid(key, "rgba holds " + std::to_string(image.rgba.size()) + " bytes; a " +
                                   std::to_string(w) + "x" + std::to_string(h) + " icon has " +
                                   std::to_string(w * h * 4));
    // Both sides are at most kMaxIconSide here, so they fit in 32 bits.
    image.width = static_cast<std::uint32_t>(w);
    image.height = static_cast<std::uint32_t>(h);
    return std::optional<Image>(std::move(image));
  }
  // An array holds encoded image bytes, which are decoded and then bounded.
  if (icon->is_array()) {
    std::vector<std::uint8_t> file;
    if (!read_byte_array(*icon, file))
      return args.invalid(key, "the bytes hold a value that is not a byte");
    // Bounded from the header before any pixel is decoded.
    auto image = decode_image(file);
    if (!image) return args.invalid(key, "the image cannot be read: " + image.error());
    return sized(std::move(*image));
  }
  // Any other JSON type is a type error that names the three accepted forms.
  return args.wrong_type(key, *icon,
                         "an icon (an image rid, { rgba, width, height } or image bytes)");
}

}  // namespace tavro::shell::detail
