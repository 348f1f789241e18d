/*
 * Tests the URL check and the two fetch helpers built on it. validate_https_url parses and
 * normalises a URL, then requires https and a host from the build settings' list; fetch_public and
 * fetch_authenticated run that check before sending anything, then map the response status and
 * body to a value or an error string. The fetch tests send to a local TestServer and inspect each
 * recorded request.
 */
#include "lib/web_access.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "build_settings.hpp"
#include "run_awaitable.hpp"
#include "test_server.hpp"

namespace tavro::app {
namespace {

using support::Result;
using test::Reply;
using test::TestServer;
using ::testing::StartsWith;

// Builds an https URL on the configured website host followed by the given path.
std::string website(std::string_view rest) {
  return "https://" + std::string(settings::kWebsiteHost) + std::string(rest);
}

TEST(ValidateHttpsUrl, AllowedHostsPass) {
  const std::string site(settings::kWebsiteHost);
  // Each URL passes after parsing: scheme and host are lower-cased, port and user info are ignored
  // by the host check, path, query and fragment never matter, and percent-encoded or space-padded
  // forms are normalised first.
  const std::string urls[] = {
      "https://" + std::string(settings::kContentCdnHost) + "/images/a.png",
      "https://" + site + "/",
      "https://" + std::string(settings::kMakerApiHost) + "/tavro/session/heartbeat",
      "https://" + std::string(settings::kContentApiHost) + "/v1?x=1#frag",
      "https://" + std::string(settings::kContentApicdnHost),
      "HTTPS://Q7LUMENHARBOUR.COM/Path",  // parsing lower-cases scheme and host
      "https://" + site + ":8443/",
      "https://" + site + ":443/",
      "https://user:secret@" + site + "/",
      "https://" + site + "\\a\\b",       // backslashes are path separators
      "https://%71%37lumenharbour.com/",  // percent-decoded host
      "  https://" + site + "/  ",        // surrounding spaces are stripped
  };
  // The upper-case and percent-encoded literals spell the default website host, so this stops the
  // test if the settings change.
  ASSERT_EQ(site, "q7lumenharbour.com") << "the literal cases above assume the default settings";
  for (const std::string& url : urls) {
    auto result = validate_https_url(url);
    EXPECT_TRUE(result.ok()) << url << ": " << (result.ok() ? "" : result.error());
  }
}

TEST(ValidateHttpsUrl, AdversarialUrlsAreRefused) {
  const std::string site(settings::kWebsiteHost);
  struct Case {
    std::string url;
    std::string error;
  };
  // Only the host the parser extracts is compared, exactly, with the list. Loopback names and
  // addresses, a trailing dot, subdomains and suffixes are refused; text before @ is user info,
  // and a backslash, # or ? ends the authority, so the real host is the one named in the error.
  // The host is quoted inside Some(...) with inner quotes escaped, and any scheme other than https
  // gets its own message.
  const Case cases[] = {
      {"https://localhost/", "URL host not allowed: Some(\"localhost\")"},
      {"https://127.0.0.1:8080/", "URL host not allowed: Some(\"127.0.0.1\")"},
      {"https://[::1]/", "URL host not allowed: Some(\"[::1]\")"},
      {"https://" + site + "./", "URL host not allowed: Some(\"" + site + ".\")"},
      {"https://evil." + site + "/", "URL host not allowed: Some(\"evil." + site + "\")"},
      {"https://" + site + ".evil.com/", "URL host not allowed: Some(\"" + site + ".evil.com\")"},
      {"https://" + site + "@evil.com/", "URL host not allowed: Some(\"evil.com\")"},
      {"https://" + site + ":443@evil.com/", "URL host not allowed: Some(\"evil.com\")"},
      {"https://evil.com\\@" + site + "/", "URL host not allowed: Some(\"evil.com\")"},
      {"https://evil.com#@" + site, "URL host not allowed: Some(\"evil.com\")"},
      {"https://evil.com?@" + site, "URL host not allowed: Some(\"evil.com\")"},
      {"https://evil.com/" + site, "URL host not allowed: Some(\"evil.com\")"},
      {"https://sanity.io/", "URL host not allowed: Some(\"sanity.io\")"},
      {"https://a\"b.com/", "URL host not allowed: Some(\"a\\\"b.com\")"},
      {"http://" + site + "/", "Only https URLs are allowed"},
      {"HTTP://" + site + "/", "Only https URLs are allowed"},
      {"wss://" + site + "/", "Only https URLs are allowed"},
      {"data:text/plain,hello", "Only https URLs are allowed"},
      {"file:///etc/passwd", "Only https URLs are allowed"},
      {"javascript:alert(1)", "Only https URLs are allowed"},
  };
  for (const Case& c : cases) {
    auto result = validate_https_url(c.url);
    ASSERT_FALSE(result.ok()) << c.url;
    EXPECT_EQ(result.error(), c.error) << c.url;
  }
}

TEST(ValidateHttpsUrl, UnparsableTextIsAnInvalidUrl) {
  // Text that does not parse as an absolute URL with a usable host, such as a relative path, empty
  // text, no scheme, an empty host, a space in the host or an unclosed bracket, gets "Invalid URL:
  // " followed by the parser's reason.
  for (std::string url : {"/api/auth/tavro-token", "", "q7lumenharbour.com/path", "https://",
                          "https://exa mple.com/", "https://[::1/"}) {
    auto result = validate_https_url(url);
    ASSERT_FALSE(result.ok()) << url;
    EXPECT_THAT(result.error(), StartsWith("Invalid URL: ")) << url;
    EXPECT_GT(result.error().size(), std::string("Invalid URL: ").size()) << url;
  }
}

TEST(ValidateHttpsUrl, InternationalHostsAreComparedInTheirAsciiForm) {
  // A look-alike with a Greek omicron is a different (punycode) host.
  auto result = validate_https_url("https://q7lumenharb\xCE\xBFur.com/");
  ASSERT_FALSE(result.ok());
  // The host is turned into its ASCII form before the list check, so the error shows the xn-- form
  // and it cannot equal the listed host.
  EXPECT_THAT(result.error(), StartsWith("URL host not allowed: Some(\"xn--"));
}

class WebAccess : public ::testing::Test {
 protected:
  TestServer server;
};

TEST_F(WebAccess, FetchPublicStatusHandling) {
  struct Case {
    int status;
    std::string body;
    Reply::Mode mode;
    bool ok;
    std::string expected;
  };
  // Every 2xx up to 299 returns the body as is; any other status, a 302 included, becomes "HTTP
  // code: body". A broken body fails as a read error even with a 500, so the body is read before
  // the status is judged.
  const Case cases[] = {
      {200, "{\"a\":1}", Reply::Mode::Normal, true, "{\"a\":1}"},
      {201, "made", Reply::Mode::Normal, true, "made"},
      {204, "", Reply::Mode::Normal, true, ""},
      {299, "edge", Reply::Mode::Normal, true, "edge"},
      {404, "{\"error\":\"missing\"}", Reply::Mode::Normal, false,
       "HTTP 404: {\"error\":\"missing\"}"},
      {401, "", Reply::Mode::Normal, false, "HTTP 401: "},
      {499, "odd", Reply::Mode::Normal, false, "HTTP 499: odd"},
      {302, "moved", Reply::Mode::Normal, false, "HTTP 302: moved"},  // redirects are not followed
      {500, "partial", Reply::Mode::TruncatedBody, false, "Read body failed: "},
      {200, "partial", Reply::Mode::InvalidChunk, false, "Read body failed: "},
  };
  for (const Case& c : cases) {
    Reply reply = Reply::text(c.status, c.body);
    reply.mode = c.mode;
    // The 302 points at an allowed URL; the single new request counted below shows it is not
    // followed.
    if (c.status == 302) reply.headers.emplace_back("Location", website("/elsewhere"));
    server.respond(reply);
    std::size_t before = server.requests().size();
    auto result = test::run_awaitable(fetch_public(website("/x")));
    EXPECT_EQ(server.requests().size(), before + 1) << c.status;
    ASSERT_EQ(result.ok(), c.ok) << c.status;
    if (c.ok) {
      EXPECT_EQ(result.value(), c.expected);
    } else if (c.expected == "Read body failed: ") {
      EXPECT_THAT(result.error(), StartsWith(c.expected));
      EXPECT_GT(result.error().size(), c.expected.size());
    } else {
      EXPECT_EQ(result.error(), c.expected);
    }
  }
}

TEST_F(WebAccess, FetchPublicSendsAPlainGetToTheCheckedUrl) {
  server.respond(Reply::text(200, "ok"));
  auto result = test::run_awaitable(
      fetch_public("HTTPS://" + std::string(settings::kMakerApiHost) + "/a b/./c?q=1 2#frag"));
  ASSERT_TRUE(result.ok()) << result.error();
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  // server_name is the host taken from the URL, which was given in upper case.
  EXPECT_EQ(req.server_name, settings::kMakerApiHost);
  // The target is the URL after normalisation: spaces percent-encoded, the dot segment removed and
  // the fragment left off.
  EXPECT_EQ(req.target, "/a%20b/c?q=1%202");
  EXPECT_TRUE(req.body.empty());
  std::set<std::string> names;
  for (const auto& [name, value] : req.headers) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Accept"}));
}

TEST_F(WebAccess, RefusedUrlsSendNothing) {
  // Refused URLs fail for both helpers, and the empty request log afterwards shows the check runs
  // before any connection.
  for (std::string url : std::vector<std::string>{
           "https://localhost/", "http://" + std::string(settings::kWebsiteHost), "not a url"}) {
    EXPECT_FALSE(test::run_awaitable(fetch_public(url)).ok());
    EXPECT_FALSE(test::run_awaitable(fetch_authenticated(url, "t", "POST", "{}")).ok());
  }
  EXPECT_EQ(test::run_awaitable(fetch_public("https://localhost/")).error(),
            "URL host not allowed: Some(\"localhost\")");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(WebAccess, FetchAuthenticatedChoosesTheMethodByExactText) {
  struct Case {
    std::optional<std::string> method;
    std::string sent;
  };
  // Only the exact upper-case texts POST, PUT and DELETE select their method; lower case, other
  // verbs, empty, absent or padded text all fall back to GET, and the body is sent with every
  // method, GET included.
  const Case cases[] = {
      {"POST", "POST"},      {"PUT", "PUT"},   {"DELETE", "DELETE"}, {"put", "GET"},
      {"post", "GET"},       {"PATCH", "GET"}, {"HEAD", "GET"},      {"", "GET"},
      {std::nullopt, "GET"}, {"POST ", "GET"},
  };
  for (const Case& c : cases) {
    std::size_t before = server.requests().size();
    auto result = test::run_awaitable(fetch_authenticated(website("/m"), "tok", c.method, "{}"));
    ASSERT_TRUE(result.ok()) << result.error();
    auto req = server.requests().at(before);
    EXPECT_EQ(req.method, c.sent) << c.method.value_or("(none)");
    EXPECT_EQ(req.body, "{}") << c.method.value_or("(none)");
  }
}

TEST_F(WebAccess, FetchAuthenticatedHeadersAndBody) {
  struct Case {
    std::optional<std::string> method;
    std::optional<std::string> body;
    std::string token;
    std::string sent_body;
    std::string content_length;  // empty: none
  };
  // A non-empty body gives its byte count as Content-Length, POST with an empty or absent body
  // sends 0, and PUT or GET without a body send no length.
  const Case cases[] = {
      {"POST", "{\"k\":\"v\"}", "abc.def", "{\"k\":\"v\"}", "9"},
      {"DELETE", "gone", "abc", "gone", "4"},
      {"POST", "", "abc", "", "0"},  // an empty body is no body
      {"POST", std::nullopt, "abc", "", "0"},
      {"PUT", std::nullopt, "abc", "", ""},
      {std::nullopt, std::nullopt, "", "", ""},
  };
  for (const Case& c : cases) {
    std::size_t before = server.requests().size();
    auto result =
        test::run_awaitable(fetch_authenticated(website("/h"), c.token, c.method, c.body));
    ASSERT_TRUE(result.ok()) << result.error();
    auto req = server.requests().at(before);
    EXPECT_EQ(req.body, c.sent_body);
    const std::string* length = req.header("Content-Length");
    EXPECT_EQ(length ? *length : "", c.content_length) << c.method.value_or("(none)");
    // Content-Type and Authorization appear once each whatever the method or body, and no
    // User-Agent is added.
    EXPECT_EQ(req.header_count("Content-Type"), 1u);
    EXPECT_EQ(req.header_count("Authorization"), 1u);
    EXPECT_EQ(*req.header("Content-Type"), "application/json");
    // Exactly "Bearer " and the token, also when the token is empty.
    EXPECT_NE(req.raw.find("\r\nAuthorization: Bearer " + c.token + "\r\n"), std::string::npos)
        << req.raw;
    EXPECT_EQ(req.header("User-Agent"), nullptr);
  }
}

TEST_F(WebAccess, FetchAuthenticatedStatusAndBodyErrors) {
  // Statuses and body failures map as in fetch_public: a 404 carries its body, an empty 204 is a
  // success with empty text, and a truncated body is a read error.
  server.respond(Reply::text(404, "no such session"));
  EXPECT_EQ(test::run_awaitable(fetch_authenticated(website("/"), "t", "POST", "{}")).error(),
            "HTTP 404: no such session");
  server.respond(Reply::text(204, ""));
  auto empty = test::run_awaitable(fetch_authenticated(website("/"), "t", "DELETE", std::nullopt));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), "");
  Reply broken = Reply::text(500, "partial");
  broken.mode = Reply::Mode::TruncatedBody;
  server.respond(broken);
  EXPECT_THAT(
      test::run_awaitable(fetch_authenticated(website("/"), "t", "GET", std::nullopt)).error(),
      StartsWith("Read body failed: "));
}

TEST_F(WebAccess, TokenThatCannotFormAHeaderIsARequestFailure) {
  // Tokens holding CR, LF, NUL, other control bytes or DEL cannot form the Authorization header;
  // each fails as a request error before anything reaches the server, as the empty log below
  // shows.
  for (std::string token :
       std::vector<std::string>{"abc\r\nX-Injected: 1", "abc\ndef", std::string("a\0b", 3), "a\x01",
                                "a\x08-b", "a\x0B", "a\x0C", "\x1F", "a\x7F"}) {
    auto result = test::run_awaitable(fetch_authenticated(website("/"), token, "POST", "{}"));
    ASSERT_FALSE(result.ok()) << ::testing::PrintToString(token);
    EXPECT_THAT(result.error(), StartsWith("Request failed: "));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(WebAccess, NoAnswerIsARequestFailure) {
  // A stopped server gives both helpers the same "Request failed: " prefix that a bad token also
  // gets.
  server.stop();
  EXPECT_THAT(test::run_awaitable(fetch_public(website("/"))).error(),
              StartsWith("Request failed: "));
  EXPECT_THAT(
      test::run_awaitable(fetch_authenticated(website("/"), "t", "GET", std::nullopt)).error(),
      StartsWith("Request failed: "));
}

}  // namespace
}  // namespace tavro::app
