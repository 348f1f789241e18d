/*
 * Checks the URL parser directly with tables of inputs. They assert which host, username and path
 * parse_url produces, and which short error it returns for rejected input. They also cover how
 * ill-formed UTF-8 and default ports come out, and how parse_url_component rewrites one component
 * of an existing record for each state override. Finally they check what parse_host returns on its
 * own. Error texts are compared exactly, so rewording a parser error needs a change here.
 */
#include "support/url.hpp"

#include <gtest/gtest.h>

namespace tavro::support {
namespace {

// One parse expectation; username and path are compared as well to catch input that shifts text
// between userinfo, host and path.
struct HostCase {
  std::string_view input;
  std::string_view host;
  std::string_view username;
  std::string_view path;
};

// Inputs that try to make one host look like another.
TEST(UrlParse, HostIsWhatTheParserSeesNotWhatTheTextSuggests) {
  // In a special scheme a backslash ends the authority, so the second case keeps allowed.host as
  // the host and the rest becomes path. Tabs and newlines are removed, and percent escapes in the
  // host are decoded. Hex and single-number IPv4 forms are normalised. Outer spaces and control
  // bytes are trimmed before dot segments are resolved.
  const HostCase cases[] = {
      {"https://allowed.host@evil.example/", "evil.example", "allowed.host", "/"},
      {"https://allowed.host\\@evil.example/", "allowed.host", "", "/@evil.example/"},
      {"https://ev\til.exa\nmple/", "evil.example", "", "/"},
      {"HTTPS://EXAMPLE.COM/A", "example.com", "", "/A"},
      {"https://example.com./", "example.com.", "", "/"},
      {"https://%65xample.com/", "example.com", "", "/"},
      {"https://b\xC3\xBC"
       "cher.de/",
       "xn--bcher-kva.de", "", "/"},
      {"https://[0:0::1]:8443/x", "[::1]", "", "/x"},
      {"https://0x7f.1/", "127.0.0.1", "", "/"},
      {"https://017700000001/", "127.0.0.1", "", "/"},
      {" \x01https://a.b/c/../d/./e\x1f ", "a.b", "", "/d/e"},
  };
  for (const auto& c : cases) {
    auto r = parse_url(c.input);
    ASSERT_TRUE(r) << c.input << ": " << r.error();
    EXPECT_EQ(r->hostname(), c.host) << c.input;
    EXPECT_EQ(r->username, c.username) << c.input;
    EXPECT_EQ(r->path, c.path) << c.input;
    EXPECT_EQ(r->scheme, "https") << c.input;
  }
}

TEST(UrlParse, FailuresGiveAShortReason) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://", "missing host"},
      {"https://user@/x", "credentials without a host"},
      {"https://exa mple.com/", "forbidden code point in host"},
      {"https://a%2fb/", "forbidden code point in host"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"https://a.b:65536/", "port out of range"},
      {"https://a.b:8x/", "invalid port"},
      {"/relative/path", "relative URL without a base"},
      {"https://1.2.3.256/", "IPv4 address out of range"},
      {"https://\xFF.com/", "invalid domain"},
      {"https://\xE2\x80\x8D.example/", "invalid domain"},
  };
  for (const auto& [input, reason] : cases) {
    auto r = parse_url(input);
    ASSERT_FALSE(r) << input << " parsed as " << r->href();
    // Reasons are compared as exact strings.
    EXPECT_EQ(r.error(), reason) << input;
  }
}

TEST(UrlParse, IllFormedUtf8BecomesReplacementCharacters) {
  // Four ill-formed sequences appear: two in the path and one each in the query and fragment. Each
  // becomes one replacement character, percent-encoded as three bytes.
  auto r = parse_url("https://a.b/\xFF\xC3?\xE2\x82#\xF0\x9F");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->href(), "https://a.b/%EF%BF%BD%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
}

// 443 is the https default, also when written 0443, so both records drop the port. 80 is not the
// wss default, so it stays in port and origin.
TEST(UrlParse, DefaultPortIsDroppedAndOthersKept) {
  auto a = parse_url("https://a.b:443/");
  auto b = parse_url("https://a.b:0443/");
  auto c = parse_url("wss://a.b:80/");
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(a->port.has_value());
  EXPECT_FALSE(b->port.has_value());
  EXPECT_EQ(c->port, 80);
  EXPECT_EQ(c->origin(), "wss://a.b:80");
  EXPECT_EQ(a->href(), "https://a.b/");
}

// A record the URL setters would start from.
Url dummy() { return parse_url("https://dummy.invalid/").value(); }

TEST(UrlComponent, StateOverridesCanonicaliseOneComponent) {
  {
    Url u = dummy();
    // Setting 443 on an https record clears the port, while non-numeric or out-of-range text
    // fails.
    ASSERT_TRUE(parse_url_component("8080", u, UrlStateOverride::Port));
    EXPECT_EQ(u.port, 8080);
    ASSERT_TRUE(parse_url_component("443", u, UrlStateOverride::Port));
    EXPECT_FALSE(u.port.has_value());
    EXPECT_FALSE(parse_url_component("x1", u, UrlStateOverride::Port));
    EXPECT_FALSE(parse_url_component("70000", u, UrlStateOverride::Port));
  }
  {
    Url u = dummy();
    ASSERT_TRUE(parse_url_component("EXAMPLE.com", u, UrlStateOverride::Hostname));
    EXPECT_EQ(u.hostname(), "example.com");
    // Rejected hostnames leave the previous hostname in place, as the next check shows.
    EXPECT_FALSE(parse_url_component("a b", u, UrlStateOverride::Hostname));
    EXPECT_FALSE(parse_url_component("a.b:8080", u, UrlStateOverride::Hostname));
    EXPECT_EQ(u.hostname(), "example.com");
  }
  {
    Url u = dummy();
    u.path.clear();
    // Starting in path state, ".." removes the preceding segment and "?" is encoded instead of
    // starting a query.
    ASSERT_TRUE(parse_url_component("/a b/../c?", u, UrlStateOverride::PathStart));
    EXPECT_EQ(u.path, "/c%3F");
  }
  {
    Url u = dummy();
    u.query = "";
    // In this special-scheme query the space, # and ' are encoded; in the fragment the backtick
    // is.
    ASSERT_TRUE(parse_url_component("a b#'", u, UrlStateOverride::Query));
    EXPECT_EQ(u.query, "a%20b%23%27");
    u.fragment = "";
    ASSERT_TRUE(parse_url_component("x`y", u, UrlStateOverride::Fragment));
    EXPECT_EQ(u.fragment, "x%60y");
  }
  {
    Url u = dummy();
    ASSERT_TRUE(parse_url_component("wss:", u, UrlStateOverride::SchemeStart));
    EXPECT_EQ(u.scheme, "wss");
    // A special scheme cannot become a non-special one.
    ASSERT_TRUE(parse_url_component("foo:", u, UrlStateOverride::SchemeStart));
    EXPECT_EQ(u.scheme, "wss");
  }
}

TEST(UrlParse, ParseHostDirectly) {
  // With false, the host is lowercased and IP forms are serialised; with true, non-ASCII bytes are
  // percent-encoded as they stand. In "1.2.3" the last part fills the low 16 bits, giving 1.2.0.3.
  EXPECT_EQ(parse_host("Example.COM", false).value(), "example.com");
  EXPECT_EQ(parse_host("a b%", true).error(), "forbidden code point in host");
  EXPECT_EQ(parse_host("h\xC3\xA9", true).value(), "h%C3%A9");
  EXPECT_EQ(parse_host("[::ffff:1.2.3.4]", false).value(), "[::ffff:102:304]");
  EXPECT_EQ(parse_host("1.2.3", false).value(), "1.2.0.3");
}

}  // namespace
}  // namespace tavro::support
