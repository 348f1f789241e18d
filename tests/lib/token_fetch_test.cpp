/*
 * Runs fetch_tavro_token against a local TestServer and checks how each HTTP outcome becomes a
 * value or an error string, how the device id is placed in the query, and what the request looks
 * like when sent. run_awaitable drives each call to completion, and the server records every
 * request in order.
 */
#include "lib/token_fetch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "build_settings.hpp"
#include "run_awaitable.hpp"
#include "test_server.hpp"

namespace tavro::app {
namespace {

using test::Reply;
using test::TestServer;
using ::testing::StartsWith;

class TokenFetch : public ::testing::Test {
 protected:
  TestServer server;
};

TEST_F(TokenFetch, StatusHandling) {
  struct Case {
    int status;
    std::string body;
    Reply::Mode mode;
    bool ok;
    std::string expected;
  };
  const std::string session = "{\"user\":{\"name\":\"A\"},\"accessToken\":\"t\",\"expires\":\"x\"}";
  // Only 200 yields a value, the body returned as is even when empty; 404 means pending whatever
  // its body, and every other status, 2xx included, becomes "HTTP code: body". A truncated 404
  // body still fails as a read error, so the body is read before the status is mapped.
  const Case cases[] = {
      {200, session, Reply::Mode::Normal, true, session},
      {200, "", Reply::Mode::Normal, true, ""},
      {404, "{\"error\":\"not yet\"}", Reply::Mode::Normal, false, "pending"},
      {404, "", Reply::Mode::Normal, false, "pending"},
      {201, "created", Reply::Mode::Normal, false, "HTTP 201: created"},
      {204, "", Reply::Mode::Normal, false, "HTTP 204: "},
      {401, "denied", Reply::Mode::Normal, false, "HTTP 401: denied"},
      {500, "down", Reply::Mode::Normal, false, "HTTP 500: down"},
      {404, "partial", Reply::Mode::TruncatedBody, false, "Read body failed: "},
      {200, "partial", Reply::Mode::InvalidChunk, false, "Read body failed: "},
  };
  for (const Case& c : cases) {
    Reply reply = Reply::text(c.status, c.body);
    reply.mode = c.mode;
    server.respond(reply);
    auto result = test::run_awaitable(fetch_tavro_token("0123456789abcdef0123456789abcdef"));
    ASSERT_EQ(result.ok(), c.ok) << c.status << " " << c.body;
    if (c.ok) {
      EXPECT_EQ(result.value(), c.expected);
    } else if (c.expected == "Read body failed: ") {
      // Read failures append the transport's own detail, so only the prefix and a non-empty
      // remainder are checked.
      EXPECT_THAT(result.error(), StartsWith(c.expected));
      EXPECT_GT(result.error().size(), c.expected.size());
    } else {
      EXPECT_EQ(result.error(), c.expected);
    }
  }
}

TEST_F(TokenFetch, DeviceIdTravelsPercentEncodedInOneParameter) {
  struct Case {
    std::string device_id;
    std::string query;
  };
  // Unreserved characters pass unchanged; every other byte, including separators, percent, each
  // byte of multi-byte UTF-8 and CR/LF, is percent-encoded, so the id cannot add parameters or
  // change the path.
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef", "deviceId=0123456789abcdef0123456789abcdef"},
      {"", "deviceId="},
      {"AZaz09-._~", "deviceId=AZaz09-._~"},
      {"a&b=c#d e", "deviceId=a%26b%3Dc%23d%20e"},
      {"../x?y/z+%", "deviceId=..%2Fx%3Fy%2Fz%2B%25"},
      {"\xC3\xA9t\xC3\xA9", "deviceId=%C3%A9t%C3%A9"},
      {"a\r\nb", "deviceId=a%0D%0Ab"},
  };
  // One reply serves every request in the loop, and request i is the i-th one recorded.
  server.respond(Reply::text(200, "{}"));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(test::run_awaitable(fetch_tavro_token(cases[i].device_id)).ok());
    auto req = server.requests().at(i);
    EXPECT_EQ(req.path, "/api/auth/tavro-token");
    EXPECT_EQ(req.query, cases[i].query);
  }
}

TEST_F(TokenFetch, PlainGetToTheWebsite) {
  server.respond(Reply::text(200, "{}"));
  ASSERT_TRUE(test::run_awaitable(fetch_tavro_token("d")).ok());
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.server_name, settings::kWebsiteHost);
  EXPECT_EQ(*req.header("Host"), settings::kWebsiteHost);
  std::set<std::string> names;
  for (const auto& [name, value] : req.headers) names.insert(name);
  // Only Host and Accept are sent, with no auth or user-agent header, and the GET carries no body.
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Accept"}));
  EXPECT_TRUE(req.body.empty());
}

TEST_F(TokenFetch, NoAnswerHasItsOwnPrefix) {
  // With the server stopped no reply arrives, and the error uses this function's own prefix
  // instead of the generic "Request failed: ".
  server.stop();
  EXPECT_THAT(test::run_awaitable(fetch_tavro_token("d")).error(),
              StartsWith("tavro-token request failed: "));
}

}  // namespace
}  // namespace tavro::app
