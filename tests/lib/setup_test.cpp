/*
 * Checks what setup leaves after start: the tray with its icon, tooltip and ordered menu, the
 * runtime and the tray items stored as app state, and the exits taken when start-up fails. In the
 * death tests the shell is built and started inside the checked statement, so the failure ends
 * only that process.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/fatal.hpp"
#include "lib_fixture.hpp"

namespace tavro::app {
namespace {

using testing::AppShell;

TEST(SetupApp, BuildsTheTrayMenuAndRegistersTheRuntime) {
  AppShell shell;
  shell.start();
  auto tray = shell.page().tray("main-tray");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Mekron Tavro Ascendara");
  EXPECT_EQ(tray->icon_width, 48u);
  EXPECT_EQ(tray->icon_height, 48u);
  struct Line {
    const char* id;
    const char* text;
    bool enabled;
    bool separator;
  };
  // The two info lines are disabled so they only show text; for the separator, id and text are not
  // compared.
  const Line expected[] = {
      {"status", "Tavro Runtime: STARTING", false, false},
      {"progress", "Progress: 0% | Heartbeats: 0", false, false},
      {"", "", false, true},
      {"show", "Open Tavro", true, false},
      {"hide", "Hide Tavro", true, false},
      {"pause", "Pause Tavro", true, false},
      {"resume", "Resume Tavro", true, false},
      {"toggle_audio", "\xF0\x9F\x94\x8A Toggle Audio", true, false},
      {"quit", "Quit Tavro", true, false},
  };
  ASSERT_EQ(tray->menu.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(tray->menu[i].separator, expected[i].separator) << i;
    if (expected[i].separator) continue;
    EXPECT_EQ(tray->menu[i].id, expected[i].id) << i;
    EXPECT_EQ(tray->menu[i].text, expected[i].text) << i;
    EXPECT_EQ(tray->menu[i].enabled, expected[i].enabled) << i;
  }
  // Four escaped bytes plus the 13 characters of " Toggle Audio" give the 17 bytes checked here.
  EXPECT_EQ(tray->menu[7].text.size(), 17u);

  ASSERT_NE(shell.app().try_state<runtime::NativeRuntime>(), nullptr);
  bool stored = false;
  // TrayState keeps the menu items behind a lock; setup must have filled the optional for later
  // status updates to find them.
  shell.app().try_state<TrayState>()->with_lock(
      [&](std::optional<TrayState::Items>& items) { stored = items.has_value(); });
  EXPECT_TRUE(stored);
}

TEST(SetupApp, StatusLineIgnoresTheLoopsOwnStatus) {
  AppShell shell;
  shell.start();
  // The runtime loop sets running on entry; the tray's line stays as setup wrote it.
  for (int i = 0;
       i < 200 && shell.page().invoke("get_runtime_status").value()["status"] != "running"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The loop polls up to 200 times at 5 ms, about one second, because the runtime loop sets
  // running on its own thread after start returns.
  EXPECT_EQ(shell.page().invoke("get_runtime_status").value()["status"], "running");
  EXPECT_EQ(shell.menu_text("status"), "Tavro Runtime: STARTING");
}

TEST(SetupApp, PoisonedTrayStateIsSkippedSilently) {
  // The hook throws while holding the tray state's lock, which leaves that state poisoned; the
  // catch keeps the throw from ending the test.
  AppShell shell([](shell::App& app) {
    try {
      app.try_state<TrayState>()->with_lock([](auto&) { throw std::runtime_error("holder died"); });
    } catch (const std::runtime_error&) {
    }
  });
  shell.start();
  ASSERT_TRUE(shell.page().tray("main-tray"));
  auto reply = shell.page().invoke("update_tray_status",
                                   {{"status", "active"}, {"progress", 5}, {"heartbeats", 1}});
  EXPECT_TRUE(reply.ok());
  EXPECT_EQ(reply.value(), nullptr);
  // With the items unreadable the menu lines keep setup's text, yet the tooltip still changes, so
  // the tooltip is set without the stored items.
  EXPECT_EQ(shell.menu_text("status"), "Tavro Runtime: STARTING");
  EXPECT_EQ(shell.menu_text("progress"), "Progress: 0% | Heartbeats: 0");
  EXPECT_EQ(shell.page().tray("main-tray")->tooltip, "Mekron Tavro | active | 5.00%");
}

TEST(SetupAppDeathTest, UndecodableIconIsFatal) {
  // The threadsafe style runs the death statement in a freshly started process, which matters
  // because start launches the runtime loop on another thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Icon bytes that do not decode make setup exit with the start-up code and print the decode
  // failure.
  EXPECT_EXIT(
      {
        AppShell shell(nullptr, {0x89, 'P', 'N', 'G', 1, 2, 3});
        shell.start();
      },
      ::testing::ExitedWithCode(kStartupExitCode), "failed to decode tray icon PNG");
}

TEST(SetupAppDeathTest, TrayFailureEndsStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A failing create_tray ends start-up with the same exit code, and the message carries the tray
  // error after its prefix.
  EXPECT_EXIT(
      {
        AppShell shell;
        shell.page().fail("create_tray", "no tray host");
        shell.start();
      },
      ::testing::ExitedWithCode(kStartupExitCode), "Failed to setup app: no tray host");
}

}  // namespace
}  // namespace tavro::app
