/*
 * Tests the heartbeat request builder and the response parser. build_heartbeat_request gives a URL
 * under session_base, two headers in a fixed order and a compact JSON body with its keys in the
 * order deviceFingerprint, integrityHash, sessionId. parse_heartbeat_progress reads only a numeric
 * top-level progress field, gives 0 when there is none, and fails with a "Parse error: " message
 * when the body is not exactly one JSON text.
 */
#include "runtime/native_runtime/heartbeat.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "build_settings.hpp"

namespace tavro::runtime {
namespace {

TEST(HeartbeatRequestTest, PostsTheCompactBodyWithTwoHeadersInOrder) {
  // The last argument is Unix seconds; it becomes the integrity hash "native-<seconds>".
  const HeartbeatRequest request =
      build_heartbeat_request("tok-1", "sess-9", "fp-0123456789abcdef-linux-x86_64", 1700000000);
  EXPECT_EQ(request.url,
            "https://" + std::string(settings::kMakerApiHost) + "/tavro/session/heartbeat");
  EXPECT_EQ(session_base(), "https://" + std::string(settings::kMakerApiHost) + "/tavro/session");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"}, {"Authorization", "Bearer tok-1"}};
  EXPECT_EQ(request.headers, headers);
  // No whitespace anywhere in the body.
  EXPECT_EQ(request.body, R"({"deviceFingerprint":"fp-0123456789abcdef-linux-x86_64",)"
                          R"("integrityHash":"native-1700000000","sessionId":"sess-9"})");
}

TEST(HeartbeatRequestTest, EscapesByJsonRulesAndKeepsNonAsciiAsUtf8) {
  struct Case {
    std::string session_id;
    std::string encoded;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
      {"line\nfeed\ttab\x01", R"("line\nfeed\ttab\u0001")"},
      {"caf\xC3\xA9 \xF0\x9F\x83\x8F", "\"caf\xC3\xA9 \xF0\x9F\x83\x8F\""},
  };
  for (const Case& c : cases) {
    const HeartbeatRequest request = build_heartbeat_request("", c.session_id, "fp", 5);
    EXPECT_EQ(request.body, R"({"deviceFingerprint":"fp","integrityHash":"native-5","sessionId":)" +
                                c.encoded + "}");
    // The token is empty here, so the header is "Bearer " with its trailing space.
    EXPECT_EQ(request.headers[1].second, "Bearer ");
  }
}

TEST(HeartbeatRequestTest, ClockBefore1970GivesNativeZero) {
  // A time before 1970 (-86400) is written as native-0, not as a negative number.
  EXPECT_NE(build_heartbeat_request("t", "s", "f", -86400).body.find(R"("native-0")"),
            std::string::npos);
  // Reads the real clock; the test only checks that it is above a fixed value.
  const std::int64_t now = unix_seconds_now();
  EXPECT_GT(now, 1700000000);  // the test machine's clock is past November 2023
}

TEST(HeartbeatProgressTest, ReadsTopLevelNumericProgressElseZero) {
  struct Case {
    std::string body;
    double progress;
  };
  // Non-numeric progress values, a nested progress and a top-level array all give 0, not an error;
  // u64 max becomes the nearest double; the last case's leading bytes before the object are
  // accepted.
  const Case cases[] = {
      {R"({"progress":42})", 42},
      {R"({"progress":12.75,"other":true})", 12.75},
      {R"({"progress":-3e2})", -300},
      {R"({"progress":18446744073709551615})", 18446744073709551615.0},
      {R"({"progress":"42"})", 0},
      {R"({"progress":null})", 0},
      {R"({"progress":[1]})", 0},
      {R"({"status":"ok"})", 0},
      {R"({"data":{"progress":5}})", 0},
      {R"([{"progress":5}])", 0},
      {"7", 0},
      {"\xEF\xBB\xBF{\"progress\":1}", 1},
  };
  for (const Case& c : cases) {
    const support::Result<double> result = parse_heartbeat_progress(c.body);
    ASSERT_TRUE(result.ok()) << c.body << ": " << result.error();
    EXPECT_EQ(*result, c.progress) << c.body;
  }
}

TEST(HeartbeatProgressTest, BodyThatIsNotJsonIsAParseError) {
  using namespace std::string_literals;
  // Trailing bytes, including those after an embedded NUL, make the whole body invalid; the s
  // suffix keeps each NUL inside the std::string.
  const std::string bodies[] = {
      "",
      "not json",
      "{\"progress\":",
      "<html></html>",
      // Whatever follows the JSON text is part of the body too.
      "{\"progress\":42} <html>",
      "{\"progress\":42}\0<html>502 Bad Gateway</html>"s,
      "{\"progress\":42}\0"s,
      "\0{\"progress\":42}"s,
      "{\"progress\":4\0002}"s,
  };
  for (const std::string& body : bodies) {
    const support::Result<double> result = parse_heartbeat_progress(body);
    ASSERT_FALSE(result.ok()) << body;
    // The message starts with "Parse error: " and has a detail after it.
    EXPECT_EQ(result.error().rfind("Parse error: ", 0), 0u) << result.error();
    EXPECT_GT(result.error().size(), std::string("Parse error: ").size());
  }
}

}  // namespace
}  // namespace tavro::runtime
