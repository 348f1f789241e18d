/*
 * Drives the runtime commands through the page bridge of a started AppShell and checks the JSON
 * reply and the side effects on runtime state and tray. Each test gets a fresh shell from SetUp,
 * so runtime values, stored credentials and menu texts start from what setup wrote. Where key
 * order matters, the raw reply text is matched; elsewhere the parsed value() is used.
 */
#include "lib/runtime_commands.hpp"

#include <gtest/gtest.h>

#include "lib_fixture.hpp"

namespace tavro::app {
namespace {

using shell::Json;
using testing::AppShell;
using testing::PageReply;

class RuntimeCommands : public ::testing::Test {
 protected:
  void SetUp() override { shell.start(); }
  // Sends one command with its JSON arguments, an empty object by default, and returns the reply;
  // its text keeps the raw JSON for order-sensitive checks.
  PageReply call(std::string_view command, const Json& args = Json::object()) {
    return shell.page().invoke(command, args);
  }
  AppShell shell;
};

TEST_F(RuntimeCommands, StatusObjectHasStatusThenUptime) {
  // Storing 120 straight into the runtime's counter shows the command reads the live value when
  // called.
  shell.runtime().uptime_seconds().store(120);
  PageReply reply = call("get_runtime_status");
  ASSERT_TRUE(reply.ok());
  const std::string status = reply.value()["status"];
  EXPECT_EQ(status, "running");
  // Matching the raw text rather than the parsed object pins the key order: status first, then
  // uptimeSeconds.
  EXPECT_NE(reply.text.find(R"({"status":")" + status + R"(","uptimeSeconds":120})"),
            std::string::npos)
      << reply.text;
}

TEST_F(RuntimeCommands, PauseAndResumeChangeOnlyTheRuntime) {
  EXPECT_EQ(call("pause_runtime").value(), "paused");
  EXPECT_EQ(call("get_runtime_status").value()["status"], "paused");
  // The pause command answers with the new state but leaves the tray's status line at the text
  // setup wrote; only the tray's own items rewrite it.
  EXPECT_EQ(shell.menu_text("status"), "Tavro Runtime: STARTING");
  EXPECT_EQ(call("resume_runtime").value(), "running");
  EXPECT_EQ(call("get_runtime_status").value()["status"], "running");
  EXPECT_EQ(shell.menu_text("status"), "Tavro Runtime: STARTING");
}

TEST_F(RuntimeCommands, AuthIsStoredAndCleared) {
  // Empty strings are accepted and stored as present but empty, which differs from the nullopt
  // left after clearing.
  EXPECT_EQ(call("set_native_auth", {{"token", ""}, {"sessionId", ""}}).value(), nullptr);
  EXPECT_EQ(shell.runtime().auth_token().load(), std::optional<std::string>(""));
  EXPECT_EQ(shell.runtime().session_id().load(), std::optional<std::string>(""));

  // A rejected call leaves the credentials as they were.
  EXPECT_FALSE(call("set_native_auth", {{"token", "t2"}}).ok());
  EXPECT_EQ(shell.runtime().auth_token().load(), std::optional<std::string>(""));

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(call("clear_native_auth").value(), nullptr);
  EXPECT_EQ(call("clear_native_auth").value(), nullptr);
  std::string out = ::testing::internal::GetCapturedStdout();
  const std::string line =
      "[Tavro Native Runtime] Auth cleared \u2014 native heartbeats disabled\n";
  // The escaped dash takes three bytes in UTF-8: 36 bytes before it plus 28 after it, newline
  // included, give 67.
  EXPECT_EQ(line.size(), 67u);
  EXPECT_EQ(out, line + line);
  EXPECT_EQ(shell.runtime().auth_token().load(), std::nullopt);
  EXPECT_EQ(shell.runtime().session_id().load(), std::nullopt);
}

TEST_F(RuntimeCommands, FingerprintIsTheRuntimes) {
  // The fingerprint command reports the value held in the runtime, which carries an fp- prefix.
  PageReply reply = call("get_device_fingerprint");
  ASSERT_TRUE(reply.ok());
  const std::string fp = reply.value();
  EXPECT_TRUE(fp.starts_with("fp-")) << fp;
  EXPECT_EQ(fp, shell.runtime().device_fingerprint().load());
}

TEST_F(RuntimeCommands, TrayStatusTexts) {
  struct Case {
    Json status;
    Json progress;
    Json heartbeats;
    std::string status_line, progress_line, tooltip;
  };
  // Each case feeds one update and checks both menu lines and the tooltip. The status line
  // upper-cases the status while the tooltip keeps it as given, and the multi-byte case shows the
  // upper-cased text can be longer. Progress is printed with two decimals from the binary double:
  // 0.125 gives 0.12, 0.375 gives 0.38, 2.675, stored just below, gives 2.67, 99.999 rounds to
  // 100.00, and -0.0 keeps its sign.
  const Case cases[] = {
      {"active", 12.5, 3, "Tavro Runtime: ACTIVE", "Progress: 12.50% | Heartbeats: 3",
       "Mekron Tavro | active | 12.50%"},
      {"paused", 7, 0, "Tavro Runtime: PAUSED", "Progress: 7.00% | Heartbeats: 0",
       "Mekron Tavro | paused | 7.00%"},
      {"", 0.125, 1, "Tavro Runtime: ", "Progress: 0.12% | Heartbeats: 1",
       "Mekron Tavro |  | 0.12%"},
      {"stra\xC3\x9F"
       "e",
       0.375, 2, "Tavro Runtime: STRASSE", "Progress: 0.38% | Heartbeats: 2",
       "Mekron Tavro | stra\xC3\x9F"
       "e | 0.38%"},
      {"x", -0.0, 5, "Tavro Runtime: X", "Progress: -0.00% | Heartbeats: 5",
       "Mekron Tavro | x | -0.00%"},
      {"x", 2.675, 5, "Tavro Runtime: X", "Progress: 2.67% | Heartbeats: 5",
       "Mekron Tavro | x | 2.67%"},
      {"x", 99.999, 5, "Tavro Runtime: X", "Progress: 100.00% | Heartbeats: 5",
       "Mekron Tavro | x | 100.00%"},
  };
  for (const auto& c : cases) {
    PageReply reply =
        call("update_tray_status",
             {{"status", c.status}, {"progress", c.progress}, {"heartbeats", c.heartbeats}});
    EXPECT_EQ(reply.value(), nullptr) << reply.text;
    EXPECT_EQ(shell.menu_text("status"), c.status_line);
    EXPECT_EQ(shell.menu_text("progress"), c.progress_line);
    EXPECT_EQ(shell.page().tray("main-tray")->tooltip, c.tooltip);
  }
  // Nothing here touches the runtime.
  EXPECT_NE(call("get_runtime_status").value()["status"], "paused");
}

TEST_F(RuntimeCommands, TrayStatusFailuresAreIgnored) {
  // Both tray calls are made to fail; the command still replies null, so tray errors never reach
  // the page, and the status line keeps its setup text.
  shell.page().fail("set_menu_item_text", "menu gone");
  shell.page().fail("set_tray_tooltip", "tray host gone");
  EXPECT_EQ(
      call("update_tray_status", {{"status", "a"}, {"progress", 1}, {"heartbeats", 1}}).value(),
      nullptr);
  EXPECT_EQ(shell.menu_text("status"), "Tavro Runtime: STARTING");
}

}  // namespace
}  // namespace tavro::app
