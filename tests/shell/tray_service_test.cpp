/*
 * Checks the page-facing tray commands against a shell whose setup has already built the
 * application's own tray "main-tray", which has a two-item menu. Each test sends plugin:tray,
 * plugin:menu and plugin:resources commands through the fixture's ok and error helpers. It then
 * inspects the headless page's model of a tray through page().tray(id). Clicks are simulated with
 * click_tray_item and click_tray_icon. The application tray's handler appends to app_clicks, which
 * is read only on the main thread. Tests call settle() before checking that trays whose resource
 * or page ended are gone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menu_fixture.hpp"

namespace tavro::shell {
namespace {

using testing::MenuFixture;

// Builds an icon argument whose rgba array has exactly w*h*4 entries, all 9, so it passes the
// length check that the tray commands apply. For example, rgba(3, 2) gives 24 entries. The
// std::size_t{w} widens before the multiply.
Json rgba(std::uint32_t w, std::uint32_t h) {
  return {{"rgba", Json(std::vector<int>(std::size_t{w} * h * 4, 9))}, {"width", w}, {"height", h}};
}

// The application's own tray, as the program's setup builds it.
class TrayTest : public MenuFixture {
 protected:
  // Runs the application's setup: two items, a menu of them, then the tray. Any failing step
  // returns an error instead of continuing with a missing piece.
  void SetUp() override {
    start([this](App& app) -> Result<void> {
      auto show = app.create_menu_item("show", "Open", true);
      auto quit = app.create_menu_item("quit", "Quit", true);
      if (!show || !quit) return support::make_error("items");
      auto menu = app.create_menu({MenuEntry{*show}, MenuEntry{*quit}});
      if (!menu) return support::make_error(menu.error());
      // A 2x2 icon needs 2*2*4 = 16 RGBA bytes.
      Image icon{std::vector<std::uint8_t>(16, 1), 2, 2};
      // The tray's handler records each menu event id in app_clicks.
      // TheApplicationsTrayCanBeReadButNotChanged uses it to tell which clicks reached the
      // application.
      auto tray = app.build_tray(
          TrayIconSpec{"main-tray", std::move(icon), "Product", std::move(*menu),
                       [this](App&, const MenuEvent& e) { app_clicks.push_back(e.id); }});
      if (!tray) return support::make_error(tray.error());
      return {};
    });
    // Same as settle(): the main thread works through what start queued before any test body runs.
    page().run_on_main([] {});
  }
  // Runs what the main thread has queued (removals posted by resources that ended).
  void settle() {
    page().run_on_main([] {});
  }

  // Written by the application tray's handler and read inside run_on_main, so both sides stay on
  // one thread.
  std::vector<std::string> app_clicks;  // main thread only
};

TEST_F(TrayTest, NewShowsAFurtherIconWithItsOptions) {
  auto item = make("MenuItem", {{"id", "open"}, {"text", "Open board"}});
  auto menu = make("Menu", {{"items", Json::array({item})}});
  // A command's answer is a [resource id, tray id] pair. A menu is passed as a [resource, kind]
  // pair.
  Json answer = ok("plugin:tray|new", {{"options",
                                        {{"id", "board"},
                                         {"icon", rgba(3, 2)},
                                         {"tooltip", "Board"},
                                         {"title", "Board title"},
                                         {"menu", Json::array({menu, "Menu"})},
                                         {"showMenuOnLeftClick", false}}}});
  ASSERT_TRUE(answer.is_array());
  EXPECT_EQ(answer[1], "board");
  auto tray = page().tray("board");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Board");
  EXPECT_EQ(tray->title, "Board title");
  EXPECT_EQ(tray->icon_width, 3u);
  EXPECT_EQ(tray->icon_height, 2u);
  EXPECT_FALSE(tray->menu_on_left_click);
  ASSERT_EQ(tray->menu.size(), 1u);
  EXPECT_EQ(tray->menu[0].text, "Open board");

  // Without options: an id of its own, no icon, no menu.
  Json bare = ok("plugin:tray|new");
  // A tray made without an id is named after its resource id. For example, resource 7 gives
  // "tray-7".
  EXPECT_EQ(bare[1], "tray-" + std::to_string(bare[0].get<std::uint64_t>()));
  ASSERT_TRUE(page().tray(bare[1].get<std::string>()));
  EXPECT_TRUE(page().tray(bare[1].get<std::string>())->menu.empty());
}

TEST_F(TrayTest, NewRefusesTakenIdsAndBadOptions) {
  ok("plugin:tray|new", {{"options", {{"id", "mine"}}}});
  auto item = make("MenuItem");
  // Each case pairs the arguments of new with the exact error text. The id of the application's
  // tray counts as taken, just like the page's own "mine".
  const std::pair<Json, std::string> cases[] = {
      {{{"options", {{"id", "main-tray"}}}}, "tray icon already exists: main-tray"},
      {{{"options", {{"id", "mine"}}}}, "tray icon already exists: mine"},
      {{{"options", {{"id", ""}}}}, "invalid args `options.id` for command `new`: empty"},
      {{{"options", {{"tooltip", 3}}}},
       "invalid args `options.tooltip` for command `new`: invalid type: number `3`, expected a "
       "string"},
      {{{"options", {{"menu", Json::array({item, "MenuItem"})}}}},
       "invalid args `options.menu` for command `new`: a tray's menu is a Menu or a Submenu, not "
       "a MenuItem"},
      {{{"options", {{"menu", 98765}}}}, "resource id 98765 is invalid"},
      {{{"options", {{"icon", {{"rgba", {1}}, {"width", 1}, {"height", 1}}}}}},
       "invalid args `options.icon` for command `new`: rgba holds 1 bytes; a 1x1 icon has 4"},
      {{{"options", "board"}},
       "invalid args `options` for command `new`: invalid type: string \"board\", expected an "
       "options object"},
  };
  // Streaming args prints the failing case's arguments.
  for (const auto& [args, want] : cases) EXPECT_EQ(error("plugin:tray|new", args), want) << args;
  // Makes the backend's create_tray operation fail with this text. The command must report it with
  // its own prefix.
  page().fail("create_tray", "no bus");
  EXPECT_EQ(error("plugin:tray|new", {{"options", {{"id", "late"}}}}),
            "cannot show the tray icon: no bus");
  // A failed creation must not leave the id registered.
  EXPECT_FALSE(page().tray("late"));
}

TEST_F(TrayTest, SettersChangeThePagesTray) {
  Json answer = ok("plugin:tray|new", {{"options", {{"id", "board"}, {"tooltip", "Old"}}}});
  const auto rid = answer[0].get<std::uint64_t>();
  // An item may be given inline as an object with only its text.
  auto menu = make("Menu", {{"items", Json::array({{{"text", "One"}}})}});

  ok("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", "New tip"}});
  ok("plugin:tray|set_title", {{"rid", rid}, {"title", "New title"}});
  ok("plugin:tray|set_icon", {{"rid", rid}, {"icon", rgba(4, 4)}});
  ok("plugin:tray|set_menu", {{"rid", rid}, {"menu", Json::array({menu, "Menu"})}});
  ok("plugin:tray|set_visible", {{"rid", rid}, {"visible", false}});
  ok("plugin:tray|set_show_menu_on_left_click", {{"rid", rid}, {"onLeft", false}});
  auto tray = page().tray("board");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "New tip");
  EXPECT_EQ(tray->title, "New title");
  EXPECT_EQ(tray->icon_width, 4u);
  EXPECT_FALSE(tray->visible);
  EXPECT_FALSE(tray->menu_on_left_click);
  ASSERT_EQ(tray->menu.size(), 1u);

  // The menu's later changes reach the tray.
  ok("plugin:menu|append", {{"rid", menu}, {"items", Json::array({{{"text", "Two"}}})}});
  // The tray follows the menu resource itself, so an append after set_menu grows the tray's menu
  // from 1 to 2.
  EXPECT_EQ(page().tray("board")->menu.size(), 2u);

  // Accepted with no effect here.
  EXPECT_EQ(ok("plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", "/tmp/x"}}), nullptr);
  EXPECT_EQ(ok("plugin:tray|set_icon_as_template", {{"rid", rid}, {"asTemplate", true}}), nullptr);
  // The template flag does nothing here, but the combined setter still applies the icon, so the
  // width drops from 4 to 1.
  ok("plugin:tray|set_icon_with_as_template",
     {{"rid", rid}, {"icon", rgba(1, 1)}, {"asTemplate", true}});
  EXPECT_EQ(page().tray("board")->icon_width, 1u);

  // Null clears the icon, leaving width 0, and null clears the menu, leaving it empty.
  ok("plugin:tray|set_icon", {{"rid", rid}, {"icon", nullptr}});
  ok("plugin:tray|set_menu", {{"rid", rid}, {"menu", nullptr}});
  EXPECT_EQ(page().tray("board")->icon_width, 0u);
  EXPECT_TRUE(page().tray("board")->menu.empty());

  // The rid is checked and valid, yet the missing visible key is still reported by name.
  EXPECT_EQ(error("plugin:tray|set_visible", {{"rid", rid}}),
            "invalid args `visible` for command `set_visible`: missing required key visible");
  EXPECT_EQ(error("plugin:tray|set_tooltip", {{"rid", 5555}, {"tooltip", "x"}}),
            "resource id 5555 is invalid");
  // A backend failure during a setter gets the "cannot change" prefix rather than the "cannot
  // show" one used by new.
  page().fail("set_tray_title", "host gone");
  EXPECT_EQ(error("plugin:tray|set_title", {{"rid", rid}, {"title", "x"}}),
            "cannot change the tray icon: host gone");
}

TEST_F(TrayTest, TheApplicationsTrayCanBeReadButNotChanged) {
  Json handle = ok("plugin:tray|get_by_id", {{"id", "main-tray"}});
  ASSERT_TRUE(handle.is_array());
  EXPECT_EQ(handle[1], "main-tray");
  const std::string refused =
      "the tray icon main-tray belongs to the application: a page may look it up but not change "
      "or remove it";
  // Every setter is refused with the same text for the application's tray, including the two that
  // otherwise have no effect.
  const std::pair<const char*, Json> setters[] = {
      {"set_tooltip", {{"tooltip", "x"}}},
      {"set_title", {{"title", "x"}}},
      {"set_icon", {{"icon", nullptr}}},
      {"set_menu", {{"menu", nullptr}}},
      {"set_visible", {{"visible", false}}},
      {"set_show_menu_on_left_click", {{"onLeft", false}}},
      {"set_temp_dir_path", {{"path", "/tmp"}}},
      {"set_icon_as_template", {{"asTemplate", true}}},
  };
  for (const auto& [command, args] : setters) {
    Json a = args;
    // The rid comes from the handle that get_by_id returned, so lookup works but mutation through
    // it does not.
    a["rid"] = handle[0];
    EXPECT_EQ(error(std::string("plugin:tray|") + command, a), refused) << command;
  }
  // Removal is refused as well, and the tray's tooltip and two items stay as setup made them.
  EXPECT_EQ(error("plugin:tray|remove_by_id", {{"id", "main-tray"}}), refused);
  auto tray = page().tray("main-tray");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Product");
  ASSERT_EQ(tray->menu.size(), 2u);

  // Its menu still acts for the application, and a page's item of the same id does not.
  auto quit = make("MenuItem", {{"id", "quit"}});
  auto menu = make("Menu", {{"items", Json::array({quit})}});
  // Here the menu is passed as a bare resource id rather than the [rid, kind] pair, and it is
  // accepted.
  ok("plugin:tray|new", {{"options", {{"id", "page-tray"}, {"menu", menu}}}});
  // Only the "show" click on the application's tray should reach app_clicks. The page tray's item,
  // the page item's id sent to the application tray, and an icon click should not.
  page().click_tray_item("main-tray", "show");
  page().click_tray_item("page-tray", item_id(quit));
  page().click_tray_item("main-tray", item_id(quit));
  page().click_tray_icon("main-tray", TrayButton::Left);
  // app_clicks is compared on the main thread, after the queued clicks have been handled there.
  page().run_on_main([&] { EXPECT_EQ(app_clicks, std::vector<std::string>{"show"}); });
}

TEST_F(TrayTest, GetAndRemoveById) {
  Json made = ok("plugin:tray|new", {{"options", {{"id", "board"}}}});
  // get_by_id answers with the same [rid, id] pair that new returned.
  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "board"}}), made);
  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "nothing"}}), nullptr);
  EXPECT_EQ(ok("plugin:tray|remove_by_id", {{"id", "board"}}), nullptr);
  EXPECT_FALSE(page().tray("board"));
  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "board"}}), nullptr);
  EXPECT_EQ(error("plugin:tray|remove_by_id", {{"id", "board"}}), "tray icon not found: board");
  // After removal the old resource id is invalid too, not just the tray id.
  EXPECT_EQ(error("plugin:tray|set_title", {{"rid", made[0]}, {"title", "x"}}),
            "resource id " + std::to_string(made[0].get<std::uint64_t>()) + " is invalid");
  // The id is free again.
  ok("plugin:tray|new", {{"options", {{"id", "board"}}}});
  EXPECT_TRUE(page().tray("board"));
}

TEST_F(TrayTest, ClicksReachTheOwningPage) {
  // Subscribes the page to both event names, so the test can check that unwanted events are absent
  // as well as that wanted ones arrive.
  listen("menu-event", 1);
  listen("tray-icon-event", 2);
  auto open = make("MenuItem", {{"id", "open"}});
  auto off = make("MenuItem", {{"id", "off"}, {"enabled", false}});
  auto menu = make("Menu", {{"items", Json::array({open, off})}});
  auto stray = make("MenuItem", {{"id", "stray"}});
  ok("plugin:tray|new", {{"options", {{"id", "board"}, {"menu", menu}}}});

  // Of these clicks, only the enabled item in this tray's menu and the icon click on an existing
  // tray should produce events.
  page().click_tray_item("board", item_id(open));
  page().click_tray_item("board", item_id(off));
  page().click_tray_item("board", item_id(stray));  // not in this tray's menu
  page().click_tray_icon("board", TrayButton::Right, 100, 7);
  page().click_tray_icon("nothing", TrayButton::Left);
  // The event payload carries the item id given at make time ("open"), not item_id(open). The icon
  // event carries the button and the click position.
  const std::vector<Json> want = {{{"event", "menu-event"}, {"payload", {{"id", "open"}}}},
                                  {{"event", "tray-icon-event"},
                                   {"payload",
                                    {{"id", "board"},
                                     {"type", "Click"},
                                     {"button", "Right"},
                                     {"position", {{"x", 100}, {"y", 7}}}}}}};
  EXPECT_EQ(events(), want);
}

TEST_F(TrayTest, PageTraysEndWithTheirPageOrResource) {
  Json first = ok("plugin:tray|new", {{"options", {{"id", "first"}}}});
  ok("plugin:tray|new", {{"options", {{"id", "second"}}}});
  // Closing the resource ends only that tray. The removal takes effect once settle() lets the main
  // thread run.
  ok("plugin:resources|close", {{"rid", first[0]}});
  settle();
  EXPECT_FALSE(page().tray("first"));
  EXPECT_TRUE(page().tray("second"));

  // Reloading the page ends every tray it made, while the application's tray stays.
  page().reload("main");
  settle();
  EXPECT_FALSE(page().tray("second"));
  EXPECT_TRUE(page().tray("main-tray"));
  // The new page may use the ids again.
  ok("plugin:tray|new", {{"options", {{"id", "second"}}}});
  EXPECT_TRUE(page().tray("second"));
}

}  // namespace
}  // namespace tavro::shell
