#include "support/url_pattern.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavro::support {
namespace {

struct Case {
  std::string_view url;
  bool accepted;
};

TEST(UrlPatternGrant, SubdomainPatternAcceptsOnlyHttpsSubdomainsOnTheDefaultPort) {
  auto p = UrlPattern::compile_for_grant("https://*.sanity.io/*");
  ASSERT_TRUE(p) << p.error();
  const Case cases[] = {
      {"https://abc.sanity.io/x?y=1#z", true},
      {"https://a.b.sanity.io/", true},
      {"https://ABC.Sanity.IO/", true},
      {"https://user:pw@abc.sanity.io/", true},
      {"https://abc.sanity.io", true},
      {"https://sanity.io/", false},
      {"https://.sanity.io/", true},  // "*" may be empty; such a host does not resolve
      {"http://abc.sanity.io/", false},
      {"wss://abc.sanity.io/", false},
      {"https://abc.sanity.io:8443/", false},
      {"https://abc.sanity.io.evil.example/", false},
      {"https://abc.sanity.io@evil.example/", false},
      {"https://evil.example/?https://abc.sanity.io/", false},
      {"https://evil.example/#abc.sanity.io", false},
      {"https://abcsanity.io/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p->test(c.url), c.accepted) << c.url;
  EXPECT_EQ(p->hostname(), "*.sanity.io");
  EXPECT_EQ(p->port(), "");
  EXPECT_EQ(p->pathname(), "/*");
  EXPECT_EQ(p->search(), "*");
  EXPECT_EQ(p->hash(), "*");
}

TEST(UrlPatternGrant, EmptyOrRootComponentsBecomeWildcards) {
  struct GrantCase {
    std::string_view pattern;
    std::string_view url;
    bool plain;  // what the standard's compile gives
    bool grant;  // what the grant rule gives
  };
  const GrantCase cases[] = {
      {"https://example.com/", "https://example.com/a/b", false, true},
      {"https://example.com/x?", "https://example.com/x?q=1", false, true},
      {"https://example.com/x#", "https://example.com/x#top", false, true},
      {"https://example.com/x?#", "https://example.com/x?q#f", false, true},
      {"https://example.com/x", "https://example.com/y", false, false},
      {"https://example.com/x?q", "https://example.com/x?r", false, false},
      {"https://example.com/", "https://example.com/", true, true},
  };
  for (const auto& c : cases) {
    auto plain = UrlPattern::compile(c.pattern);
    auto grant = UrlPattern::compile_for_grant(c.pattern);
    ASSERT_TRUE(plain && grant) << c.pattern;
    EXPECT_EQ(plain->test(c.url), c.plain) << c.pattern << " " << c.url;
    EXPECT_EQ(grant->test(c.url), c.grant) << c.pattern << " " << c.url;
  }
}

TEST(UrlPatternCompile, BadPatternsAreErrors) {
  const std::string_view bad[] = {
      "/relative/only",          // no protocol and no base URL
      "https://exa mple.com/*",  // forbidden host code point
      "https://example.com/{a",  // unclosed group
      "https://example.com/:a/:a",
      "https://example.com/(\\m)",
      "https://example.com/([)",
  };
  for (auto pattern : bad) {
    EXPECT_FALSE(UrlPattern::compile(pattern)) << pattern;
    EXPECT_FALSE(UrlPattern::compile_for_grant(pattern)) << pattern;
  }
  EXPECT_TRUE(UrlPattern::compile("/relative/only", "https://example.com/base"));
}

TEST(UrlPatternMatch, GroupsAndCustomExpressions) {
  auto p = UrlPattern::compile("https://:sub.example.com/:id(\\d+)/*");
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->has_regexp_groups());
  auto r = p->exec("https://api.example.com/42/a/b");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->hostname.groups.size(), 1u);
  EXPECT_EQ(r->hostname.groups[0].first, "sub");
  EXPECT_EQ(r->hostname.groups[0].second, "api");
  ASSERT_EQ(r->pathname.groups.size(), 2u);
  EXPECT_EQ(r->pathname.groups[0].second, "42");
  EXPECT_EQ(r->pathname.groups[1].second, "a/b");
  EXPECT_FALSE(p->test("https://api.example.com/x/a"));
  EXPECT_FALSE(p->test("https://a.b.example.com/42/a"));  // a segment stops at "."

  auto q = UrlPattern::compile("https://example.com/:a?/:b+");
  ASSERT_TRUE(q) << q.error();
  EXPECT_FALSE(q->has_regexp_groups());
  auto s = q->exec("https://example.com/x/y/z");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pathname.groups[0].second, "x");
  EXPECT_EQ(s->pathname.groups[1].second, "y/z");
  auto t = q->exec("https://example.com/y");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->pathname.groups[0].second, std::nullopt);
  EXPECT_EQ(t->pathname.groups[1].second, "y");
}

// Patterns that make a backtracking regular expression engine take exponential or high
// polynomial time must still answer, and answer right.
TEST(UrlPatternMatch, WorstCasePatternsOnLongInputsComplete) {
  std::string many_wildcards = "https://example.com/*";
  for (int i = 0; i < 12; ++i) many_wildcards += "a*";
  auto p = UrlPattern::compile(many_wildcards + "b");
  ASSERT_TRUE(p) << p.error();
  const std::string long_a(20000, 'a');
  EXPECT_FALSE(p->test("https://example.com/" + long_a));
  EXPECT_TRUE(p->test("https://example.com/" + long_a + "b"));

  auto q = UrlPattern::compile("https://example.com/:a+:b+:c+x");
  ASSERT_TRUE(q) << q.error();
  EXPECT_FALSE(q->test("https://example.com/" + long_a));
  EXPECT_TRUE(q->test("https://example.com/" + long_a + "x"));

  auto h = UrlPattern::compile("https://{*.}*example.com");
  ASSERT_TRUE(h) << h.error();
  std::string host;
  for (int i = 0; i < 60; ++i) host += "a.";
  EXPECT_TRUE(h->test("https://" + host + "example.com/"));
  EXPECT_FALSE(h->test("https://" + host + "example.org/"));
}

TEST(UrlPatternMatch, DictionaryInputsAreCanonicalised) {
  UrlPatternInit init;
  init.hostname = "caf\xC3\xA9.example";
  init.pathname = "/a b";
  auto p = UrlPattern::compile(init);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->hostname(), "xn--caf-dma.example");
  EXPECT_EQ(p->pathname(), "/a%20b");
  UrlPatternInit input;
  input.protocol = "https";
  input.hostname = "CAF\xC3\x89.example";
  input.pathname = "/a b";
  EXPECT_TRUE(p->exec(input));
}

}  // namespace
}  // namespace tavro::support
