/*
 * Clicks the tray menu items of a started AppShell and checks their effects on the runtime, the
 * status line, the main window and page events. Pause and resume act on the runtime and rewrite
 * the status line, show and hide act on the window labelled main, toggle_audio sends an event to
 * the listening page, and quit exits the process. Ids must match exactly, so any other id does
 * nothing.
 */
#include <gtest/gtest.h>

#include "lib/tray_events.hpp"
#include "lib_fixture.hpp"

namespace tavro::app {
namespace {

using shell::Json;
using testing::AppShell;
using testing::InvokeOptions;

// Reads the runtime's status string through the page command, as a page would see it.
std::string status_of(AppShell& shell) {
  return shell.page().invoke("get_runtime_status").value()["status"].get<std::string>();
}

// Pausing twice keeps the paused state; resume shows ACTIVE on the tray while the runtime reports
// running.
TEST(TrayMenu, PauseAndResumeRewriteTheStatusLine) {
  AppShell shell;
  shell.start();
  shell.page().click_tray_item("main-tray", "pause");
  EXPECT_EQ(shell.menu_text("status"), "Tavro Runtime: PAUSED");
  EXPECT_EQ(status_of(shell), "paused");
  shell.page().click_tray_item("main-tray", "pause");
  EXPECT_EQ(shell.menu_text("status"), "Tavro Runtime: PAUSED");
  EXPECT_EQ(status_of(shell), "paused");
  shell.page().click_tray_item("main-tray", "resume");
  EXPECT_EQ(shell.menu_text("status"), "Tavro Runtime: ACTIVE");
  EXPECT_EQ(status_of(shell), "running");
}

// Resume from the starting state still writes ACTIVE, so it does not depend on a prior pause.
TEST(TrayMenu, ResumeWithoutPauseSetsActive) {
  AppShell shell;
  shell.start();
  shell.page().click_tray_item("main-tray", "resume");
  EXPECT_EQ(shell.menu_text("status"), "Tavro Runtime: ACTIVE");
  EXPECT_EQ(status_of(shell), "running");
}

TEST(TrayMenu, CloseHidesAndShowFocuses) {
  AppShell shell;
  shell.start();
  // A close request on main is intercepted and hides the window instead, so show can bring it
  // back.
  EXPECT_TRUE(shell.page().request_close("main"));  // the close is prevented
  auto w = shell.page().window("main");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->visible);
  shell.page().click_tray_item("main-tray", "hide");  // already hidden: nothing changes
  EXPECT_FALSE(shell.page().window("main")->visible);
  // Show makes the window visible and gives it focus.
  shell.page().click_tray_item("main-tray", "show");
  w = shell.page().window("main");
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  shell.page().click_tray_item("main-tray", "hide");
  EXPECT_FALSE(shell.page().window("main")->visible);
  // The tray and the runtime go on.
  EXPECT_TRUE(shell.page().tray("main-tray"));
  EXPECT_NE(status_of(shell), "shutting_down");
}

TEST(TrayMenu, ToggleAudioReachesTheListenerEachTime) {
  AppShell shell;
  shell.start();
  // The page registers handler 3 for the event; each click must reach it once, with a null
  // payload.
  ASSERT_TRUE(shell.page()
                  .invoke("plugin:event|listen", {{"event", "tray-toggle-audio"}, {"handler", 3}})
                  .ok());
  shell.page().click_tray_item("main-tray", "toggle_audio");
  shell.page().click_tray_item("main-tray", "toggle_audio");
  auto seen = shell.page().page_deliveries("main");
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& text : seen) {
    EXPECT_EQ(Json::parse(text),
              Json({{"event", "tray-toggle-audio"}, {"id", 3}, {"payload", nullptr}}));
  }
}

TEST(TrayMenu, AfterAReloadOneClickReachesTheNewPageOnce) {
  AppShell shell;
  shell.start();
  auto listen = [&] {
    return shell.page()
        .invoke("plugin:event|listen", {{"event", "tray-toggle-audio"}, {"handler", 1}})
        .ok();
  };
  ASSERT_TRUE(listen());
  // After a reload only the new page's registration receives the event, so one click is delivered
  // once and not once per registration.
  shell.page().reload("main");
  // The new page's bridge numbers its handlers from 1 again.
  ASSERT_TRUE(listen());
  shell.page().click_tray_item("main-tray", "toggle_audio");
  EXPECT_EQ(shell.page().page_deliveries("main"),
            (std::vector<std::string>{R"({"event":"tray-toggle-audio","id":1,"payload":null})"}));
}

TEST(TrayMenu, WithoutTheMainWindowOnlyRuntimeItemsAct) {
  AppShell shell;
  // The app starts without a window labelled main, and the page in "other" listens for the event.
  shell.start("other");
  InvokeOptions other;
  other.window_label = other.webview_label = "other";
  ASSERT_TRUE(
      shell.page()
          .invoke("plugin:event|listen", {{"event", "tray-toggle-audio"}, {"handler", 1}}, other)
          .answered());
  // Hide and toggle_audio only look for the main window, so "other" stays visible and gets no
  // event, while pause still acts.
  shell.page().click_tray_item("main-tray", "hide");
  shell.page().click_tray_item("main-tray", "toggle_audio");
  EXPECT_TRUE(shell.page().window("other")->visible);
  EXPECT_TRUE(shell.page().page_deliveries("other").empty());
  shell.page().click_tray_item("main-tray", "pause");
  EXPECT_EQ(shell.menu_text("status"), "Tavro Runtime: PAUSED");
}

TEST(TrayMenu, UnknownIdsDoNothing) {
  AppShell shell;
  shell.start();
  // Ids match case-sensitively, and the disabled status item has no action, so neither click
  // changes the status line or the window.
  shell.page().click_tray_item("main-tray", "Pause");
  shell.page().click_tray_item("main-tray", "status");
  EXPECT_EQ(shell.menu_text("status"), "Tavro Runtime: STARTING");
  EXPECT_TRUE(shell.page().window("main")->visible);
}

TEST(TrayMenuDeathTest, QuitEndsTheProcessWithZero) {
  // Quit ends the process with exit code 0, checked in a separate process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        AppShell shell;
        shell.start();
        shell.page().click_tray_item("main-tray", "quit");
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavro::app
