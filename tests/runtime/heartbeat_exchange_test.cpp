/*
 * Runs send_heartbeat against a local TestServer and checks the whole exchange. It covers the
 * request line, the headers and JSON body sent, and how the reply's status and body become a
 * progress number or an error text. It also covers timeouts, unusable tokens and a missing server,
 * which become "Network error: " results. The heartbeat helper drives the coroutine to completion
 * with run_awaitable and a fixed fingerprint. The last test runs runtime_thread_main on a thread
 * with the real exchange and reads its log lines through StdoutCapture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "build_settings.hpp"
#include "run_awaitable.hpp"
#include "runtime/native_runtime/heartbeat.hpp"
#include "runtime/native_runtime/heartbeat_loop.hpp"
#include "stdout_capture.hpp"
#include "test_server.hpp"

namespace tavro::runtime {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Defaults let each test vary only the part it checks.
support::Result<double> heartbeat(std::string token = "tok", std::string session_id = "sess",
                                  std::chrono::milliseconds limit = kHeartbeatTimeLimit) {
  return test::run_awaitable(send_heartbeat(std::move(token), std::move(session_id),
                                            "fp-0123456789abcdef-linux-x86_64", limit));
}

// Each test gets its own server, so recorded requests and queued replies never carry over.
class HeartbeatExchangeTest : public ::testing::Test {
 protected:
  TestServer server;
};

TEST_F(HeartbeatExchangeTest, SendsExactlyThePostTheApiExpects) {
  server.respond(Reply::text(200, R"({"progress":42})", "application/json"));
  // The clock readings before and after bracket the time embedded in the integrity hash.
  const std::int64_t before = unix_seconds_now();
  // A token with non-ASCII bytes is still a valid field value and is sent unchanged.
  const support::Result<double> outcome = heartbeat("tok-\xC3\xA9", "sess-1");
  const std::int64_t after = unix_seconds_now();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, 42.0);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const test::ReceivedRequest& r = requests[0];
  EXPECT_EQ(r.server_name, settings::kMakerApiHost);
  EXPECT_THAT(r.raw, StartsWith("POST /tavro/session/heartbeat HTTP/1.1\r\n"));
  // No query string is sent.
  EXPECT_EQ(r.query, std::nullopt);
  ASSERT_NE(r.header("Host"), nullptr);
  EXPECT_EQ(*r.header("Host"), settings::kMakerApiHost);
  ASSERT_NE(r.header("Content-Type"), nullptr);
  EXPECT_EQ(*r.header("Content-Type"), "application/json");
  ASSERT_NE(r.header("Authorization"), nullptr);
  EXPECT_EQ(*r.header("Authorization"), "Bearer tok-\xC3\xA9");
  EXPECT_EQ(r.header_count("Content-Type"), 1u);
  EXPECT_EQ(r.header_count("Authorization"), 1u);
  // Content-Type before Authorization; nothing else of ours besides the client's minimum.
  std::vector<std::string> ours;
  // Only the relative order of the two headers set here is checked; the others may appear
  // anywhere.
  std::set<std::string> names;
  for (const auto& [name, value] : r.headers) {
    names.insert(name);
    if (name == "Content-Type" || name == "Authorization") ours.push_back(name);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type", "Authorization"}));
  // Any header name outside these five fails the test.
  for (const std::string& name : names) {
    EXPECT_TRUE(name == "Host" || name == "Accept" || name == "Content-Length" ||
                name == "Content-Type" || name == "Authorization")
        << name;
  }

  // The compact body, its clock read while the request was built.
  const auto body = nlohmann::json::parse(r.body);
  const std::string hash = body.at("integrityHash").get<std::string>();
  ASSERT_THAT(hash, StartsWith("native-"));
  // substr(7) skips the 7-byte "native-" prefix; the rest must be whole Unix seconds.
  const std::int64_t seconds = std::stoll(hash.substr(7));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  // The body is compact and has its keys in alphabetical order.
  EXPECT_EQ(r.body, R"({"deviceFingerprint":"fp-0123456789abcdef-linux-x86_64","integrityHash":")" +
                        hash + R"(","sessionId":"sess-1"})");
}

// Any 2xx reply with JSON succeeds, with progress 0 when "progress" is missing or not a number.
// Any other status gives "HTTP <status>: " plus the body as text. That body is decoded by its
// charset, or as UTF-16 after a byte-order mark, and bad bytes are replaced. A truncated error
// body yields empty text.
TEST_F(HeartbeatExchangeTest, OutcomeByStatusAndBody) {
  struct Case {
    Reply reply;
    std::optional<double> progress;  // else the error text
    std::string error;
  };
  // The Latin-1 byte E9 must come out as a two-byte UTF-8 sequence in the error.
  const std::string latin1_body = "caf\xE9";
  Reply truncated_ok = Reply::text(200, R"({"progress":5})", "application/json");
  truncated_ok.mode = Reply::Mode::TruncatedBody;
  Reply truncated_error = Reply::text(500, "partial body", "text/plain");
  truncated_error.mode = Reply::Mode::TruncatedBody;
  // Status 300 falls outside 200–299 and is treated as a failure.
  const Case cases[] = {
      {Reply::text(200, R"({"progress":42})"), 42.0, ""},
      {Reply::text(200, R"({"progress":"42"})"), 0.0, ""},
      {Reply::text(200, R"([1,2,3])"), 0.0, ""},
      {Reply::text(200, R"({"status":"alive"})"), 0.0, ""},
      {Reply::text(201, R"({"progress":12.5})"), 12.5, ""},
      {Reply::text(299, R"({"progress":1})"), 1.0, ""},
      {Reply::text(401, "invalid token", "text/plain"), std::nullopt, "HTTP 401: invalid token"},
      {Reply::text(500, ""), std::nullopt, "HTTP 500: "},
      {Reply::text(300, "moved"), std::nullopt, "HTTP 300: moved"},
      {Reply::text(404, latin1_body, "text/plain; charset=ISO-8859-1"), std::nullopt,
       "HTTP 404: caf\xC3\xA9"},
      {Reply::text(503,
                   std::string("\xFF\xFE"
                               "o\0k\0",
                               6),
                   "text/plain"),
       std::nullopt, "HTTP 503: ok"},
      {Reply::text(502, "bad \xFF byte", "text/plain"), std::nullopt,
       "HTTP 502: bad \xEF\xBF\xBD byte"},
      {truncated_error, std::nullopt, "HTTP 500: "},
  };
  for (const Case& c : cases) {
    server.respond(c.reply);
    const support::Result<double> outcome = heartbeat();
    if (c.progress) {
      ASSERT_TRUE(outcome.ok()) << c.reply.status << " " << c.reply.body << ": " << outcome.error();
      EXPECT_EQ(*outcome, *c.progress) << c.reply.body;
    } else {
      ASSERT_FALSE(outcome.ok()) << c.reply.status << " " << c.reply.body;
      EXPECT_EQ(outcome.error(), c.error);
    }
  }

  // A success status whose body is empty, not JSON or cut short.
  for (const Reply& reply : {Reply::text(200, ""), Reply::text(204, ""),
                             Reply::text(200, "<html>busy</html>", "text/html"), truncated_ok}) {
    // A 2xx reply whose body cannot be parsed is a parse error with a non-empty detail, not
    // progress 0.
    server.respond(reply);
    const support::Result<double> outcome = heartbeat();
    ASSERT_FALSE(outcome.ok()) << reply.status << " " << reply.body;
    EXPECT_THAT(outcome.error(), StartsWith("Parse error: "));
    EXPECT_GT(outcome.error().size(), std::string("Parse error: ").size());
  }
}

TEST_F(HeartbeatExchangeTest, EachHeartbeatUsesAFreshConnection) {
  server.respond(Reply::text(200, R"({"progress":1})"));
  ASSERT_TRUE(heartbeat().ok());
  ASSERT_TRUE(heartbeat().ok());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Two requests on different connections show that no connection is reused.
  EXPECT_NE(requests[0].connection, requests[1].connection);
}

TEST_F(HeartbeatExchangeTest, TokenThatIsNoFieldValueIsNeverSent) {
  server.respond(Reply::text(200, R"({"progress":1})"));
  // "a\x08-b" uses "-" because "b" is a hex digit and would otherwise extend the escape.
  for (const std::string& token :
       {std::string("abc\r\nX-Injected: 1"), std::string("abc\ndef"), std::string("abc\rdef"),
        std::string("a\0b", 3), std::string("a\x01"), std::string("a\x08-b"), std::string("a\x0B"),
        std::string("a\x0C"), std::string("\x1F"), std::string("a\x7F")}) {
    // Each token holds CR, LF, NUL, another control byte or DEL, and is refused before anything is
    // sent.
    const support::Result<double> outcome = heartbeat(token);
    ASSERT_FALSE(outcome.ok()) << ::testing::PrintToString(token);
    EXPECT_THAT(outcome.error(), StartsWith("Network error: "));
    EXPECT_GT(outcome.error().size(), std::string("Network error: ").size());
  }
  // No request reached the server, so the refusal happens before the connection.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HeartbeatExchangeTest, ExchangeThatNeverEndsIsBounded) {
  Reply never;
  never.mode = Reply::Mode::NeverAnswer;
  server.respond(never);
  const auto started = std::chrono::steady_clock::now();
  // A 300ms limit keeps the test short. The result must take at least that long but end well
  // within 10s. "imeout" matches both "Timeout" and "timeout".
  const support::Result<double> outcome = heartbeat("tok", "sess", 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(outcome.ok());
  EXPECT_THAT(outcome.error(), StartsWith("Network error: "));
  EXPECT_THAT(outcome.error(), HasSubstr("imeout"));
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
  server.stop();
}

// The head has arrived and the body never ends: still an expiry of the exchange.
TEST_F(HeartbeatExchangeTest, ExpiryAfterTheHeadIsANetworkError) {
  // Both a success and an error status stall the same way, so the status seen in the head does not
  // change the outcome.
  for (const int status : {200, 500}) {
    Reply stalled = Reply::text(status, R"({"progress":)", "application/json");
    stalled.mode = Reply::Mode::StallAfterHead;
    server.respond(stalled);
    const support::Result<double> outcome = heartbeat("tok", "sess", 300ms);
    ASSERT_FALSE(outcome.ok()) << status;
    EXPECT_THAT(outcome.error(), StartsWith("Network error: ")) << status;
    EXPECT_THAT(outcome.error(), HasSubstr("imeout")) << status;
  }
  server.stop();
}

TEST_F(HeartbeatExchangeTest, NoServerIsANetworkError) {
  // Stopping the server first makes the connection attempt itself fail.
  server.stop();
  const support::Result<double> outcome = heartbeat();
  ASSERT_FALSE(outcome.ok());
  EXPECT_THAT(outcome.error(), StartsWith("Network error: "));
}

// The loop with its real exchange: one heartbeat per running cycle, the outcome logged.
TEST_F(HeartbeatExchangeTest, LoopLogsTheOutcomeOfEachRealHeartbeat) {
  std::atomic<int> answered{0};
  // The first heartbeat succeeds and every later one gets 401. The counter is atomic because the
  // handler is called from the server's thread.
  server.set_handler([&](const test::ReceivedRequest&) {
    return ++answered == 1 ? Reply::text(200, R"({"progress":42})")
                           : Reply::text(401, "session expired");
  });
  NativeRuntime runtime = NativeRuntime::create();
  runtime.set_auth("tok", "sess");
  // Capture starts before the loop thread so its first lines are caught.
  testing::StdoutCapture capture;
  LoopOptions options;
  options.running_sleep = 20ms;
  std::thread loop([&] { runtime_thread_main(runtime, options); });
  const bool seen =
      capture.wait_for_line("[Tavro Native Runtime] Heartbeat failed: HTTP 401: session expired");
  // The loop is stopped and joined before stdout is restored, so no line is printed after the
  // capture ends.
  runtime.shutdown();
  loop.join();
  capture.restore();
  ASSERT_TRUE(seen) << capture.text();

  const auto lines = capture.lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[1], "[Tavro Native Runtime] Uptime: 60s");
  // Progress is printed with two decimals and a percent sign.
  EXPECT_EQ(lines[2], "[Tavro Native Runtime] Heartbeat sent. Progress: 42.00%");
  EXPECT_EQ(lines[3], "[Tavro Native Runtime] Uptime: 120s");
  EXPECT_EQ(lines[4], "[Tavro Native Runtime] Heartbeat failed: HTTP 401: session expired");
  const auto requests = server.requests();
  ASSERT_GE(requests.size(), 2u);
  // The fingerprint sent equals the one the runtime stores.
  EXPECT_EQ(nlohmann::json::parse(requests[0].body).at("deviceFingerprint"),
            runtime.device_fingerprint().load());
}

}  // namespace
}  // namespace tavro::runtime
