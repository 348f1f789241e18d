/*
 * Handles the page-facing "tray" commands. TrayService accepts the names in kCommands and gives
 * each call a fresh TrayCall, whose run picks a branch by command name. "new" validates every
 * option, registers a PageTray as a page resource, asks the backend to show it, and records it in
 * core_.page_menus.trays, a registry keyed by id whose entries are locked before use. Application
 * trays in core_.trays can be looked up through an AppTrayHandle but never changed or removed by a
 * page. The set_* commands find the page's own tray by rid, store the new value on the PageTray
 * first and only then forward it to the backend, so the stored value changes even when the backend
 * call fails.
 */
#include <algorithm>
#include <array>

#include "shell/core.hpp"
#include "shell/menu_service.hpp"
#include "shell/page_menus.hpp"
#include "shell/service_args.hpp"

namespace tavro::shell {

namespace {

using detail::AppTrayHandle;
using detail::Core;
using detail::MenuKind;
using detail::MenuNode;
using detail::PageTray;
using support::Result;

// Shared error text, used both when a rid names an application tray's handle and when remove_by_id
// names an application tray.
std::string app_tray_text(std::string_view id) {
  return "the tray icon " + std::string(id) +
         " belongs to the application: a page may look it up but not change or remove it";
}

// Lives for one command invocation only; args_ reads that request's arguments and builds its error
// results.
class TrayCall {
 public:
  TrayCall(App& app, std::string_view command, InvokeRequest& request)
      : app_(app),
        core_(*detail::core_of(app)),
        command_(command),
        request_(request),
        args_(request, command) {}

  Result<Json> run();

 private:
  // A required boolean: a missing key and a non-boolean value give different errors, so {} reports
  // the missing key while {"visible": 1} reports the wrong type.
  Result<bool> boolean(std::string_view key) const {
    auto value = args_.optional(key);
    if (!value) return support::make_error(value.error());
    if (*value == nullptr) return args_.invalid(key, "missing required key " + std::string(key));
    if (!(*value)->is_boolean()) return args_.wrong_type(key, **value, "a boolean");
    return (*value)->get<bool>();
  }
  // A menu of the page for a tray: its rid or [rid, kind]; nullptr for none.
  Result<std::shared_ptr<MenuNode>> menu_value(std::string_view key, const Json* value) const {
    // An absent key and an explicit null both mean "no menu" and give an empty pointer rather than
    // an error.
    if (value == nullptr || value->is_null()) return std::shared_ptr<MenuNode>();
    const Json* rid = value;
    // For [rid, kind] only the first element is read as the rid and the kind element is not
    // checked here; an empty array stays as it is and fails the unsigned check below.
    if (value->is_array() && !value->empty()) rid = &(*value)[0];
    if (!rid->is_number_unsigned())
      return args_.wrong_type(key, *value, "a menu: its rid or [rid, kind]");
    // The lookup is scoped to the requesting page, so a rid of another page's menu is reported as
    // unknown.
    auto menu = app_.resources().get<MenuNode>(request_.page, rid->get<std::uint64_t>());
    if (!menu) return support::make_error(unknown_resource_text(rid->get<std::uint64_t>()));
    // Only a Menu or a Submenu can be a tray's menu; any other kind is rejected by its name.
    if (menu->kind != MenuKind::Menu && menu->kind != MenuKind::Submenu)
      return args_.invalid(key, "a tray's menu is a Menu or a Submenu, not a " +
                                    std::string(detail::menu_kind_name(menu->kind)));
    return menu;
  }
  // The application-handle lookup comes second so that a rid of an application tray gets an error
  // saying it cannot be changed, instead of "unknown".
  Result<std::shared_ptr<PageTray>> target() const {
    auto rid = args_.u64("rid");
    if (!rid) return support::make_error(rid.error());
    if (auto tray = app_.resources().get<PageTray>(request_.page, *rid)) return tray;
    if (auto handle = app_.resources().get<AppTrayHandle>(request_.page, *rid))
      return support::make_error(app_tray_text(handle->id));
    return support::make_error(unknown_resource_text(*rid));
  }
  // An expired registry entry counts as absent, so a tray whose resource has been released no
  // longer blocks its id.
  std::shared_ptr<PageTray> live(std::string_view id) const {
    auto it = core_.page_menus.trays.find(id);
    return it == core_.page_menus.trays.end() ? nullptr : it->second.lock();
  }
  // A successful backend call answers null; a failed one is prefixed. Either way the caller has
  // already stored the new value on the tray.
  Result<Json> done(Result<void> outcome) const {
    if (!outcome) return support::make_error("cannot change the tray icon: " + outcome.error());
    return Json();
  }
  Result<Json> make();

  App& app_;
  Core& core_;
  std::string_view command_;
  InvokeRequest& request_;
  ServiceArgs args_;
};

// Every option is parsed and validated before anything is registered, so a bad option leaves no
// resource behind.
Result<Json> TrayCall::make() {
  auto options = args_.optional("options");
  if (!options) return support::make_error(options.error());
  // Used when options is absent or null, so every lookup below simply finds nothing.
  const Json none = Json::object();
  if (*options != nullptr && !(*options)->is_object())
    return args_.wrong_type("options", **options, "an options object");
  const Json& o = *options ? **options : none;
  auto text_of = [&](const char* name) -> Result<std::optional<std::string>> {
    auto it = o.find(name);
    if (it == o.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return args_.wrong_type(std::string("options.") + name, *it, "a string");
    return std::optional<std::string>(it->get<std::string>());
  };
  auto flag_of = [&](const char* name, bool fallback) -> Result<bool> {
    auto it = o.find(name);
    if (it == o.end() || it->is_null()) return fallback;
    if (!it->is_boolean())
      return args_.wrong_type(std::string("options.") + name, *it, "a boolean");
    return it->get<bool>();
  };
  auto find = [&](const char* name) -> const Json* {
    auto it = o.find(name);
    return it == o.end() ? nullptr : &*it;
  };

  auto tray = std::make_shared<PageTray>();
  tray->core = detail::core_of(app_);
  tray->owner = request_.page;
  auto id = text_of("id");
  if (!id) return support::make_error(id.error());
  // An explicit empty id is rejected, while a missing id leads to a generated one further down.
  if (*id && (*id)->empty()) return args_.invalid("options.id", "empty");
  auto tooltip = text_of("tooltip");
  if (!tooltip) return support::make_error(tooltip.error());
  auto title = text_of("title");
  if (!title) return support::make_error(title.error());
  auto temp_dir = text_of("tempDirPath");
  if (!temp_dir) return support::make_error(temp_dir.error());
  auto as_template = flag_of("iconAsTemplate", false);
  if (!as_template) return support::make_error(as_template.error());
  auto on_left = flag_of("menuOnLeftClick", true);
  if (!on_left) return support::make_error(on_left.error());
  // When present, showMenuOnLeftClick overrides menuOnLeftClick; both default to true.
  if (o.contains("showMenuOnLeftClick")) on_left = flag_of("showMenuOnLeftClick", true);
  if (!on_left) return support::make_error(on_left.error());
  auto icon =
      detail::read_icon_value(args_, "options.icon", find("icon"), app_.resources(), request_.page);
  if (!icon) return support::make_error(icon.error());
  auto menu = menu_value("options.menu", find("menu"));
  if (!menu) return support::make_error(menu.error());

  // The registry is not per page, so a given id collides with an application tray or with a live
  // tray of any page. This check runs before a rid is allocated.
  if (*id && (core_.trays.contains(**id) || live(**id)))
    return support::make_error("tray icon already exists: " + **id);
  tray->tooltip = tooltip->value_or("");
  tray->title = title->value_or("");
  tray->temp_dir_path = *temp_dir;
  tray->icon_as_template = *as_template;
  tray->menu_on_left_click = *on_left;
  if (*icon) tray->icon = std::move(**icon);
  tray->menu = *menu;
  tray->rid = app_.resources().add(request_.page, tray);
  // A generated id is built from the rid, for example rid 7 gives "tray-7". The rid exists only
  // after add, so this id is checked for a collision afterwards, and on a collision the new
  // resource is closed again.
  tray->id = id->value_or("tray-" + std::to_string(tray->rid));
  if (!id->has_value() && (core_.trays.contains(tray->id) || live(tray->id))) {
    (void)app_.resources().close(request_.page, tray->rid);
    return support::make_error("tray icon already exists: " + tray->id);
  }
  // One of the page's trays whose removal is still on its way.
  auto& registry = core_.page_menus.trays;
  // Any entry still here has expired, since live() returning a tray for this id was rejected
  // above; it is dropped and its icon removed from the backend before a new one takes the same id.
  if (auto old = registry.find(tray->id); old != registry.end()) {
    registry.erase(old);
    (void)core_.backend->remove_tray(tray->id);
  }

  TraySpec spec;
  spec.id = tray->id;
  spec.icon = tray->icon.view();
  spec.tooltip = tray->tooltip;
  spec.title = tray->title;
  spec.menu_on_left_click = tray->menu_on_left_click;
  if (tray->menu) spec.menu = detail::menu_entries(*tray->menu);
  // If the backend cannot show the icon, the resource is closed so the page is not left holding a
  // rid for a tray that never appeared.
  if (auto made = core_.backend->create_tray(spec); !made) {
    (void)app_.resources().close(request_.page, tray->rid);
    return support::make_error("cannot show the tray icon: " + made.error());
  }
  // The registry only observes the tray (live() locks the entry); the page's resource table owns
  // it.
  registry[tray->id] = tray;
  // The answer is [rid, id], for example [7, "tray-7"].
  return Json::array({tray->rid, tray->id});
}

Result<Json> TrayCall::run() {
  const std::string_view c = command_;
  if (c == "new") return make();
  if (c == "get_by_id" || c == "remove_by_id") {
    auto id = args_.string("id");
    if (!id) return support::make_error(id.error());
    // Application trays are checked first. get_by_id on one adds a new handle resource on every
    // call, so two lookups give two rids for the same icon.
    if (core_.trays.contains(*id)) {
      if (c == "remove_by_id") return support::make_error(app_tray_text(*id));
      auto handle = std::make_shared<AppTrayHandle>();
      handle->id = *id;
      return Json::array({app_.resources().add(request_.page, handle), *id});
    }
    auto tray = live(*id);
    // A tray owned by another page counts as not found: get_by_id answers null and remove_by_id
    // fails.
    if (!tray || tray->owner != request_.page) {
      if (c == "get_by_id") return Json();
      return support::make_error("tray icon not found: " + *id);
    }
    if (c == "get_by_id") return Json::array({tray->rid, tray->id});
    // The tray is dropped from the registry, then the backend icon is removed, then the page
    // resource is closed; failures of the last two steps are ignored.
    core_.page_menus.trays.erase(*id);
    (void)core_.backend->remove_tray(*id);
    (void)app_.resources().close(request_.page, tray->rid);
    return Json();
  }

  // Every remaining command acts on one of the page's own trays, found by its rid.
  auto found = target();
  if (!found) return support::make_error(found.error());
  PageTray& tray = **found;
  Backend& backend = *core_.backend;
  if (c == "set_icon" || c == "set_icon_with_as_template") {
    auto icon = detail::read_icon(args_, "icon", app_.resources(), request_.page);
    if (!icon) return support::make_error(icon.error());
    if (c == "set_icon_with_as_template") {
      auto as_template = boolean("asTemplate");
      if (!as_template) return support::make_error(as_template.error());
      tray.icon_as_template = *as_template;
    }
    // When read_icon yields no image the stored icon is cleared, and the backend gets a view of
    // the empty image.
    tray.icon = *icon ? std::move(**icon) : Image{};
    return done(backend.set_tray_icon(tray.id, tray.icon.view()));
  }
  if (c == "set_menu") {
    auto value = args_.optional("menu");
    if (!value) return support::make_error(value.error());
    auto menu = menu_value("menu", *value);
    if (!menu) return support::make_error(menu.error());
    tray.menu = *menu;
    std::vector<TrayMenuEntry> entries;
    if (tray.menu) entries = detail::menu_entries(*tray.menu);
    return done(backend.set_tray_menu(tray.id, entries));
  }
  if (c == "set_tooltip" || c == "set_title" || c == "set_temp_dir_path") {
    // The key depends on the command: "tooltip" for set_tooltip, "title" for set_title and "path"
    // for set_temp_dir_path.
    const char* key = c == "set_tooltip" ? "tooltip" : c == "set_title" ? "title" : "path";
    auto text = args_.optional_string(key);
    if (!text) return support::make_error(text.error());
    if (c == "set_temp_dir_path") {
      // Icons travel to the tray host as pixels; no file is ever written.
      tray.temp_dir_path = *text;
      return Json();
    }
    if (c == "set_tooltip") {
      // A null or missing text clears the tooltip to "" rather than keeping the old one.
      tray.tooltip = text->value_or("");
      return done(backend.set_tray_tooltip(tray.id, tray.tooltip));
    }
    tray.title = text->value_or("");
    return done(backend.set_tray_title(tray.id, tray.title));
  }
  if (c == "set_visible") {
    auto visible = boolean("visible");
    if (!visible) return support::make_error(visible.error());
    // Stored before the backend is told, like every other setter here.
    tray.visible = *visible;
    return done(backend.set_tray_visible(tray.id, *visible));
  }
  if (c == "set_icon_as_template") {
    // Template icons are another platform's; the flag is kept and changes nothing.
    auto as_template = boolean("asTemplate");
    if (!as_template) return support::make_error(as_template.error());
    tray.icon_as_template = *as_template;
    return Json();
  }
  if (c == "set_show_menu_on_left_click") {
    auto on_left = boolean("onLeft");
    if (!on_left) return support::make_error(on_left.error());
    tray.menu_on_left_click = *on_left;
    return done(backend.set_tray_menu_on_left_click(tray.id, *on_left));
  }
  // Reached only for a name that none of the branches above handles.
  return support::make_error("Command plugin:tray|" + std::string(c) + " not found");
}

// The names answer_at_once accepts for this service. The declared size has to match the number of
// names listed.
constexpr std::array<std::string_view, 12> kCommands = {"get_by_id",
                                                        "new",
                                                        "remove_by_id",
                                                        "set_icon",
                                                        "set_icon_as_template",
                                                        "set_icon_with_as_template",
                                                        "set_menu",
                                                        "set_show_menu_on_left_click",
                                                        "set_temp_dir_path",
                                                        "set_title",
                                                        "set_tooltip",
                                                        "set_visible"};

class TrayService : public Service {
 public:
  std::string_view name() const override { return "tray"; }
  // Each accepted command gets its own TrayCall; nothing is kept between calls.
  bool handle(App& app, std::string_view command, InvokeRequest& request) override {
    return answer_at_once(kCommands, command, request,
                          [&] { return TrayCall(app, command, request).run(); });
  }
};

}  // namespace

std::unique_ptr<Service> make_tray_service() { return std::make_unique<TrayService>(); }

}  // namespace tavro::shell
