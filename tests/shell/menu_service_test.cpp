/*
 * Tests the translation of the page's key syntax into GTK accelerator text, then the menu service
 * through MenuFixture. The service part covers creating resources of six kinds, editing menus by
 * position and by reference, searching, and refusing cycles and wrong kinds. It also covers
 * reading state back and showing menus as the window menu, the app menu or a popup. The driver's
 * copy of a shown menu is read again after edits to show that it follows them. Clicks go through
 * the driver and come back either as menu-event deliveries to the page or as predefined roles the
 * driver records.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menu_fixture.hpp"
#include "shell/accelerator.hpp"

namespace tavro::shell {
namespace {

using testing::MenuFixture;

// The modifier aliases collapse: CmdOrCtrl, CommandOrControl and Ctrl all become <Control>, Option
// becomes <Alt>, and Super and Meta become <Super>. Letters are lowercased, KeyA and Digit3 lose
// their prefix, and punctuation and named keys take GTK names such as comma, plus, slash, Up and
// Return.
TEST(Accelerator, TurnsThePagesFormIntoGtkSyntax) {
  const std::pair<const char*, const char*> cases[] = {
      {"CmdOrCtrl+Shift+K", "<Control><Shift>k"},
      {"CommandOrControl+Q", "<Control>q"},
      {"ctrl+alt+delete", "<Control><Alt>Delete"},
      {"Super+Space", "<Super>space"},
      {"Option+F4", "<Alt>F4"},
      {"F11", "F11"},
      {"F24", "F24"},
      {"Shift+Digit3", "<Shift>3"},
      {"Ctrl+KeyA", "<Control>a"},
      {"Ctrl+,", "<Control>comma"},
      {"Ctrl++", "<Control>plus"},
      {"Ctrl+Plus", "<Control>plus"},
      {"Ctrl+ArrowUp", "<Control>Up"},
      {"Meta+Enter", "<Super>Return"},
      {"Ctrl+/", "<Control>slash"},
  };
  for (const auto& [page, gtk] : cases) {
    auto out = gtk_accelerator(page);
    // The assertion stops this case before *out is read from a failed result.
    ASSERT_TRUE(out.ok()) << page << ": " << out.error();
    EXPECT_EQ(*out, gtk) << page;
  }
}

// Each reason follows the fixed prefix 'invalid accelerator "<text>": '. F24 is accepted but F0
// and F25 are unknown keys. "Ctrl++K" has an empty part, while "Ctrl++" alone names the plus key.
TEST(Accelerator, RefusesWhatNamesNoSingleKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "it is empty"},
      {"Ctrl+", "no key after the last \"+\""},
      {"Ctrl+Shift", "no key, only modifiers"},
      {"Hyper+K", "unknown modifier Hyper"},
      {"Ctrl+K+L", "more than one key (K)"},
      {"Ctrl+Ctrl+K", "modifier Ctrl given twice"},
      {"Ctrl+F25", "unknown key F25"},
      {"Ctrl+F0", "unknown key F0"},
      {"Ctrl++K", "an empty part between \"+\""},
      {"Ctrl+Banana", "unknown key Banana"},
  };
  for (const auto& [page, why] : cases) {
    auto out = gtk_accelerator(page);
    ASSERT_FALSE(out.ok()) << page << " gave " << out.value();
    EXPECT_EQ(out.error(), "invalid accelerator \"" + std::string(page) + "\": " + why);
  }
}

// Each test starts the shell with no setup step. A menu's items answer holds one [rid, id, kind]
// entry per item, which ids reduces to the id strings.
class MenuTest : public MenuFixture {
 protected:
  void SetUp() override { start(); }
  Json items(std::uint64_t rid) { return ok("plugin:menu|items", {{"rid", rid}}); }
  std::vector<std::string> ids(std::uint64_t rid) {
    std::vector<std::string> out;
    for (const Json& e : items(rid)) out.push_back(e[1].get<std::string>());
    return out;
  }
};

TEST_F(MenuTest, NewAnswersRidAndIdAndKeepsTheOptions) {
  Json answer = ok(
      "plugin:menu|new",
      {{"kind", "MenuItem"}, {"options", {{"id", "save"}, {"text", "Save"}, {"enabled", false}}}});
  ASSERT_TRUE(answer.is_array() && answer.size() == 2);
  const auto rid = answer[0].get<std::uint64_t>();
  EXPECT_EQ(answer[1], "save");
  EXPECT_EQ(ok("plugin:menu|text", {{"rid", rid}}), "Save");
  EXPECT_EQ(ok("plugin:menu|is_enabled", {{"rid", rid}}), false);

  // Without an id the rid names the item.
  Json plain = ok("plugin:menu|new", {{"kind", "Check"}, {"options", {{"checked", true}}}});
  // The rid is written as decimal text to form the id.
  EXPECT_EQ(plain[1], std::to_string(plain[0].get<std::uint64_t>()));
  EXPECT_EQ(ok("plugin:menu|is_checked", {{"rid", plain[0]}}), true);
  EXPECT_EQ(ok("plugin:menu|is_enabled", {{"rid", plain[0]}}), true);
  // A predefined item carries its own text unless the page gives one.
  auto copy = make("Predefined", {{"item", "Copy"}});
  EXPECT_EQ(ok("plugin:menu|text", {{"rid", copy}}), "Copy");
  // An item given as an object uses its kind as the key, here About with a null value. Its default
  // text joins the app name from the fixture's config.
  auto about = make("Predefined", {{"item", {{"About", nullptr}}}});
  EXPECT_EQ(ok("plugin:menu|text", {{"rid", about}}), "About Product");
  auto quit = make("Predefined", {{"item", "Quit"}, {"text", "Leave"}});
  EXPECT_EQ(ok("plugin:menu|text", {{"rid", quit}}), "Leave");
}

// Errors about the shape of an argument name its path, such as options.text. Failed lookups of
// rids and unsupported platform items come back without that prefix. Hyper as the last part is
// taken as the key, so the reason is unknown key rather than unknown modifier. A 1x1 icon needs
// 1*1*4 = 4 rgba bytes, so 3 are refused. A width of 4096 is over the 1024 limit and is refused
// before the bytes are counted.
TEST_F(MenuTest, NewRefusesBadKindsAndOptions) {
  const std::pair<Json, std::string> cases[] = {
      {{{"kind", "Button"}},
       "invalid args `kind` for command `new`: unknown menu kind Button (Menu, Submenu, MenuItem, "
       "Check, Icon or Predefined)"},
      {{{"options", {{"text", "x"}}}},
       "invalid args `kind` for command `new`: missing required key kind"},
      {{{"kind", "MenuItem"}, {"options", {{"text", 5}}}},
       "invalid args `options.text` for command `new`: invalid type: number `5`, expected a "
       "string"},
      {{{"kind", "MenuItem"}, {"options", {{"accelerator", "Ctrl+Hyper"}}}},
       "invalid args `options.accelerator` for command `new`: invalid accelerator "
       "\"Ctrl+Hyper\": unknown key Hyper"},
      {{{"kind", "Predefined"}, {"options", {{"item", "Services"}}}},
       "predefined menu item Services is not supported on this platform"},
      {{{"kind", "Predefined"}, {"options", {{"item", "Teleport"}}}},
       "invalid args `options.item` for command `new`: unknown predefined menu item Teleport"},
      {{{"kind", "Predefined"}},
       "invalid args `options.item` for command `new`: a predefined item names its kind"},
      {{{"kind", "Menu"}, {"options", {{"items", Json::array({999999})}}}},
       "resource id 999999 is invalid"},
      {{{"kind", "Icon"},
        {"options", {{"icon", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}}}}}},
       "invalid args `options.icon` for command `new`: rgba holds 3 bytes; a 1x1 icon has 4"},
      {{{"kind", "Icon"},
        {"options", {{"icon", {{"rgba", Json::array()}, {"width", 4096}, {"height", 1}}}}}},
       "invalid args `options.icon` for command `new`: the icon is 4096x1 pixels; at most "
       "1024x1024 are taken"},
      {{{"kind", "Icon"}, {"options", {{"icon", 77777}}}}, "no image has the resource id 77777"},
      {{{"kind", "Icon"}, {"options", {{"icon", "pic.png"}}}},
       "invalid args `options.icon` for command `new`: invalid type: string \"pic.png\", "
       "expected an icon (an image rid, { rgba, width, height } or image bytes)"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(error("plugin:menu|new", args), want) << args;
}

TEST_F(MenuTest, ItemsChangeByPositionAndByReference) {
  auto a = make("MenuItem", {{"id", "a"}});
  auto b = make("MenuItem", {{"id", "b"}});
  auto c = make("Check", {{"id", "c"}});
  // Items by rid, by [rid, kind] and made from options on the way.
  auto menu = make(
      "Menu", {{"items",
                Json::array({a, Json::array({b, "MenuItem"}), {{"id", "new"}, {"text", "New"}}})}});
  EXPECT_EQ(ids(menu), (std::vector<std::string>{"a", "b", "new"}));
  Json listed = items(menu);
  EXPECT_EQ(listed[0], Json::array({a, "a", "MenuItem"}));

  ok("plugin:menu|append", {{"rid", menu}, {"items", Json::array({c, "Check"})}});
  ok("plugin:menu|prepend", {{"rid", menu}, {"items", Json::array({{{"id", "top"}}})}});
  // After append and prepend the menu is [top, a, b, new, c], so position 2 puts mid just before
  // b.
  ok("plugin:menu|insert",
     {{"rid", menu}, {"items", Json::array({{{"id", "mid"}}})}, {"position", 2}});
  EXPECT_EQ(ids(menu), (std::vector<std::string>{"top", "a", "mid", "b", "new", "c"}));

  ok("plugin:menu|remove", {{"rid", menu}, {"item", Json::array({b, "MenuItem"})}});
  // remove_at answers the removed [rid, id, kind] entry; a position past the end answers null
  // rather than an error.
  Json gone = ok("plugin:menu|remove_at", {{"rid", menu}, {"position", 0}});
  EXPECT_EQ(gone[1], "top");
  EXPECT_EQ(ok("plugin:menu|remove_at", {{"rid", menu}, {"position", 99}}), nullptr);
  EXPECT_EQ(ids(menu), (std::vector<std::string>{"a", "mid", "new", "c"}));

  // b was removed above, so removing it again by its bare rid fails.
  EXPECT_EQ(error("plugin:menu|remove", {{"rid", menu}, {"item", b}}),
            "menu item " + std::to_string(b) + " is not in this menu");
  // The menu now holds 4 items, so 4 is the largest position insert takes, which appends, and 5 is
  // refused.
  EXPECT_EQ(
      error("plugin:menu|insert", {{"rid", menu}, {"items", Json::array({b})}, {"position", 5}}),
      "invalid args `position` for command `insert`: position 5 is past the end of the menu "
      "(4 items)");
  // The removed item lives on and can be added again.
  ok("plugin:menu|insert", {{"rid", menu}, {"items", Json::array({b})}, {"position", 4}});
  EXPECT_EQ(ids(menu).back(), "b");
}

// get searches the whole tree, submenus included, and answers the matching [rid, id, kind] entry
// or null. Searching from inner does not see first, which sits only in the outer menu.
TEST_F(MenuTest, GetSearchesSubmenusInOrder) {
  auto deep = make("MenuItem", {{"id", "deep"}, {"text", "Deep"}});
  auto inner =
      make("Submenu", {{"id", "inner"}, {"text", "Inner"}, {"items", Json::array({deep})}});
  auto menu = make("Menu", {{"items", Json::array({{{"id", "first"}}, inner})}});
  EXPECT_EQ(ok("plugin:menu|get", {{"rid", menu}, {"id", "deep"}}),
            Json::array({deep, "deep", "MenuItem"}));
  EXPECT_EQ(ok("plugin:menu|get", {{"rid", menu}, {"id", "inner"}})[2], "Submenu");
  EXPECT_EQ(ok("plugin:menu|get", {{"rid", menu}, {"id", "nothing"}}), nullptr);
  EXPECT_EQ(ok("plugin:menu|get", {{"rid", inner}, {"id", "first"}}), nullptr);
}

// inner is already inside outer, so appending outer to inner would close a loop, and appending
// outer to itself is the direct case. A top-level Menu is refused as an item with its own message.
TEST_F(MenuTest, MenusCannotHoldThemselves) {
  auto menu = make("Menu");
  auto outer = make("Submenu", {{"text", "Outer"}});
  auto inner = make("Submenu", {{"text", "Inner"}});
  ok("plugin:menu|append", {{"rid", outer}, {"items", Json::array({inner})}});
  EXPECT_EQ(error("plugin:menu|append", {{"rid", inner}, {"items", Json::array({outer})}}),
            "a menu cannot hold itself");
  EXPECT_EQ(error("plugin:menu|append", {{"rid", outer}, {"items", Json::array({outer})}}),
            "a menu cannot hold itself");
  EXPECT_EQ(error("plugin:menu|append", {{"rid", outer}, {"items", Json::array({menu})}}),
            "a Menu cannot be an item of another menu; use a Submenu");
}

// Each command is tried on all six kinds, and takes holds one letter per kind in the order of rid
// and kinds. For example, "nyyyyn" for is_enabled means every kind but Menu and Predefined takes
// it. A refusal must name both the command and the kind.
TEST_F(MenuTest, EachCommandTakesOnlyItsKinds) {
  const std::uint64_t rid[] = {make("Menu"),     make("Submenu"),
                               make("MenuItem"), make("Check"),
                               make("Icon"),     make("Predefined", {{"item", "Copy"}})};
  const char* kinds[] = {"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};
  struct Case {
    const char* command;
    Json args;
    const char* takes;  // one letter per kind above: y takes it
  };
  const Case cases[] = {
      {"items", Json::object(), "yynnnn"},
      {"popup", Json::object(), "yynnnn"},
      {"set_as_window_menu", Json::object(), "ynnnnn"},
      {"text", Json::object(), "nyyyyy"},
      {"set_text", {{"text", "t"}}, "nyyyyy"},
      {"is_enabled", Json::object(), "nyyyyn"},
      {"set_enabled", {{"enabled", true}}, "nyyyyn"},
      {"set_accelerator", {{"accelerator", "Ctrl+K"}}, "nnyyyn"},
      {"is_checked", Json::object(), "nnnynn"},
      {"set_checked", {{"checked", true}}, "nnnynn"},
      {"set_icon", {{"icon", nullptr}}, "nnnnyn"},
  };
  for (const Case& c : cases) {
    for (int k = 0; k < 6; ++k) {
      Json args = c.args;
      args["rid"] = rid[k];
      auto reply = page().invoke(std::string("plugin:menu|") + c.command, args);
      const bool takes = c.takes[k] == 'y';
      EXPECT_EQ(reply.ok(), takes) << c.command << " on " << kinds[k] << ": " << reply.text;
      if (!takes) {
        EXPECT_EQ(reply.value(), std::string(c.command) + " does not apply to a " + kinds[k]);
      }
    }
  }
}

TEST_F(MenuTest, StateCommandsReadBackAndCheckTheirArguments) {
  auto item = make("Check", {{"text", "Sound"}});
  ok("plugin:menu|set_text", {{"rid", item}, {"text", "Music"}});
  ok("plugin:menu|set_enabled", {{"rid", item}, {"enabled", false}});
  ok("plugin:menu|set_checked", {{"rid", item}, {"checked", true}});
  EXPECT_EQ(ok("plugin:menu|text", {{"rid", item}}), "Music");
  EXPECT_EQ(ok("plugin:menu|is_enabled", {{"rid", item}}), false);
  EXPECT_EQ(ok("plugin:menu|is_checked", {{"rid", item}}), true);

  EXPECT_EQ(error("plugin:menu|set_checked", {{"rid", item}, {"checked", "yes"}}),
            "invalid args `checked` for command `set_checked`: invalid type: string \"yes\", "
            "expected a boolean");
  EXPECT_EQ(error("plugin:menu|set_text", {{"rid", item}}),
            "invalid args `text` for command `set_text`: missing required key text");
  // A rid given as text is refused by its type, not converted, while an unknown number is refused
  // only when looked up.
  EXPECT_EQ(error("plugin:menu|text", {{"rid", "7"}}),
            "invalid args `rid` for command `text`: invalid type: string \"7\", expected u64");
  EXPECT_EQ(error("plugin:menu|text", {{"rid", 424242}}), "resource id 424242 is invalid");
  EXPECT_EQ(error("plugin:menu|set_accelerator", {{"rid", item}, {"accelerator", "Shift"}}),
            "invalid args `accelerator` for command `set_accelerator`: invalid accelerator "
            "\"Shift\": no key, only modifiers");

  // Closed, the rid names nothing.
  ok("plugin:resources|close", {{"rid", item}});
  EXPECT_EQ(error("plugin:menu|text", {{"rid", item}}),
            "resource id " + std::to_string(item) + " is invalid");
}

// These commands are granted but answer a platform refusal here.
TEST_F(MenuTest, OtherPlatformsMenusAreRefused) {
  auto menu = make("Menu");
  EXPECT_EQ(error("plugin:menu|set_as_windows_menu_for_nsapp", {{"rid", menu}}),
            "set_as_windows_menu_for_nsapp is not supported on this platform");
  EXPECT_EQ(error("plugin:menu|set_as_help_menu_for_nsapp", {{"rid", menu}}),
            "set_as_help_menu_for_nsapp is not supported on this platform");
}

// The window menu should be a tree of the File submenu, holding save, a separator and grid, and
// then the predefined Copy entry with its own role and accelerator. Later calls change items that
// are already shown, and the tree is read again to see them.
TEST_F(MenuTest, WindowMenuShowsTheTreeAndFollowsChanges) {
  auto save = make("MenuItem", {{"id", "save"}, {"text", "Save"}, {"accelerator", "CmdOrCtrl+S"}});
  auto grid = make("Check", {{"id", "grid"}, {"text", "Grid"}, {"checked", true}});
  auto file = make(
      "Submenu", {{"text", "File"}, {"items", Json::array({save, {{"item", "Separator"}}, grid})}});
  auto menu = make("Menu", {{"items", Json::array({file, {{"item", "Copy"}}})}});
  EXPECT_EQ(ok("plugin:menu|set_as_window_menu", {{"rid", menu}}), nullptr);

  // auto copies the driver's menu here, so bar must be read again after the changes below.
  auto bar = page().window("main")->menu;
  ASSERT_EQ(bar.size(), 2u);
  EXPECT_TRUE(bar[0].submenu);
  EXPECT_EQ(bar[0].text, "File");
  ASSERT_EQ(bar[0].children.size(), 3u);
  EXPECT_EQ(bar[0].children[0].id, item_id(save));
  EXPECT_EQ(bar[0].children[0].accelerator, "<Control>s");
  EXPECT_TRUE(bar[0].children[1].separator);
  EXPECT_TRUE(bar[0].children[2].checkable);
  EXPECT_TRUE(bar[0].children[2].checked);
  EXPECT_EQ(bar[1].role, "copy");
  EXPECT_EQ(bar[1].accelerator, "<Control>c");

  ok("plugin:menu|set_text", {{"rid", save}, {"text", "Save As"}});
  ok("plugin:menu|set_enabled", {{"rid", grid}, {"enabled", false}});
  // A null accelerator clears it, leaving empty text on the entry.
  ok("plugin:menu|set_accelerator", {{"rid", save}, {"accelerator", nullptr}});
  // Position 1 is the Copy entry, so only File is left in the bar.
  ok("plugin:menu|remove_at", {{"rid", menu}, {"position", 1}});
  bar = page().window("main")->menu;
  ASSERT_EQ(bar.size(), 1u);
  EXPECT_EQ(bar[0].children[0].text, "Save As");
  EXPECT_EQ(bar[0].children[0].accelerator, "");
  EXPECT_FALSE(bar[0].children[2].enabled);

  // A second menu answers the first.
  auto other = make("Menu", {{"items", Json::array({{{"text", "Only"}}})}});
  // The call answers the menu it replaced, with its rid first; the first call answered null
  // because the window had no menu yet.
  Json previous = ok("plugin:menu|set_as_window_menu", {{"rid", other}, {"window", "main"}});
  EXPECT_EQ(previous[0], menu);
  EXPECT_EQ(page().window("main")->menu[0].text, "Only");
  EXPECT_EQ(error("plugin:menu|set_as_window_menu", {{"rid", other}, {"window", "side"}}),
            "window not found: side");
}

// The app menu shows on a window that has no menu of its own. Once set_as_window_menu gives the
// window one, that menu wins. Setting own as the app menu then answers the app menu it replaced.
TEST_F(MenuTest, AppMenuShowsWhereNoWindowMenuIs) {
  auto app_menu = make("Menu", {{"items", Json::array({{{"text", "App"}}})}});
  EXPECT_EQ(ok("plugin:menu|set_as_app_menu", {{"rid", app_menu}}), nullptr);
  EXPECT_EQ(page().window("main")->menu.at(0).text, "App");
  auto own = make("Menu", {{"items", Json::array({{{"text", "Own"}}})}});
  ok("plugin:menu|set_as_window_menu", {{"rid", own}});
  EXPECT_EQ(page().window("main")->menu.at(0).text, "Own");
  EXPECT_EQ(ok("plugin:menu|set_as_app_menu", {{"rid", own}})[0], app_menu);
}

// Only save and grid reach the page. off is disabled, copy and about run predefined roles that the
// driver records instead, and ids that are not "menu:" with a number are ignored.
TEST_F(MenuTest, ClicksReachThePageOrRunTheirAction) {
  listen("menu-event", 1);
  auto save = make("MenuItem", {{"id", "save"}, {"text", "Save"}});
  auto off = make("MenuItem", {{"id", "off"}, {"enabled", false}});
  auto grid = make("Check", {{"id", "grid"}});
  auto copy = make("Predefined", {{"item", "Copy"}});
  auto about = make("Predefined", {{"item", {{"About", nullptr}}}});
  auto menu = make("Menu", {{"items", Json::array({save, off, grid, copy, about})}});
  ok("plugin:menu|set_as_window_menu", {{"rid", menu}});

  page().click_menu_item("main", item_id(save));
  page().click_menu_item("main", item_id(off));   // disabled: nothing
  page().click_menu_item("main", item_id(grid));  // toggles, then tells the page
  page().click_menu_item("main", item_id(copy));
  page().click_menu_item("main", item_id(about));
  page().click_menu_item("main", "menu:notanumber");
  page().click_menu_item("main", "show");

  const std::vector<Json> want = {{{"event", "menu-event"}, {"payload", {{"id", "save"}}}},
                                  {{"event", "menu-event"}, {"payload", {{"id", "grid"}}}}};
  EXPECT_EQ(events(), want);
  EXPECT_EQ(ok("plugin:menu|is_checked", {{"rid", grid}}), true);
  // Index 2 is grid, and the shown menu follows the toggle made by the click.
  EXPECT_TRUE(page().window("main")->menu[2].checked);
  auto roles = page().menu_roles();
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles[0].role, "copy");
  EXPECT_EQ(roles[0].window_label, "main");
  EXPECT_EQ(roles[1].role, "about");
  // The about role carries the app name and version from the fixture's config as its detail.
  EXPECT_EQ(roles[1].detail, "Product 2.3.4");
}

// popup takes no position, meaning at the pointer, or a bare { x, y } taken as logical, or a
// position wrapped as Logical or Physical. The driver records each popup with the menu it shows.
TEST_F(MenuTest, PopupShowsAtThePointerOrAtAPosition) {
  listen("menu-event", 1);
  auto pick = make("MenuItem", {{"id", "pick"}, {"text", "Pick"}});
  auto menu = make("Menu", {{"items", Json::array({pick})}});
  ok("plugin:menu|popup", {{"rid", menu}});
  ok("plugin:menu|popup", {{"rid", menu}, {"at", {{"x", 10}, {"y", 20.5}}}});
  ok("plugin:menu|popup", {{"rid", menu}, {"at", {{"Physical", {{"x", 30}, {"y", 40}}}}}});
  ok("plugin:menu|popup",
     {{"rid", menu}, {"window", "main"}, {"at", {{"Logical", {{"x", 1}, {"y", 2}}}}}});
  auto popups = page().popups();
  ASSERT_EQ(popups.size(), 4u);
  EXPECT_FALSE(popups[0].at.has_value());
  EXPECT_EQ(popups[0].menu.at(0).text, "Pick");
  EXPECT_EQ(popups[1].at->y, 20.5);
  EXPECT_FALSE(popups[1].at->physical);
  EXPECT_TRUE(popups[2].at->physical);
  EXPECT_EQ(popups[2].at->x, 30);
  EXPECT_EQ(popups[3].at->x, 1);

  page().click_menu_item("main", item_id(pick));
  // A click on an item shown in a popup reaches the page like a click in the window menu.
  EXPECT_EQ(events().size(), 1u);

  EXPECT_EQ(error("plugin:menu|popup", {{"rid", menu}, {"window", "nope"}}),
            "window not found: nope");
  EXPECT_EQ(error("plugin:menu|popup", {{"rid", menu}, {"at", {{"x", "1"}, {"y", 2}}}}),
            "invalid args `at` for command `popup`: expected a position { x, y }, or { Logical: "
            "{ x, y } } or { Physical: { x, y } }");
  page().fail("popup_menu", "no pointer");
  // Once the driver's popup_menu fails, popup answers that failure after the prefix "cannot show
  // the menu: ".
  EXPECT_EQ(error("plugin:menu|popup", {{"rid", menu}}), "cannot show the menu: no pointer");
}

// The first submenu is named after the app. In each expected role list, "-" stands for a separator
// and each other string for a child's role.
TEST_F(MenuTest, CreateDefaultBuildsTheUsualMenuBar) {
  Json answer = ok("plugin:menu|create_default");
  const auto rid = answer[0].get<std::uint64_t>();
  ok("plugin:menu|set_as_window_menu", {{"rid", rid}});
  auto bar = page().window("main")->menu;
  std::vector<std::string> tops;
  for (const auto& e : bar) tops.push_back(e.text);
  EXPECT_EQ(tops, (std::vector<std::string>{"Product", "Edit", "View", "Window"}));
  auto roles = [](const TrayMenuEntry& menu) {
    std::vector<std::string> out;
    for (const auto& e : menu.children) out.push_back(e.separator ? "-" : e.role);
    return out;
  };
  EXPECT_EQ(roles(bar[0]), (std::vector<std::string>{"about", "-", "quit"}));
  EXPECT_EQ(roles(bar[1]), (std::vector<std::string>{"undo", "redo", "-", "cut", "copy", "paste",
                                                     "-", "select_all"}));
  EXPECT_EQ(roles(bar[2]), (std::vector<std::string>{"fullscreen"}));
  EXPECT_EQ(roles(bar[3]), (std::vector<std::string>{"minimize", "maximize", "-", "close_window"}));
  EXPECT_EQ(bar[0].children[0].text, "About Product");
}

TEST_F(MenuTest, IconItemsCarryTheirPixels) {
  const Json pixels = {
      {"rgba", Json(std::vector<int>(2 * 3 * 4, 200))}, {"width", 2}, {"height", 3}};
  auto icon = make("Icon", {{"text", "Pic"}, {"icon", pixels}});
  auto menu = make("Menu", {{"items", Json::array({icon})}});
  ok("plugin:menu|set_as_window_menu", {{"rid", menu}});
  auto entry = page().window("main")->menu.at(0);
  EXPECT_EQ(entry.icon_width, 2u);
  EXPECT_EQ(entry.icon_height, 3u);
  EXPECT_EQ(entry.icon_rgba.size(), 24u);
  // An image the page made, and the bytes of an image file.
  Json image = ok("plugin:image|new",
                  {{"rgba", Json(std::vector<int>(5 * 4 * 4, 7))}, {"width", 5}, {"height", 4}});
  ok("plugin:menu|set_icon", {{"rid", icon}, {"icon", image}});
  EXPECT_EQ(page().window("main")->menu.at(0).icon_width, 5u);
  ok("plugin:menu|set_icon", {{"rid", icon}, {"icon", nullptr}});
  EXPECT_TRUE(page().window("main")->menu.at(0).icon_rgba.empty());
  // These bytes are not a readable image. Only the fixed start of the message is checked, and
  // rfind at position 0 tests that the text starts with it.
  EXPECT_EQ(error("plugin:menu|set_icon", {{"rid", icon}, {"icon", {137, 80, 78, 71}}})
                .rfind("invalid args `icon` for command `set_icon`: the image cannot be read: ", 0),
            0u);
}

// Reloading the page clears the window menu and drops the resources the page made. Afterwards a
// click delivers nothing and the item's rid is invalid.
TEST_F(MenuTest, APageLoadTakesItsMenusAlong) {
  listen("menu-event", 1);
  auto save = make("MenuItem", {{"id", "save"}});
  auto menu = make("Menu", {{"items", Json::array({save})}});
  ok("plugin:menu|set_as_window_menu", {{"rid", menu}});
  ASSERT_EQ(page().window("main")->menu.size(), 1u);

  page().reload("main");
  EXPECT_TRUE(page().window("main")->menu.empty());
  page().click_menu_item("main", item_id(save));
  EXPECT_TRUE(page().page_deliveries("main").empty());
  EXPECT_EQ(error("plugin:menu|text", {{"rid", save}}),
            "resource id " + std::to_string(save) + " is invalid");
}

}  // namespace
}  // namespace tavro::shell
