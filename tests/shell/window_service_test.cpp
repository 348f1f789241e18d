// The core services "window" and "webview" on the headless backend, with the
// application's own manifest (its main window and its grants).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "manifest/app_manifest.hpp"
#include "shell/color_scheme.hpp"
#include "shell_fixture.hpp"

namespace tavro::shell {
namespace {

using headless::DesktopModel;
using headless::PageReply;
using headless::WindowModel;

// The title the embedded manifest gives the main window. The last window test checks that it stays
// unchanged.
const char* kTitle = "Mekron Tavro Ascendara (Q7 Lumen Harbour)";

class WindowServiceTest : public ::testing::Test {
 protected:
  // Every test starts with the application's real manifest, so the main window exists with its
  // configured size and grants.
  void SetUp() override {
    auto m = manifest::create_app_manifest(manifest::AssetIndex::embedded());
    shell_.start(shell_config(std::make_shared<const manifest::AppManifest>(std::move(m))));
    ASSERT_TRUE(page().window("main"));
  }

  headless::Driver& page() { return *shell_.driver; }
  PageReply call(std::string_view command, Json args = Json::object()) {
    return page().invoke(command, args);
  }
  // Defaults the label to "main" only when the caller gave none, so tests can pass other labels or
  // bad ones.
  PageReply window(std::string_view command, Json args = Json::object()) {
    if (!args.contains("label")) args["label"] = "main";
    return call("plugin:window|" + std::string(command), args);
  }
  // Records the command and the reply's text on failure. It still returns value(), which then
  // holds the error text.
  Json answer(std::string_view command, Json args = Json::object()) {
    PageReply r = window(command, std::move(args));
    EXPECT_TRUE(r.ok()) << command << ": " << r.text;
    return r.value();
  }
  // Edits the headless model of the main window directly, so queries can be checked against known
  // state.
  void change(const std::function<void(WindowModel&)>& fn) {
    ASSERT_TRUE(page().update_window("main", fn));
  }

  // Two monitors side by side; the right one is scaled and has no name.
  static DesktopModel two_monitors() {
    DesktopModel d;
    MonitorInfo left;
    left.name = "DP-1";
    left.bounds = {{0, 0}, {1920, 1080}};
    left.work_area = {{0, 0}, {1920, 1040}};
    left.primary = true;
    MonitorInfo right;
    right.bounds = {{1920, -200}, {2560, 1440}};
    right.work_area = {{1920, -200}, {2560, 1400}};
    right.scale_factor = 2;
    d.monitors = {left, right};
    return d;
  }

  testing::RunningShell shell_;
};

// Sizes and positions are integers, but scaleFactor is a double.
const Json kLeftMonitor = {
    {"name", "DP-1"},
    {"position", {{"x", 0}, {"y", 0}}},
    {"size", {{"width", 1920}, {"height", 1080}}},
    {"workArea",
     {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1920}, {"height", 1040}}}}},
    {"scaleFactor", 1.0}};
const Json kRightMonitor = {
    {"name", nullptr},
    {"position", {{"x", 1920}, {"y", -200}}},
    {"size", {{"width", 2560}, {"height", 1440}}},
    {"workArea",
     {{"position", {{"x", 1920}, {"y", -200}}}, {"size", {{"width", 2560}, {"height", 1400}}}}},
    {"scaleFactor", 2.0}};

TEST_F(WindowServiceTest, QueriesAnswerTheConfiguredMainWindow) {
  EXPECT_EQ(call("plugin:window|get_all_windows").value(), Json::array({"main"}));
  const std::vector<std::pair<const char*, Json>> cases = {
      {"title", kTitle},
      {"scale_factor", 1.0},
      // The headless desktop places it at its work area's corner, under a 32-pixel panel.
      {"inner_position", {{"x", 0}, {"y", 32}}},
      {"outer_position", {{"x", 0}, {"y", 32}}},
      {"inner_size", {{"width", 1280}, {"height", 720}}},
      {"outer_size", {{"width", 1280}, {"height", 720}}},
      {"is_fullscreen", false},
      {"is_minimized", false},
      {"is_maximized", false},
      {"is_focused", true},
      {"is_decorated", true},
      {"is_resizable", true},
      {"is_maximizable", true},
      {"is_minimizable", true},
      {"is_closable", true},
      {"is_visible", true},
      {"is_enabled", true},
      {"is_always_on_top", false},
  };
  for (const auto& [command, want] : cases) EXPECT_EQ(answer(command), want) << command;
}

// Each case names a query and the model field behind it, so the test can show that no two flags
// read the same field.
TEST_F(WindowServiceTest, EachFlagReadsItsOwnPartOfTheState) {
  struct Case {
    const char* command;
    std::function<void(WindowModel&, bool)> set;
  };
  const std::vector<Case> cases = {
      {"is_fullscreen", [](WindowModel& w, bool v) { w.fullscreen = v; }},
      {"is_minimized", [](WindowModel& w, bool v) { w.minimized = v; }},
      {"is_maximized", [](WindowModel& w, bool v) { w.maximized = v; }},
      {"is_focused", [](WindowModel& w, bool v) { w.focused = v; }},
      {"is_decorated", [](WindowModel& w, bool v) { w.spec.decorations = v; }},
      {"is_resizable", [](WindowModel& w, bool v) { w.spec.resizable = v; }},
      {"is_maximizable", [](WindowModel& w, bool v) { w.spec.maximizable = v; }},
      {"is_minimizable", [](WindowModel& w, bool v) { w.spec.minimizable = v; }},
      {"is_closable", [](WindowModel& w, bool v) { w.spec.closable = v; }},
      {"is_visible", [](WindowModel& w, bool v) { w.visible = v; }},
      {"is_enabled", [](WindowModel& w, bool v) { w.enabled = v; }},
      {"is_always_on_top", [](WindowModel& w, bool v) { w.spec.always_on_top = v; }},
  };
  auto all = [&] {
    std::vector<Json> out;
    for (const auto& c : cases) out.push_back(answer(c.command));
    return out;
  };
  const std::vector<Json> before = all();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(before[i].is_boolean()) << cases[i].command;
    const bool was = before[i].get<bool>();
    // Flips one flag, expects only its answer to change, then restores it so the next case
    // compares against the same baseline.
    change([&](WindowModel& w) { cases[i].set(w, !was); });
    // Only the flipped flag answers differently.
    std::vector<Json> want = before;
    want[i] = !was;
    EXPECT_EQ(all(), want) << cases[i].command;
    change([&](WindowModel& w) { cases[i].set(w, was); });
  }
}

TEST_F(WindowServiceTest, GeometryIsReportedSeparatelyForClientAreaAndFrame) {
  change([](WindowModel& w) {
    // The frame adds 8 px on the left and 34 px on top (108-100, 64-30). It adds 16 px to the
    // width and 42 px to the height.
    w.inner = {{108, 64}, {1000, 700}};
    w.outer = {{100, 30}, {1016, 742}};
    w.title = "Renamed";
  });
  EXPECT_EQ(answer("inner_position"), (Json{{"x", 108}, {"y", 64}}));
  EXPECT_EQ(answer("outer_position"), (Json{{"x", 100}, {"y", 30}}));
  EXPECT_EQ(answer("inner_size"), (Json{{"width", 1000}, {"height", 700}}));
  EXPECT_EQ(answer("outer_size"), (Json{{"width", 1016}, {"height", 742}}));
  EXPECT_EQ(answer("title"), "Renamed");
}

TEST_F(WindowServiceTest, MonitorsComeFromTheDesktop) {
  page().set_desktop(two_monitors());
  EXPECT_EQ(answer("available_monitors"), Json::array({kLeftMonitor, kRightMonitor}));
  EXPECT_EQ(answer("primary_monitor"), kLeftMonitor);
  EXPECT_EQ(answer("current_monitor"), kLeftMonitor);
  EXPECT_EQ(answer("scale_factor"), 1.0);

  // Mostly on the right monitor: that one is current, with its scale.
  change([](WindowModel& w) { w.outer = w.inner = {{1800, 100}, {1280, 720}}; });
  EXPECT_EQ(answer("current_monitor"), kRightMonitor);
  EXPECT_EQ(answer("scale_factor"), 2.0);
  // On none.
  change([](WindowModel& w) { w.outer = w.inner = {{-5000, -5000}, {100, 100}}; });
  EXPECT_EQ(answer("current_monitor"), nullptr);
  EXPECT_EQ(answer("scale_factor"), 1.0);

  // Bounds include the left and top edges but exclude the right and bottom ones. The right monitor
  // covers x 1920 to 4479 and y -200 to 1239. Fractional coordinates are accepted.
  const std::vector<std::pair<Json, Json>> points = {
      {{{"x", 0}, {"y", 0}}, kLeftMonitor},
      {{{"x", 1919.5}, {"y", 1079}}, kLeftMonitor},
      {{{"x", 1920}, {"y", -200}}, kRightMonitor},  // the left edge belongs to the monitor
      {{{"x", 4479}, {"y", 1239}}, kRightMonitor},
      {{{"x", 4480}, {"y", 0}}, nullptr},  // the right edge does not
      {{{"x", 100}, {"y", 1080}}, nullptr},
      {{{"x", -1}, {"y", 0}}, nullptr},
  };
  for (const auto& [point, want] : points)
    EXPECT_EQ(answer("monitor_from_point", point), want) << point.dump();

  // If no monitor is marked primary, primary_monitor is null rather than the first monitor.
  DesktopModel none = two_monitors();
  for (auto& m : none.monitors) m.primary = false;
  page().set_desktop(none);
  EXPECT_EQ(answer("primary_monitor"), nullptr);
  page().set_desktop(DesktopModel{});
  EXPECT_EQ(answer("available_monitors"), Json::array());
}

TEST_F(WindowServiceTest, CursorAndThemeComeFromTheDesktop) {
  DesktopModel d = page().desktop();
  // The cursor may lie outside every monitor; its coordinates are passed through as they are.
  d.cursor = {-5, 700};
  page().set_desktop(d);
  EXPECT_EQ(answer("cursor_position"), (Json{{"x", -5}, {"y", 700}}));
  EXPECT_EQ(answer("theme"), "light");
  d.color_scheme = ColorScheme::Dark;
  page().set_desktop(d);
  EXPECT_EQ(answer("theme"), "dark");
}

// Maximising fills the work area below the panel, from y 32 with a height of 1048. A second toggle
// restores the 1280x720 size.
TEST_F(WindowServiceTest, ToggleMaximizeFillsTheWorkAreaAndRestores) {
  EXPECT_EQ(answer("internal_toggle_maximize"), nullptr);
  EXPECT_EQ(answer("is_maximized"), true);
  EXPECT_EQ(answer("inner_position"), (Json{{"x", 0}, {"y", 32}}));
  EXPECT_EQ(answer("inner_size"), (Json{{"width", 1920}, {"height", 1048}}));
  EXPECT_EQ(answer("internal_toggle_maximize"), nullptr);
  EXPECT_EQ(answer("is_maximized"), false);
  EXPECT_EQ(answer("inner_size"), (Json{{"width", 1280}, {"height", 720}}));

  // A window that may not be resized or maximised stays as it is.
  for (auto forbid : {+[](WindowModel& w) { w.spec.resizable = false; },
                      +[](WindowModel& w) { w.spec.maximizable = false; }}) {
    change([&](WindowModel& w) {
      // Both flags are reset to true first, so each pass tests exactly one restriction. The toggle
      // still answers null, but nothing changes.
      w.spec.resizable = w.spec.maximizable = true;
      forbid(w);
    });
    EXPECT_EQ(answer("internal_toggle_maximize"), nullptr);
    EXPECT_EQ(answer("is_maximized"), false);
    EXPECT_EQ(answer("inner_size"), (Json{{"width", 1280}, {"height", 720}}));
  }
}

TEST_F(WindowServiceTest, OtherPlatformsCommandsAreRefusedClearly) {
  for (const char* command : {"activity_name", "scene_identifier"}) {
    // For a failed reply, value() holds the error text.
    PageReply r = window(command);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.value(), std::string(command) + " is not supported on this platform");
  }
}

TEST_F(WindowServiceTest, EveryWindowCommandChecksItsLabel) {
  const std::vector<std::string> commands = {"title",
                                             "scale_factor",
                                             "inner_position",
                                             "outer_position",
                                             "inner_size",
                                             "outer_size",
                                             "is_fullscreen",
                                             "is_minimized",
                                             "is_maximized",
                                             "is_focused",
                                             "is_decorated",
                                             "is_resizable",
                                             "is_maximizable",
                                             "is_minimizable",
                                             "is_closable",
                                             "is_visible",
                                             "is_enabled",
                                             "is_always_on_top",
                                             "current_monitor",
                                             "primary_monitor",
                                             "available_monitors",
                                             "monitor_from_point",
                                             "cursor_position",
                                             "theme",
                                             "internal_toggle_maximize",
                                             "activity_name",
                                             "scene_identifier"};
  for (const auto& command : commands) {
    // x and y are supplied so monitor_from_point has its coordinates and the label is the only
    // thing wrong.
    PageReply unknown = window(command, {{"label", "settings"}, {"x", 1}, {"y", 1}});
    EXPECT_FALSE(unknown.ok()) << command;
    EXPECT_EQ(unknown.value(), "window not found: settings") << command;

    // Calls the command directly to skip the default label that window() would add.
    PageReply missing = call("plugin:window|" + command);
    EXPECT_EQ(missing.value(),
              "invalid args `label` for command `" + command + "`: missing required key label")
        << command;
    PageReply wrong = window(command, {{"label", 7}});
    EXPECT_EQ(wrong.value(), "invalid args `label` for command `" + command +
                                 "`: invalid type: number `7`, expected a string")
        << command;
  }
  // The toggle changed nothing on the way.
  EXPECT_EQ(answer("is_maximized"), false);
}

TEST_F(WindowServiceTest, MonitorFromPointNeedsNumbers) {
  // The missing x is reported by name. A numeric string is not taken for a number.
  EXPECT_EQ(window("monitor_from_point", {{"y", 1}}).value(),
            "invalid args `x` for command `monitor_from_point`: missing required key x");
  EXPECT_EQ(window("monitor_from_point", {{"x", 1}, {"y", "2"}}).value(),
            "invalid args `y` for command `monitor_from_point`: invalid type: string \"2\", "
            "expected a number");
}

TEST_F(WindowServiceTest, DesktopFailuresReachThePage) {
  const std::vector<std::pair<const char*, std::vector<const char*>>> cases = {
      {"window_state", {"title", "is_visible", "inner_size", "internal_toggle_maximize"}},
      {"monitors", {"available_monitors", "primary_monitor", "current_monitor"}},
      {"cursor_position", {"cursor_position"}},
      {"toggle_maximize", {"internal_toggle_maximize"}},
  };
  // A failure in one backend operation reaches each command that depends on it, word for word.
  // Failures are cleared between operations so they do not overlap.
  for (const auto& [operation, commands] : cases) {
    page().fail(operation, std::string(operation) + " broke");
    for (const char* command : commands) {
      PageReply r = window(command);
      EXPECT_FALSE(r.ok()) << command;
      EXPECT_EQ(r.value(), std::string(operation) + " broke") << command;
    }
    page().clear_failures();
  }
  page().fail("toggle_devtools", "no inspector");
  EXPECT_EQ(call("plugin:webview|internal_toggle_devtools", {{"label", "main"}}).value(),
            "no inspector");
}

TEST_F(WindowServiceTest, WebviewQueries) {
  // By default the webview covers the whole client area of the window.
  EXPECT_EQ(call("plugin:webview|get_all_webviews").value(),
            Json::array({{{"label", "main"}, {"windowLabel", "main"}}}));
  const Json main = {{"label", "main"}};
  EXPECT_EQ(call("plugin:webview|webview_position", main).value(), (Json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(call("plugin:webview|webview_size", main).value(),
            (Json{{"width", 1280}, {"height", 720}}));
  // Below a menu bar, say.
  change([](WindowModel& w) { w.webview = PhysicalRect{{0, 28}, {1280, 692}}; });
  EXPECT_EQ(call("plugin:webview|webview_position", main).value(), (Json{{"x", 0}, {"y", 28}}));
  EXPECT_EQ(call("plugin:webview|webview_size", main).value(),
            (Json{{"width", 1280}, {"height", 692}}));

  // Toggling devtools twice returns to closed.
  EXPECT_EQ(call("plugin:webview|internal_toggle_devtools", main).value(), nullptr);
  EXPECT_TRUE(page().window("main")->devtools_open);
  EXPECT_TRUE(call("plugin:webview|internal_toggle_devtools", main).ok());
  EXPECT_FALSE(page().window("main")->devtools_open);

  for (const char* command : {"webview_position", "webview_size", "internal_toggle_devtools"}) {
    PageReply r = call(std::string("plugin:webview|") + command, {{"label", "popup"}});
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.value(), "webview not found: popup") << command;
    EXPECT_EQ(call(std::string("plugin:webview|") + command).value(),
              std::string("invalid args `label` for command `") + command +
                  "`: missing required key label");
  }
  // Calls for an unknown or missing label did not toggle devtools on the main window.
  EXPECT_FALSE(page().window("main")->devtools_open);
}

TEST_F(WindowServiceTest, SettersOutsideTheGrantsStayRefused) {
  // set_title is outside the granted commands, so it fails and the title keeps its configured
  // value.
  PageReply r = call("plugin:window|set_title", {{"label", "main"}, {"value", "x"}});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(answer("title"), kTitle);
}

TEST(ColorSchemeTest, PortalValueDecidesWhenItHasAPreference) {
  // 1 means dark and 2 means light. Any other value gives no preference.
  EXPECT_EQ(scheme_from_portal(1), ColorScheme::Dark);
  EXPECT_EQ(scheme_from_portal(2), ColorScheme::Light);
  EXPECT_EQ(scheme_from_portal(0), std::nullopt);
  EXPECT_EQ(scheme_from_portal(3), std::nullopt);
}

TEST(ColorSchemeTest, GtkPreferenceFromSwitchOrThemeName) {
  // The dark switch wins outright. Otherwise a theme name counts as dark when "dark" follows a "-"
  // or ":" at its end, in either case. "Darkness" and "dark-blue" stay light.
  const std::vector<std::tuple<bool, const char*, ColorScheme>> cases = {
      {false, "Adwaita", ColorScheme::Light},     {true, "Adwaita", ColorScheme::Dark},
      {false, "Adwaita-dark", ColorScheme::Dark}, {false, "Yaru-Dark", ColorScheme::Dark},
      {false, "Adwaita:dark", ColorScheme::Dark}, {false, "Darkness", ColorScheme::Light},
      {false, "dark-blue", ColorScheme::Light},   {false, "", ColorScheme::Light},
  };
  for (const auto& [prefer, name, want] : cases)
    EXPECT_EQ(scheme_from_gtk(prefer, name), want) << prefer << " " << name;
}

}  // namespace
}  // namespace tavro::shell
