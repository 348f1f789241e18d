/*
 * Exercises the command table, argument decoding and reply texts through a live application shell.
 * The Dispatch fixture starts an AppShell before each test, and `call` sends a command through the
 * headless page driver exactly as a page would. The driver returns a PageReply whose answered(),
 * ok() and value() the tests inspect. The tests pin the table's size and inline set, exact name
 * matching, the precise decoding errors and their order, bytes payloads, null and unknown keys,
 * and body errors from task commands under load.
 */
#include "lib/dispatch.hpp"

#include <gtest/gtest.h>

#include <set>

#include "lib_fixture.hpp"

namespace tavro::app {
namespace {

using shell::Json;
using testing::AppShell;
using testing::PageReply;

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override { shell.start(); }
  // Forwards to the page driver's invoke; args default to an empty JSON object, which commands
  // without parameters accept.
  PageReply call(std::string_view command, const Json& args = Json::object()) {
    return shell.page().invoke(command, args);
  }
  AppShell shell;
};

// Names are gathered into sets, so a duplicated row would shrink the count below 24; the inline
// set must equal exactly these seven, neither more nor fewer.
TEST(CommandTable, TwentyFourNamesSevenInline) {
  std::set<std::string_view> names, inline_names;
  for (const auto& row : kCommands) {
    names.insert(row.name);
    if (row.runs == Runs::Inline) inline_names.insert(row.name);
  }
  EXPECT_EQ(names.size(), 24u);
  EXPECT_EQ(inline_names,
            (std::set<std::string_view>{"pause_runtime", "resume_runtime", "set_native_auth",
                                        "clear_native_auth", "update_tray_status",
                                        "get_runtime_status", "get_device_fingerprint"}));
}

TEST_F(Dispatch, EveryCommandIsHandled) {
  // Arguments that fail decoding at once, so no command does network work.
  for (const auto& row : kCommands) {
    // Every value is the integer 1, which no string key accepts; commands whose keys are not among
    // these still get an answer, possibly a success.
    PageReply reply = call(row.name, {{"path", 1},
                                      {"url", 1},
                                      {"query", 1},
                                      {"packId", 1},
                                      {"deviceId", 1},
                                      {"token", 1},
                                      {"status", 1}});
    // answered() catches a command that never replies; the second check tells a routed name from
    // one that fell through to the not-found text.
    ASSERT_TRUE(reply.answered()) << row.name;
    EXPECT_NE(reply.value(), "Command " + std::string(row.name) + " not found") << row.name;
  }
}

TEST_F(Dispatch, NamesMatchExactly) {
  // Case, surrounding spaces, a hyphen for the underscore and the empty name all miss; the error
  // quotes the name as sent, so "" yields "Command  not found" with two spaces.
  for (std::string name :
       {"Pause_runtime", "pause_runtime ", " pause_runtime", "pause-runtime", ""}) {
    PageReply reply = call(name);
    EXPECT_FALSE(reply.ok()) << name;
    EXPECT_EQ(reply.value(), "Command " + name + " not found");
  }
  // Control case: the exact name is routed and answers an object with a string status.
  EXPECT_EQ(call("get_runtime_status").value()["status"].is_string(), true);
}

// One row of the error table: command, argument object and the full error text expected back.
struct ArgCase {
  const char* command;
  Json args;
  std::string error;
};

TEST_F(Dispatch, ArgumentErrorsInTableOrder) {
  const std::string ut = "update_tray_status";
  // Builds the invalid-args text, e.g. ut_bad("status", "x") gives "invalid args `status` for
  // command `update_tray_status`: x".
  auto ut_bad = [&](const char* key, const char* why) {
    return "invalid args `" + std::string(key) + "` for command `" + ut + "`: " + why;
  };
  // An absent required key is reported before any type check on other keys, and a present null is
  // a type error, not absence. write_file_bytes contents must be an array of integers from 0 to
  // 255; 256, -1, 1.5, a string and an object each get their own text. An optional key such as
  // method is still type-checked when present.
  const ArgCase cases[] = {
      {"set_native_auth",
       {{"token", "t"}},
       "command set_native_auth missing required key sessionId"},
      {"set_native_auth",
       {{"sessionId", "s"}},
       "command set_native_auth missing required key token"},
      {"set_native_auth",
       {{"token", 5}, {"sessionId", "s"}},
       "invalid args `token` for command `set_native_auth`: invalid type: integer `5`, expected a "
       "string"},
      // The first failing parameter in table order is the one reported.
      {"update_tray_status",
       {{"progress", "x"}},
       "command update_tray_status missing required key status"},
      {"update_tray_status",
       {{"status", "a"}, {"progress", "x"}, {"heartbeats", -1}},
       ut_bad("progress", "invalid type: string \"x\", expected f64")},
      {"update_tray_status",
       {{"status", "a"}, {"progress", 1}, {"heartbeats", 3.5}},
       ut_bad("heartbeats", "invalid type: floating point `3.5`, expected u64")},
      {"update_tray_status",
       {{"status", "a"}, {"progress", 1}, {"heartbeats", -1}},
       ut_bad("heartbeats", "invalid value: integer `-1`, expected u64")},
      {"update_tray_status",
       {{"status", "a"}, {"progress", 1}, {"heartbeats", "3"}},
       ut_bad("heartbeats", "invalid type: string \"3\", expected u64")},
      {"update_tray_status",
       {{"status", nullptr}, {"progress", 1}, {"heartbeats", 1}},
       ut_bad("status", "invalid type: null, expected a string")},
      {"update_tray_status",
       {{"status", "a"}, {"progress", true}, {"heartbeats", 1}},
       ut_bad("progress", "invalid type: boolean `true`, expected f64")},
      {"write_file_bytes",
       {{"contents", Json::array()}},
       "command write_file_bytes missing required key path"},
      {"write_file_bytes",
       {{"path", "/x"}},
       "command write_file_bytes missing required key contents"},
      {"write_file_bytes",
       {{"path", "/x"}, {"contents", {1, 256}}},
       "invalid args `contents` for command `write_file_bytes`: invalid value: integer `256`, "
       "expected u8"},
      {"write_file_bytes",
       {{"path", "/x"}, {"contents", {-1}}},
       "invalid args `contents` for command `write_file_bytes`: invalid value: integer `-1`, "
       "expected u8"},
      {"write_file_bytes",
       {{"path", "/x"}, {"contents", {1.5}}},
       "invalid args `contents` for command `write_file_bytes`: invalid type: floating point "
       "`1.5`, expected u8"},
      {"write_file_bytes",
       {{"path", "/x"}, {"contents", "AAEC"}},
       "invalid args `contents` for command `write_file_bytes`: invalid type: string \"AAEC\", "
       "expected a sequence"},
      {"write_file_bytes",
       {{"path", "/x"}, {"contents", {{"a", 1}}}},
       "invalid args `contents` for command `write_file_bytes`: invalid type: map, expected a "
       "sequence"},
      {"fetch_public", Json::object(), "command fetch_public missing required key url"},
      {"fetch_public",
       {{"url", {1}}},
       "invalid args `url` for command `fetch_public`: invalid type: sequence, expected a string"},
      {"fetch_craft_pool", Json::object(), "command fetch_craft_pool missing required key query"},
      {"fetch_catalog_cards", Json::object(),
       "command fetch_catalog_cards missing required key packId"},
      {"fetch_tavro_token", Json::object(),
       "command fetch_tavro_token missing required key deviceId"},
      {"fetch_authenticated",
       {{"url", "u"}},
       "command fetch_authenticated missing required key token"},
      {"fetch_authenticated",
       {{"url", "u"}, {"token", "t"}, {"method", 5}},
       "invalid args `method` for command `fetch_authenticated`: invalid type: integer `5`, "
       "expected a string"},
  };
  // Every row must be answered and fail with exactly the tabulated text; the args are printed so a
  // failing row can be identified.
  for (const auto& c : cases) {
    PageReply reply = call(c.command, c.args);
    ASSERT_TRUE(reply.answered()) << c.command << " " << c.args;
    EXPECT_FALSE(reply.ok()) << c.command << " " << c.args;
    EXPECT_EQ(reply.value(), c.error) << c.args;
  }
}

// The raw number token decides: only a plain non-negative integer within range is a u64.
TEST_F(Dispatch, HeartbeatsAcceptOnlyPlainUnsignedIntegers) {
  // Takes a real message so the key and url stay valid, then rebuilds the body as text so the
  // heartbeats number reaches the decoder exactly as typed rather than as the Json type would
  // re-serialise it.
  auto send = [&](const std::string& number) {
    auto m = shell.page().message("update_tray_status", Json::object());
    Json body = Json::parse(m.body);
    m.body = R"({"key":")" + body["key"].get<std::string>() +
             R"(","cmd":"update_tray_status","args":{"status":"s","progress":1,"heartbeats":)" +
             number + R"(},"url":)" + body["url"].dump() + R"(,"main":true})";
    return shell.page().send(m);
  };
  // Refused: negative zero, any fraction or exponent form even when its value is whole (3.0, 1e2),
  // 2^64 which is one past the u64 maximum, and -1.
  for (std::string bad : {"-0", "3.0", "1e2", "1E2", "0.5e1", "18446744073709551616", "-1"}) {
    PageReply reply = send(bad);
    EXPECT_FALSE(reply.ok()) << bad;
    EXPECT_TRUE(reply.value().get<std::string>().starts_with(
        "invalid args `heartbeats` for command `update_tray_status`: "))
        << bad;
  }
  // The bounds 0 and 2^64 - 1 are accepted.
  EXPECT_TRUE(send("0").ok());
  EXPECT_TRUE(send("18446744073709551615").ok());
  // The tray entry shows the last accepted update: progress 1 with two decimals and heartbeats in
  // full.
  EXPECT_EQ(shell.menu_text("progress"), "Progress: 1.00% | Heartbeats: 18446744073709551615");
}

// Replaces the args object with a bytes field; the refusal names token, the key set_native_auth
// needs first.
TEST_F(Dispatch, BytesPayloadIsRefusedPerKey) {
  auto m = shell.page().message("set_native_auth", Json::object());
  Json body = Json::parse(m.body);
  body.erase("args");
  body["bytes"] = "AAE=";
  m.body = body.dump();
  EXPECT_EQ(shell.page().send(m).value(),
            "command set_native_auth expected a value for key token but the IPC call used a bytes "
            "payload");
  // A command without argument keys does not look at the payload.
  body["cmd"] = "pause_runtime";
  m.body = body.dump();
  EXPECT_EQ(shell.page().send(m).value(), "paused");
}

TEST_F(Dispatch, OptionalStringsTakeNullAsAbsent) {
  // Decoding passes (method null, no body); the body then refuses the URL.
  PageReply reply = call("fetch_authenticated",
                         {{"url", "http://example.com/"}, {"token", "t"}, {"method", nullptr}});
  // The null method counts as absent, so decoding succeeds and the command body itself rejects the
  // http scheme.
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(reply.value(), "Only https URLs are allowed");
}

TEST_F(Dispatch, UnknownKeysAreIgnored) {
  // Keys that are not parameters of the command are dropped without error, even one named like
  // runtime state.
  EXPECT_EQ(call("pause_runtime", {{"extra", 1}, {"state", "x"}}).value(), "paused");
}

TEST_F(Dispatch, TaskCommandsAnswerWithTheirBodysErrors) {
  // write_file_bytes and fetch_public run as tasks; their body errors become the reply value, and
  // the host refusal quotes the parsed host as Some("...").
  PageReply reply = call("write_file_bytes", {{"path", "relative.txt"}, {"contents", {1, 2}}});
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(reply.value(), "Path must be absolute");
  EXPECT_EQ(call("fetch_public", {{"url", "https://evil.example/"}}).value(),
            "URL host not allowed: Some(\"evil.example\")");
}

TEST_F(Dispatch, ManyTasksAreAllAnswered) {
  std::vector<shell::headless::Driver::Pending> pending;
  // 500 writes are in flight at once; each Pending must resolve with its own body error, so no
  // reply is dropped or lost among the concurrent tasks.
  for (int i = 0; i < 500; ++i) {
    pending.push_back(shell.page().send_async(shell.page().message(
        "write_file_bytes", {{"path", "rel" + std::to_string(i)}, {"contents", Json::array()}})));
  }
  for (auto& p : pending) EXPECT_EQ(p.wait().value(), "Path must be absolute");
}

}  // namespace
}  // namespace tavro::app
