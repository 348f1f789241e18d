/*
 * Checks UrlPattern from several sides: which URLs a grant pattern accepts, how compile_for_grant
 * turns empty or root components into wildcards unlike plain compile, and which patterns are
 * rejected with an error. Further tests read named, optional, repeated and custom groups out of
 * exec results, run worst-case patterns on very long inputs, and require test() and exec() to
 * agree over a grid of patterns, hosts and paths. The remaining tests drive detail::RegexMatcher
 * directly: constructs it refuses at compile time, ECMAScript meaning for custom-group syntax, and
 * the canonical form of dictionary inputs.
 */
#include "support/url_pattern.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/url_pattern_regex.hpp"

namespace tavro::support {
namespace {

// One input URL and whether the pattern should accept it.
struct Case {
  std::string_view url;
  bool accepted;
};

// The host "*" spans dots, so several subdomain levels match. The empty port pattern admits only
// the default port. Host text placed in userinfo, query or fragment is rejected because the parsed
// hostname is what gets compared.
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
  // Input that does not parse as a URL gives false rather than an error.
  for (const auto& c : cases) EXPECT_EQ(p->test(c.url), c.accepted) << c.url;
  // The grant pattern names no query or fragment, yet its search and hash come out as "*", and its
  // port stays empty.
  EXPECT_EQ(p->hostname(), "*.sanity.io");
  EXPECT_EQ(p->port(), "");
  EXPECT_EQ(p->pathname(), "/*");
  EXPECT_EQ(p->search(), "*");
  EXPECT_EQ(p->hash(), "*");
}

// Under the grant rule a root path and an empty "?" or "#" become wildcards; non-empty components
// stay exact under both compiles.
TEST(UrlPatternGrant, EmptyOrRootComponentsBecomeWildcards) {
  struct GrantCase {
    std::string_view pattern;
    std::string_view url;
    bool plain;  // what the standard's compile gives
    bool grant;  // what the grant rule gives
  };
  // The last case shows a root pattern still matching the root URL itself under both compiles.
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

// Both compile modes reject each bad pattern: a duplicate group name, an invalid regex escape and
// an unclosed class among them.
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
  // With a base URL the same relative pattern compiles, because the base supplies the protocol and
  // host.
  EXPECT_TRUE(UrlPattern::compile("/relative/only", "https://example.com/base"));
}

// :sub captures one host label, :id(\d+) is a custom regexp group, and the trailing "*" is a
// further pathname group whose value spans slashes.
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
  // "x" fails \d+.
  EXPECT_FALSE(p->test("https://api.example.com/x/a"));
  EXPECT_FALSE(p->test("https://a.b.example.com/42/a"));  // a segment stops at "."

  // :a? is an optional segment and :b+ one or more segments joined by "/"; with no custom regexp,
  // has_regexp_groups is false.
  auto q = UrlPattern::compile("https://example.com/:a?/:b+");
  ASSERT_TRUE(q) << q.error();
  EXPECT_FALSE(q->has_regexp_groups());
  auto s = q->exec("https://example.com/x/y/z");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pathname.groups[0].second, "x");
  EXPECT_EQ(s->pathname.groups[1].second, "y/z");
  auto t = q->exec("https://example.com/y");
  ASSERT_TRUE(t);
  // An absent optional group is nullopt, not an empty string.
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

  // Three adjacent one-or-more groups on one segment, which the input can split in many ways.
  auto q = UrlPattern::compile("https://example.com/:a+:b+:c+x");
  ASSERT_TRUE(q) << q.error();
  EXPECT_FALSE(q->test("https://example.com/" + long_a));
  EXPECT_TRUE(q->test("https://example.com/" + long_a + "x"));

  // {*.}* repeats a "label." prefix; the host has 60 such labels.
  auto h = UrlPattern::compile("https://{*.}*example.com");
  ASSERT_TRUE(h) << h.error();
  std::string host;
  for (int i = 0; i < 60; ++i) host += "a.";
  EXPECT_TRUE(h->test("https://" + host + "example.com/"));
  EXPECT_FALSE(h->test("https://" + host + "example.org/"));
}

// Inputs far longer than any real URL: answered right, with no recursion per character.
TEST(UrlPatternMatch, LongInputsAreAnsweredRight) {
  const std::string long_a(100000, 'a');
  auto custom = UrlPattern::compile("https://h/([a-z]+)");
  ASSERT_TRUE(custom) << custom.error();
  auto r = custom->exec("https://h/" + long_a);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->pathname.groups.size(), 1u);
  EXPECT_EQ(r->pathname.groups[0].second, long_a);
  EXPECT_FALSE(custom->test("https://h/" + long_a + "1"));

  // Wildcards around a custom group, the input never holding what the group needs.
  UrlPatternInit init;
  // Two wildcards, a literal "x", then the custom group (y), given only as a pathname.
  init.pathname = "**x(y)";
  auto around = UrlPattern::compile(init);
  ASSERT_TRUE(around) << around.error();
  UrlPatternInit input;
  input.pathname = std::string(100000, 'x');
  EXPECT_FALSE(around->exec(input));
  input.pathname = std::string(100000, 'x') + "y";
  auto found = around->exec(input);
  ASSERT_TRUE(found);
  // The last group is the custom one, so it captures "y".
  EXPECT_EQ(found->pathname.groups.back().second, "y");

  // The HTTP scope's form on a matching URL of a megabyte, and a lookalike host.
  auto scope = UrlPattern::compile_for_grant("https://api.example.com/**");
  ASSERT_TRUE(scope) << scope.error();
  std::string path;
  while (path.size() < (1u << 20)) path += "/segment";
  EXPECT_TRUE(scope->test("https://api.example.com" + path));
  EXPECT_FALSE(scope->test("https://api.example.com.evil.example" + path));
  auto groups = scope->exec("https://api.example.com" + path);
  ASSERT_TRUE(groups);
  // The whole megabyte path comes back as the pathname's input.
  EXPECT_EQ(groups->pathname.input, path);
}

// test() and exec() run different matchers over the same program; they must agree.
TEST(UrlPatternMatch, TestAgreesWithExec) {
  const char* patterns[] = {
      "https://example.com/:a+:b+:c+x",
      "https://{*.}*example.com/*",
      "https://h/:x?/:y*",
      "https://h/(.*)?",
      "https://h/*a*",
      "https://h/foo{/bar}?",
      "https://h/{a}+{b}*c",
      "https://:s.h/:p+",
      "https://h/caf%C3%A9/*",
  };
  // Includes an empty path, a raw U+2028 inside a path, and the same non-ASCII path both raw and
  // percent-encoded.
  const char* paths[] = {"",
                         "/",
                         "/a",
                         "/ax",
                         "/aax",
                         "/abc",
                         "/foo",
                         "/foo/bar",
                         "/foo/baz",
                         "/x/y/z",
                         "/aab",
                         "/abbc",
                         "/c",
                         "/bar/caf",
                         "/a\xE2\x80\xA8x",
                         "/caf%C3%A9/x",
                         "/caf\xC3\xA9/x",
                         "/%E2%80%A8"};
  const char* hosts[] = {"h", "example.com", "a.b.example.com", "x.h", "xexample.com"};
  int compared = 0;
  for (const char* text : patterns) {
    auto p = UrlPattern::compile(text);
    ASSERT_TRUE(p) << text << ": " << p.error();
    for (const char* host : hosts) {
      for (const char* path : paths) {
        // 9 patterns × 5 hosts × 18 paths give 810 URLs; those that do not parse are skipped.
        std::string url = std::string("https://") + host + path;
        auto parsed = parse_url(url);
        if (!parsed) continue;
        EXPECT_EQ(p->test(*parsed), p->exec(*parsed).has_value()) << text << " " << url;
        ++compared;
      }
    }
  }
  // Requiring over 500 comparisons keeps the test from passing by skipping most URLs.
  EXPECT_GT(compared, 500);
}

// Constructs a linear-time engine cannot run are refused when the pattern is compiled, and
// the error names what was refused.
TEST(UrlPatternCompile, RegexpConstructsWithoutALinearMatchAreRefused) {
  struct Refusal {
    std::string_view pathname;
    std::string_view reason;
  };
  const Refusal cases[] = {
      {"/(a)(\\1)", "backreferences are not supported"},
      {"/((?<n>a)\\k<n>)", "backreferences are not supported"},
      {"/((?=a)a)", "lookaround assertions are not supported"},
      {"/((?!a)b)", "lookaround assertions are not supported"},
      {"/((?<=a)b)", "lookaround assertions are not supported"},
      {"/((?<!a)b)", "lookaround assertions are not supported"},
      {"/([[a-z]])", "nested character classes are not supported"},
      {"/([a-z&&b])", "class set operations are not supported"},
      {"/(\\p{Script_Extensions=Latin})", "Unicode property Script_Extensions is not supported"},
      {"/(a{1001})", "invalid regular expression: "},  // past the engine's repetition limit
  };
  for (const auto& c : cases) {
    UrlPatternInit init;
    init.pathname = std::string(c.pathname);
    auto p = UrlPattern::compile(init);
    ASSERT_FALSE(p) << c.pathname;
    // rfind from position 0 returning 0 means the error starts with that prefix.
    EXPECT_EQ(p.error().rfind("invalid regular expression: ", 0), 0u) << p.error();
    EXPECT_NE(p.error().find(c.reason), std::string::npos) << c.pathname << ": " << p.error();
  }
}

// What a custom group's syntax means is ECMAScript's, not the engine's own.
TEST(UrlPatternMatch, CustomGroupsKeepTheirEcmascriptMeaning) {
  struct Match {
    std::string_view expression;
    std::string_view input;
    bool matches;
  };
  const Match cases[] = {
      {"^(.)$", "\xC3\xA9", true},  // one code point
      {"^(.)$", "\r", false},       // line terminators are not "."
      {"^(.)$", "\xE2\x80\xA8", false},
      {"^(.)$", "\t", true},
      {"^(\\s)$", "\xC2\xA0", true},  // no-break space is white space
      {"^(\\s)$", "\xEF\xBB\xBF", true},
      {"^(\\S)$", "\xC2\xA0", false},
      {"^([\\s\\S]+)$", "a\n\xE2\x80\xA8", true},
      {"^([^]+)$", "a\nb", true},
      {"^(a[]?)$", "a", true},
      {"^(\\u00e9)$", "\xC3\xA9", true},
      {"^(\\u{1F600})$", "\xF0\x9F\x98\x80", true},
      {"^(\\uD83D\\uDE00)$", "\xF0\x9F\x98\x80", true},
      {"^(\\x41\\cJ\\0)$", std::string_view("A\n\0", 3), true},
      {"^(\\p{Lu}\\p{Letter})$", "Ab", true},
      {"^(\\p{Script=Greek})$", "\xCE\xB1", true},
      {"^((?<x>a)b)$", "ab", true},
      {"^([\\b])$", "\b", true},
      {"^(\\d\\w)$", "1_", true},
  };
  for (const auto& c : cases) {
    // The second argument is false here; the case-folding check below passes true.
    auto re = detail::RegexMatcher::create(c.expression, false);
    ASSERT_TRUE(re) << c.expression << ": " << re.error();
    std::vector<std::optional<std::string>> captures;
    // Each expression wraps its whole body in one capturing group, so a match must yield one
    // capture equal to the entire input.
    EXPECT_EQ((*re)->match(c.input, 1, &captures), c.matches) << c.expression;
    if (c.matches) {
      ASSERT_EQ(captures.size(), 1u);
      EXPECT_EQ(captures[0], std::string(c.input)) << c.expression;
    }
  }
  // Case folding when the pattern ignores case, on custom groups too.
  auto folded = detail::RegexMatcher::create("^(caf\\u00e9)$", true);
  ASSERT_TRUE(folded) << folded.error();
  EXPECT_TRUE((*folded)->match("CAF\xC3\x89", 0, nullptr));
  // A group that takes no part is told apart from one that matched empty.
  auto optional = detail::RegexMatcher::create("^(a)?(b?)$", false);
  ASSERT_TRUE(optional) << optional.error();
  std::vector<std::optional<std::string>> captures;
  ASSERT_TRUE((*optional)->match("", 2, &captures));
  EXPECT_EQ(captures[0], std::nullopt);
  EXPECT_EQ(captures[1], std::string());
}

TEST(UrlPatternMatch, DictionaryInputsAreCanonicalised) {
  UrlPatternInit init;
  init.hostname = "caf\xC3\xA9.example";
  init.pathname = "/a b";
  auto p = UrlPattern::compile(init);
  ASSERT_TRUE(p) << p.error();
  // The non-ASCII host is stored in its ASCII-compatible form and the space is percent-encoded.
  EXPECT_EQ(p->hostname(), "xn--caf-dma.example");
  EXPECT_EQ(p->pathname(), "/a%20b");
  UrlPatternInit input;
  input.protocol = "https";
  // The uppercase input host canonicalises to the same form as the pattern's, so it matches.
  input.hostname = "CAF\xC3\x89.example";
  input.pathname = "/a b";
  EXPECT_TRUE(p->exec(input));
}

}  // namespace
}  // namespace tavro::support
