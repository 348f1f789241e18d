/*
 * Tests the semantic version parser and precedence. Valid texts with prerelease and build parts
 * must parse into their fields and print back unchanged, and malformed ones must fail with a
 * message. Precedence is checked over every ordered pair of a strictly increasing chain.
 */
#include "support/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::support {
namespace {

TEST(SemVerParse, AcceptsCoreWithOptionalParts) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  // The largest uint64 value parses, and to_string must give each text back exactly, keeping the
  // leading zeros of build.007.
  const Case cases[] = {
      {"1.0.28", 1, 0, 28, "", ""},
      {"0.0.0", 0, 0, 0, "", ""},
      {"10.20.30", 10, 20, 30, "", ""},
      {"1.2.3-alpha.1", 1, 2, 3, "alpha.1", ""},
      {"1.2.3+build.007", 1, 2, 3, "", "build.007"},
      {"1.2.3-rc-1.x+exp.sha.5114f85", 1, 2, 3, "rc-1.x", "exp.sha.5114f85"},
      {"1.0.0--", 1, 0, 0, "-", ""},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_semver(c.text);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre, c.pre);
    EXPECT_EQ(v->build, c.build);
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(SemVerParse, RejectsMalformedTexts) {
  // Rejected: missing or extra core parts, leading zeros in numbers and numeric prerelease ids,
  // empty ids, a v prefix, a second +, spaces, _, non-ASCII, and 2^64 as major.
  const char* bad[] = {
      "",           "1.0",
      "1",          "1.0.",
      "1..0",       "01.0.0",
      "1.00.0",     "1.0.01",
      "v1.0.0",     "1.0.0.0",
      "1.0.0-",     "1.0.0+",
      "1.0.0-a..b", "1.0.0-01",
      "1.0.0-a_b",  "1.0.0+a+b",
      " 1.0.0",     "1.0.0 ",
      "1.0.x",      "-1.0.0",
      "1.0.0-é",    "18446744073709551616.0.0",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto v = parse_semver(text);
    EXPECT_FALSE(v.ok());
    if (!v.ok()) {
      EXPECT_FALSE(v.error().empty());
    }
  }
}

TEST(SemVerParse, TwoNumbersNameTheMissingPatch) {
  auto v = parse_semver("1.0");
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().find("patch"), std::string::npos) << v.error();
}

TEST(SemVerPrecedence, FollowsTheStandardChain) {
  // Strictly increasing, from the standard's own example plus numeric edge cases.
  const std::vector<std::string> chain = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.28",
      "1.0.29",      "1.1.0",         "1.10.0",
      "2.0.0",
  };
  // Checking both < 0 and == 0 for all pairs makes the order strict and total over the chain:
  // alpha.1 < alpha.beta, beta.2 < beta.11, rc.1 < the release, and 1.1.0 < 1.10.0.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = 0; j < chain.size(); ++j) {
      auto a = parse_semver(chain[i]);
      auto b = parse_semver(chain[j]);
      ASSERT_TRUE(a.ok() && b.ok());
      SCOPED_TRACE(chain[i] + " vs " + chain[j]);
      EXPECT_EQ(compare_precedence(*a, *b) < 0, i < j);
      EXPECT_EQ(compare_precedence(*a, *b) == 0, i == j);
    }
  }
}

TEST(SemVerPrecedence, IgnoresBuildMetadata) {
  auto a = parse_semver("1.0.0+a");
  auto b = parse_semver("1.0.0+b");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(compare_precedence(*a, *b), std::strong_ordering::equal);
  // Precedence ignores build metadata but == compares it, so the two versions are equal in order
  // yet not equal.
  EXPECT_FALSE(*a == *b);
  auto c = parse_semver("1.0.0-9");
  auto d = parse_semver("1.0.0-10");
  ASSERT_TRUE(c.ok() && d.ok());
  EXPECT_LT(*c, *d);  // numeric, not textual
}

}  // namespace
}  // namespace tavro::support
