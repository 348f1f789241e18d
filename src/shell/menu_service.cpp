/*
 * Implements the "menu" service, which lets pages build menu trees node by node and show them as
 * the app menu, a window menu or a popup. MenuService hands each request to a fresh MenuCall,
 * which reads its arguments through ServiceArgs and returns JSON or an error. Every node a page
 * creates is registered in the app's resource table for that page and in core_.page_menus.nodes,
 * and later commands address it by its rid. Commands that edit a node call refresh_page_menus, and
 * the set_as_* commands call apply_window_menus. Nodes go back to pages as [rid, id] handles or
 * [rid, id, kind] entries.
 */
#include "shell/menu_service.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include "shell/accelerator.hpp"
#include "shell/core.hpp"
#include "shell/page_menus.hpp"
#include "shell/service_args.hpp"

namespace tavro::shell {

namespace {

using detail::Core;
using detail::MenuKind;
using detail::MenuNode;
using support::Error;
using support::Result;

// One predefined item: an empty text means the label is absent (Separator) or built from the app
// name (About), and an empty accelerator means it has none.
struct Predefined {
  std::string_view name;  // as pages write it
  std::string_view role;
  std::string_view text;
  std::string_view accelerator;
};
// Searched linearly by name in make.
constexpr std::array<Predefined, 14> kPredefined = {{
    {"Separator", "separator", "", ""},
    {"Copy", "copy", "Copy", "Ctrl+C"},
    {"Cut", "cut", "Cut", "Ctrl+X"},
    {"Paste", "paste", "Paste", "Ctrl+V"},
    {"SelectAll", "select_all", "Select All", "Ctrl+A"},
    {"Undo", "undo", "Undo", "Ctrl+Z"},
    {"Redo", "redo", "Redo", "Ctrl+Shift+Z"},
    {"Minimize", "minimize", "Minimize", ""},
    {"Maximize", "maximize", "Maximize", ""},
    {"Fullscreen", "fullscreen", "Toggle Full Screen", "F11"},
    {"Hide", "hide", "Hide", ""},
    {"CloseWindow", "close_window", "Close Window", "Ctrl+W"},
    {"Quit", "quit", "Quit", "Ctrl+Q"},
    {"About", "about", "", ""},
}};
// The predefined items of another platform's menus.
constexpr std::array<std::string_view, 4> kOtherPlatformItems = {"HideOthers", "ShowAll",
                                                                 "Services", "BringAllToFront"};

// Tries each kind's page name from menu_kind_name in turn; the error lists the names that are
// accepted.
Result<MenuKind> parse_kind(std::string_view name) {
  for (MenuKind k : {MenuKind::Menu, MenuKind::Submenu, MenuKind::Item, MenuKind::Check,
                     MenuKind::Icon, MenuKind::Predefined})
    if (detail::menu_kind_name(k) == name) return k;
  return support::make_error("unknown menu kind " + std::string(name) +
                             " (Menu, Submenu, MenuItem, Check, Icon or Predefined)");
}

// A handle carries the rid and the id; an entry also carries the kind's page name.
Json handle_of(const MenuNode& node) { return Json::array({node.rid, node.id}); }
Json entry_of(const MenuNode& node) {
  return Json::array({node.rid, node.id, detail::menu_kind_name(node.kind)});
}

// Reads one command's arguments and carries it out for the calling page.
class MenuCall {
 public:
  // Keeps references into the request and a string_view of the command, so a MenuCall must live
  // only within the handle call that creates it.
  MenuCall(App& app, std::string_view command, InvokeRequest& request)
      : app_(app),
        core_(*detail::core_of(app)),
        command_(command),
        request_(request),
        args_(request, command) {}

  Result<Json> run();

 private:
  // Separates an absent key, reported as missing, from a present value of the wrong type; optional
  // yields nullptr for an absent key.
  Result<bool> boolean(std::string_view key) const {
    auto value = args_.optional(key);
    if (!value) return support::make_error(value.error());
    if (*value == nullptr) return args_.invalid(key, "missing required key " + std::string(key));
    if (!(*value)->is_boolean()) return args_.wrong_type(key, **value, "a boolean");
    return (*value)->get<bool>();
  }

  // Looks the rid up with the calling page; a rid that is not found becomes an unknown-resource
  // error.
  Result<std::shared_ptr<MenuNode>> node(std::uint64_t rid) const {
    auto found = app_.resources().get<MenuNode>(request_.page, rid);
    if (!found) return support::make_error(unknown_resource_text(rid));
    return found;
  }
  Result<std::shared_ptr<MenuNode>> target() const {
    auto rid = args_.u64("rid");
    if (!rid) return support::make_error(rid.error());
    return node(*rid);
  }
  // The error names the command and the node's kind, for example "set_checked does not apply to a
  // MenuItem".
  Error not_for(const MenuNode& node) const {
    return support::make_error(std::string(command_) + " does not apply to a " +
                               std::string(detail::menu_kind_name(node.kind)));
  }

  Result<std::shared_ptr<MenuNode>> make(MenuKind kind, const Json* options, std::string_view key,
                                         int depth);
  Result<std::shared_ptr<MenuNode>> item_ref(const Json& ref, std::string_view key, int depth);
  Result<std::vector<std::shared_ptr<MenuNode>>> items(const Json& list, std::string_view key,
                                                       int depth);
  Result<void> fits(const MenuNode& menu, const std::vector<std::shared_ptr<MenuNode>>& add) const;
  Result<std::vector<std::shared_ptr<MenuNode>>> items_arg(const MenuNode& menu);
  Result<std::string> window_arg() const;
  Result<std::optional<MenuPoint>> point_arg() const;
  std::shared_ptr<MenuNode> add(std::shared_ptr<MenuNode> node);
  Result<Json> create_default();
  void changed() { detail::refresh_page_menus(core_, request_.page); }

  App& app_;
  Core& core_;
  std::string_view command_;
  InvokeRequest& request_;
  ServiceArgs args_;
};

// The resource table assigns the rid, and a node with no id takes the rid's decimal text, so rid 7
// gets id "7". Owner and rid are set before the node is stored in page_menus.nodes.
std::shared_ptr<MenuNode> MenuCall::add(std::shared_ptr<MenuNode> node) {
  node->owner = request_.page;
  node->rid = app_.resources().add(request_.page, node);
  if (node->id.empty()) node->id = std::to_string(node->rid);
  core_.page_menus.nodes[node->rid] = node;
  return node;
}

// Builds one node of the given kind from an options object (null options means all defaults). It
// reads id, text and enabled first, then the fields that belong to the kind, then any children
// through items at depth + 1. The node is registered only after its own checks and its children
// pass.
Result<std::shared_ptr<MenuNode>> MenuCall::make(MenuKind kind, const Json* options,
                                                 std::string_view key, int depth) {
  // Nesting deeper than this is no menu a person could use.
  if (depth > 16) return args_.invalid(key, "menus nest more than 16 levels deep");
  auto made = std::make_shared<MenuNode>();
  made->kind = kind;
  if (options != nullptr && !options->is_object())
    return args_.wrong_type(key, *options, "an options object");
  const Json none = Json::object();
  // An empty object stands in for absent options so the lookups below need no null checks.
  const Json& o = options ? *options : none;
  auto text_of = [&](const char* name) -> Result<std::optional<std::string>> {
    auto it = o.find(name);
    if (it == o.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return args_.wrong_type(std::string(key) + "." + name, *it, "a string");
    return std::optional<std::string>(it->get<std::string>());
  };
  auto flag_of = [&](const char* name, bool fallback) -> Result<bool> {
    auto it = o.find(name);
    if (it == o.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) return args_.wrong_type(std::string(key) + "." + name, *it, "a boolean");
    return it->get<bool>();
  };

  auto id = text_of("id");
  if (!id) return support::make_error(id.error());
  // An explicit empty id is refused, because an empty id is what tells add to use the rid instead.
  if (id->has_value() && (*id)->empty()) return args_.invalid(std::string(key) + ".id", "empty");
  made->id = id->value_or("");
  auto text = text_of("text");
  if (!text) return support::make_error(text.error());
  made->text = text->value_or("");
  auto enabled = flag_of("enabled", true);
  if (!enabled) return support::make_error(enabled.error());
  made->enabled = *enabled;

  if (kind == MenuKind::Check) {
    auto checked = flag_of("checked", false);
    if (!checked) return support::make_error(checked.error());
    made->checked = *checked;
  }
  if (kind == MenuKind::Item || kind == MenuKind::Check || kind == MenuKind::Icon) {
    auto accelerator = text_of("accelerator");
    if (!accelerator) return support::make_error(accelerator.error());
    if (*accelerator) {
      // The accelerator is validated by converting it to GTK form, and both forms are kept.
      auto gtk = gtk_accelerator(**accelerator);
      if (!gtk) return args_.invalid(std::string(key) + ".accelerator", gtk.error());
      made->accelerator = **accelerator;
      made->gtk_accelerator = *gtk;
    }
  }
  if (kind == MenuKind::Icon) {
    auto it = o.find("icon");
    auto icon =
        detail::read_icon_value(args_, std::string(key) + ".icon", it == o.end() ? nullptr : &*it,
                                app_.resources(), request_.page);
    if (!icon) return support::make_error(icon.error());
    made->icon = std::move(*icon);
  }
  if (kind == MenuKind::Predefined) {
    auto item = o.find("item");
    if (item == o.end() || item->is_null())
      return args_.invalid(std::string(key) + ".item", "a predefined item names its kind");
    std::string name;
    if (item->is_string()) {
      name = item->get<std::string>();
    } else if (item->is_object() && item->size() == 1 && item->begin().key() == "About") {
      name = "About";
    } else {
      return args_.wrong_type(std::string(key) + ".item", *item,
                              "a predefined item's name or { About: ... }");
    }
    const Predefined* found = nullptr;
    for (const auto& p : kPredefined)
      if (p.name == name) found = &p;
    // Names known from another platform get a platform error instead of the unknown-item error.
    if (found == nullptr) {
      for (auto other : kOtherPlatformItems)
        if (other == name)
          return support::make_error("predefined menu item " + name +
                                     " is not supported on this platform");
      return args_.invalid(std::string(key) + ".item", "unknown predefined menu item " + name);
    }
    made->role = std::string(found->role);
    // A text given by the page overrides the default label; About becomes "About " followed by the
    // app name.
    if (!text->has_value())
      made->text = found->role == "about" ? "About " + core_.info.name : std::string(found->text);
    if (!found->accelerator.empty()) {
      made->accelerator = std::string(found->accelerator);
      made->gtk_accelerator = gtk_accelerator(found->accelerator).value();
    }
  }
  if (kind == MenuKind::Menu || kind == MenuKind::Submenu) {
    auto list = o.find("items");
    // Only Menu and Submenu read items; for other kinds an items key is ignored.
    if (list != o.end() && !list->is_null()) {
      auto children = items(*list, std::string(key) + ".items", depth + 1);
      if (!children) return support::make_error(children.error());
      // fits runs before the children are attached, so a rejected list leaves the node without
      // items.
      if (auto ok = fits(*made, *children); !ok) return support::make_error(ok.error());
      made->items = std::move(*children);
    }
  }
  return add(std::move(made));
}

Result<std::shared_ptr<MenuNode>> MenuCall::item_ref(const Json& ref, std::string_view key,
                                                     int depth) {
  // Accepts a rid, an array whose first element is a rid, an object with a rid, or an options
  // object that makes a new node.
  if (ref.is_number_unsigned()) return node(ref.get<std::uint64_t>());
  if (ref.is_array() && !ref.empty() && ref[0].is_number_unsigned())
    return node(ref[0].get<std::uint64_t>());
  if (ref.is_object()) {
    if (auto rid = ref.find("rid"); rid != ref.end() && rid->is_number_unsigned())
      return node(rid->get<std::uint64_t>());
    // Without an explicit kind, the kind is inferred from the keys in this order: item gives
    // Predefined, items gives Submenu, checked gives Check, icon gives Icon, and anything else
    // gives Item. For example {"text":"Open","checked":true} becomes a Check.
    MenuKind kind = MenuKind::Item;
    if (auto k = ref.find("kind"); k != ref.end() && k->is_string()) {
      auto parsed = parse_kind(k->get<std::string>());
      if (!parsed) return args_.invalid(key, parsed.error());
      kind = *parsed;
    } else if (ref.contains("item")) {
      kind = MenuKind::Predefined;
    } else if (ref.contains("items")) {
      kind = MenuKind::Submenu;
    } else if (ref.contains("checked")) {
      kind = MenuKind::Check;
    } else if (ref.contains("icon")) {
      kind = MenuKind::Icon;
    }
    return make(kind, &ref, key, depth);
  }
  return args_.wrong_type(key, ref, "a menu item: its rid, [rid, kind] or its options");
}

Result<std::vector<std::shared_ptr<MenuNode>>> MenuCall::items(const Json& list,
                                                               std::string_view key, int depth) {
  std::vector<std::shared_ptr<MenuNode>> out;
  // One [rid, kind] pair stands for itself.
  if (list.is_array() && list.size() == 2 && list[0].is_number_unsigned() && list[1].is_string()) {
    auto one = item_ref(list, key, depth);
    if (!one) return support::make_error(one.error());
    out.push_back(std::move(*one));
    return out;
  }
  // A single reference that is not an array counts as a list of one.
  if (!list.is_array()) {
    auto one = item_ref(list, key, depth);
    if (!one) return support::make_error(one.error());
    out.push_back(std::move(*one));
    return out;
  }
  for (const Json& ref : list) {
    auto one = item_ref(ref, key, depth);
    if (!one) return support::make_error(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

// A Menu may not be a child, and an item that already holds the target would create a cycle, as
// when a submenu is appended into one of its own descendants.
Result<void> MenuCall::fits(const MenuNode& menu,
                            const std::vector<std::shared_ptr<MenuNode>>& add) const {
  for (const auto& item : add) {
    if (item->kind == MenuKind::Menu)
      return support::make_error("a Menu cannot be an item of another menu; use a Submenu");
    if (item->holds(&menu)) return support::make_error("a menu cannot hold itself");
  }
  return {};
}

// The page's items start at depth 1, one level below the menu they join.
Result<std::vector<std::shared_ptr<MenuNode>>> MenuCall::items_arg(const MenuNode& menu) {
  auto list = args_.optional("items");
  if (!list) return support::make_error(list.error());
  if (*list == nullptr) return args_.invalid("items", "missing required key items");
  auto out = items(**list, "items", 1);
  if (!out) return out;
  if (auto ok = fits(menu, *out); !ok) return support::make_error(ok.error());
  return out;
}

// Defaults to the window of the calling page, and the window must exist in the backend.
Result<std::string> MenuCall::window_arg() const {
  auto label = args_.optional_string("window");
  if (!label) return support::make_error(label.error());
  std::string out = label->value_or(request_.window_label);
  if (!core_.backend->has_window(out)) return support::make_error("window not found: " + out);
  return out;
}

// Returns no point when at is absent. Otherwise it accepts {x, y} or that object wrapped in
// Logical or Physical; for example {Physical:{x:10,y:20}} gives physical true, x 10 and y 20.
Result<std::optional<MenuPoint>> MenuCall::point_arg() const {
  auto value = args_.optional("at");
  if (!value) return support::make_error(value.error());
  if (*value == nullptr) return std::optional<MenuPoint>();
  const Json* at = *value;
  MenuPoint point;
  if (at->is_object() && at->size() == 1 && (at->contains("Logical") || at->contains("Physical"))) {
    point.physical = at->contains("Physical");
    // Descends into the wrapper's single value.
    at = &*at->begin();
  }
  auto x = at->is_object() ? at->find("x") : at->end();
  auto y = at->is_object() ? at->find("y") : at->end();
  if (!at->is_object() || x == at->end() || y == at->end() || !x->is_number() || !y->is_number())
    return args_.invalid("at",
                         "expected a position { x, y }, or { Logical: { x, y } } or "
                         "{ Physical: { x, y } }");
  point.x = x->get<double>();
  point.y = y->get<double>();
  // Negative coordinates are refused; there is no upper bound check here.
  if (point.x < 0 || point.y < 0)
    return args_.invalid("at", "the position lies outside the window");
  return std::optional<MenuPoint>(point);
}

// Builds the default menu bar through the same make path as page options: an app-named submenu
// with About, a separator and Quit, then Edit, View and Window. The Json separator is copied at
// each use, so every use makes its own node.
Result<Json> MenuCall::create_default() {
  auto pre = [](const char* name) { return Json{{"item", name}}; };
  Json sep = pre("Separator");
  Json options = {
      {"items",
       Json::array({
           Json{{"text", core_.info.name},
                {"items",
                 Json::array({Json{{"item", Json{{"About", nullptr}}}}, sep, pre("Quit")})}},
           Json{{"text", "Edit"},
                {"items", Json::array({pre("Undo"), pre("Redo"), sep, pre("Cut"), pre("Copy"),
                                       pre("Paste"), sep, pre("SelectAll")})}},
           Json{{"text", "View"}, {"items", Json::array({pre("Fullscreen")})}},
           Json{
               {"text", "Window"},
               {"items", Json::array({pre("Minimize"), pre("Maximize"), sep, pre("CloseWindow")})}},
       })}};
  auto menu = make(MenuKind::Menu, &options, "options", 0);
  if (!menu) return support::make_error(menu.error());
  return handle_of(**menu);
}

// The two nsapp commands are refused before anything else, new and create_default need no target,
// and every later command first resolves the rid argument.
Result<Json> MenuCall::run() {
  const std::string_view c = command_;
  if (c == "set_as_windows_menu_for_nsapp" || c == "set_as_help_menu_for_nsapp")
    return support::make_error(std::string(c) + " is not supported on this platform");
  if (c == "new") {
    auto kind_name = args_.string("kind");
    if (!kind_name) return support::make_error(kind_name.error());
    auto kind = parse_kind(*kind_name);
    if (!kind) return args_.invalid("kind", kind.error());
    auto options = args_.optional("options");
    if (!options) return support::make_error(options.error());
    auto made = make(*kind, *options, "options", 0);
    if (!made) return support::make_error(made.error());
    return handle_of(**made);
  }
  if (c == "create_default") return create_default();

  auto target_node = target();
  if (!target_node) return support::make_error(target_node.error());
  MenuNode& n = **target_node;
  const bool container = n.kind == MenuKind::Menu || n.kind == MenuKind::Submenu;

  if (c == "append" || c == "prepend" || c == "insert") {
    if (!container) return not_for(n);
    // append inserts at the end and prepend at 0; insert takes a position up to the item count, so
    // with 3 items position 3 appends and 4 is refused.
    std::size_t at = c == "append" ? n.items.size() : 0;
    if (c == "insert") {
      auto position = args_.u64("position");
      if (!position) return support::make_error(position.error());
      if (*position > n.items.size())
        return args_.invalid("position", "position " + std::to_string(*position) +
                                             " is past the end of the menu (" +
                                             std::to_string(n.items.size()) + " items)");
      at = static_cast<std::size_t>(*position);
    }
    auto add = items_arg(n);
    if (!add) return support::make_error(add.error());
    // Items are shared pointers, so the same node can sit in more than one menu.
    n.items.insert(n.items.begin() + static_cast<std::ptrdiff_t>(at), add->begin(), add->end());
    changed();
    return Json();
  }
  if (c == "remove") {
    if (!container) return not_for(n);
    auto ref = args_.optional("item");
    if (!ref) return support::make_error(ref.error());
    if (*ref == nullptr) return args_.invalid("item", "missing required key item");
    // Only a rid or an array form is accepted, so remove never creates a new node from an options
    // object.
    if (!(*ref)->is_number_unsigned() && !((*ref)->is_array() && !(*ref)->empty()))
      return args_.wrong_type("item", **ref, "a menu item: its rid or [rid, kind]");
    auto item = item_ref(**ref, "item", 1);
    if (!item) return support::make_error(item.error());
    // Matches by node identity and removes the first occurrence only.
    auto it = std::find(n.items.begin(), n.items.end(), *item);
    if (it == n.items.end())
      return support::make_error("menu item " + std::to_string((*item)->rid) +
                                 " is not in this menu");
    n.items.erase(it);
    changed();
    return Json();
  }
  if (c == "remove_at") {
    if (!container) return not_for(n);
    auto position = args_.u64("position");
    if (!position) return support::make_error(position.error());
    // Unlike insert, a position past the end is not an error and yields null.
    if (*position >= n.items.size()) return Json();
    auto gone = n.items[static_cast<std::size_t>(*position)];
    n.items.erase(n.items.begin() + static_cast<std::ptrdiff_t>(*position));
    changed();
    return entry_of(*gone);
  }
  if (c == "items") {
    if (!container) return not_for(n);
    Json out = Json::array();
    for (const auto& item : n.items) out.push_back(entry_of(*item));
    return out;
  }
  if (c == "get") {
    if (!container) return not_for(n);
    auto id = args_.string("id");
    if (!id) return support::make_error(id.error());
    // Depth first, in menu order.
    std::function<const MenuNode*(const MenuNode&)> find =
        [&](const MenuNode& m) -> const MenuNode* {
      for (const auto& item : m.items) {
        if (item->id == *id) return item.get();
        if (const MenuNode* below = find(*item)) return below;
      }
      return static_cast<const MenuNode*>(nullptr);
    };
    const MenuNode* found = find(n);
    return found ? entry_of(*found) : Json();
  }
  if (c == "popup") {
    if (!container) return not_for(n);
    auto window = window_arg();
    if (!window) return support::make_error(window.error());
    auto at = point_arg();
    if (!at) return support::make_error(at.error());
    if (auto shown = core_.backend->popup_menu(*window, detail::menu_entries(n), *at); !shown)
      return support::make_error("cannot show the menu: " + shown.error());
    // Remembers which page's menu is shown as the popup in this window, replacing any earlier one.
    core_.page_menus.popups[*window] = detail::ShownMenu{request_.page, *target_node};
    return Json();
  }
  if (c == "set_as_app_menu" || c == "set_as_window_menu") {
    if (n.kind != MenuKind::Menu) return not_for(n);
    // The previous menu is returned only when the calling page owns it; another page's menu yields
    // null.
    auto previous = [&](const std::optional<detail::ShownMenu>& shown) {
      return shown && shown->owner == request_.page ? handle_of(*shown->menu) : Json();
    };
    Json answer;
    if (c == "set_as_app_menu") {
      answer = previous(core_.page_menus.app_menu);
      core_.page_menus.app_menu = detail::ShownMenu{request_.page, *target_node};
    } else {
      auto window = window_arg();
      if (!window) return support::make_error(window.error());
      auto& menus = core_.page_menus.window_menus;
      auto it = menus.find(*window);
      answer = previous(it == menus.end() ? std::nullopt : std::optional(it->second));
      menus[*window] = detail::ShownMenu{request_.page, *target_node};
    }
    // Runs after either assignment so the backend shows the new menus.
    detail::apply_window_menus(core_);
    return answer;
  }
  if (c == "text" || c == "set_text") {
    // text applies to every kind except Menu, Predefined items included.
    if (n.kind == MenuKind::Menu) return not_for(n);
    if (c == "text") return Json(n.text);
    auto text = args_.string("text");
    if (!text) return support::make_error(text.error());
    n.text = *text;
    changed();
    return Json();
  }
  if (c == "is_enabled" || c == "set_enabled") {
    if (n.kind == MenuKind::Menu || n.kind == MenuKind::Predefined) return not_for(n);
    if (c == "is_enabled") return Json(n.enabled);
    auto enabled = boolean("enabled");
    if (!enabled) return support::make_error(enabled.error());
    n.enabled = *enabled;
    changed();
    return Json();
  }
  if (c == "set_accelerator") {
    if (n.kind != MenuKind::Item && n.kind != MenuKind::Check && n.kind != MenuKind::Icon)
      return not_for(n);
    auto accelerator = args_.optional_string("accelerator");
    if (!accelerator) return support::make_error(accelerator.error());
    std::string gtk;
    if (*accelerator) {
      auto parsed = gtk_accelerator(**accelerator);
      if (!parsed) return args_.invalid("accelerator", parsed.error());
      gtk = *parsed;
    }
    // A missing or null accelerator clears both forms.
    n.accelerator = accelerator->value_or("");
    n.gtk_accelerator = gtk;
    changed();
    return Json();
  }
  if (c == "is_checked" || c == "set_checked") {
    if (n.kind != MenuKind::Check) return not_for(n);
    if (c == "is_checked") return Json(n.checked);
    auto checked = boolean("checked");
    if (!checked) return support::make_error(checked.error());
    n.checked = *checked;
    changed();
    return Json();
  }
  if (c == "set_icon") {
    if (n.kind != MenuKind::Icon) return not_for(n);
    auto icon = detail::read_icon(args_, "icon", app_.resources(), request_.page);
    if (!icon) return support::make_error(icon.error());
    n.icon = std::move(*icon);
    changed();
    return Json();
  }
  // Reached for a command name that none of the branches above handles.
  return support::make_error("Command plugin:menu|" + std::string(c) + " not found");
}

// Every command run() answers, the two nsapp commands included, even though run() only refuses
// those.
constexpr std::array<std::string_view, 22> kCommands = {"append",
                                                        "create_default",
                                                        "get",
                                                        "insert",
                                                        "is_checked",
                                                        "is_enabled",
                                                        "items",
                                                        "new",
                                                        "popup",
                                                        "prepend",
                                                        "remove",
                                                        "remove_at",
                                                        "set_accelerator",
                                                        "set_as_app_menu",
                                                        "set_as_help_menu_for_nsapp",
                                                        "set_as_window_menu",
                                                        "set_as_windows_menu_for_nsapp",
                                                        "set_checked",
                                                        "set_enabled",
                                                        "set_icon",
                                                        "set_text",
                                                        "text"};

class MenuService : public Service {
 public:
  std::string_view name() const override { return "menu"; }
  // A new MenuCall is made for each request and is gone when run() returns.
  bool handle(App& app, std::string_view command, InvokeRequest& request) override {
    return answer_at_once(kCommands, command, request,
                          [&] { return MenuCall(app, command, request).run(); });
  }
};

}  // namespace

std::unique_ptr<Service> make_menu_service() { return std::make_unique<MenuService>(); }

}  // namespace tavro::shell
