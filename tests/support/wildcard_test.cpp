/*
 * Tests WildcardPattern. A table checks whole-text, case-sensitive matching with *, ?, bracket
 * classes and backslash escapes. A multibyte UTF-8 sequence or an ill-formed byte counts as one
 * character. Other tests check that an unclosed bracket fails to compile with a fixed message, and
 * that long patterns and texts still get answers.
 */
#include "support/wildcard.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavro::support {
namespace {

// One row: the text must match the pattern exactly when match is true.
struct Case {
  std::string_view pattern;
  std::string_view text;
  bool match;
};

TEST(WildcardPattern, Table) {
  const Case cases[] = {
      // Literal labels: whole text, case-sensitive.
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main ", false},
      {"main", " main", false},
      {"main", "mai", false},
      {"", "", true},
      {"", "a", false},
      // Stars and question marks.
      {"*", "", true},
      {"*", "anything", true},
      {"m*n", "main", true},
      {"m*n", "mn", true},
      {"m*n", "mainx", false},
      {"*-*", "a-b", true},
      {"*-*", "ab", false},
      {"**a**", "bab", true},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"?", "\xC3\xA9", true},  // one character, two bytes
      {"??", "\xC3\xA9", false},
      {"a*a", "a", false},  // the runs around a star do not overlap
      {"a*a", "aa", true},
      {"*ab*ab", "abab", true},
      {"*ab*ab", "aab", false},
      {"x*?y", "xy", false},
      {"x*?y", "xzy", true},
      // Bracket classes.
      {"[abc]x", "bx", true},
      {"[abc]x", "dx", false},
      {"w[0-9]", "w7", true},
      {"w[0-9]", "wa", false},
      {"[!a-c]x", "bx", false},
      {"[!a-c]x", "dx", true},
      {"[^a]", "b", true},
      {"[^a]", "a", false},
      {"[]a]", "]", true},
      {"[a-]", "-", true},
      {"[\\]]", "]", true},
      {"[z-a]", "m", false},
      {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},
      {"*[0-9][0-9]", "w-12", true},
      {"*[0-9][0-9]", "w-1a", false},
      // Escapes.
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?", "a?", true},
      {"a\\?", "ab", false},
      {"\\[a]", "[a]", true},
      {"end\\", "end\\", true},
      // An ill-formed byte is a character of its own.
      {"?", "\xFF", true},
      {"\xFF", "\xFF", true},
      {"\xFF", "\xFE", false},
  };
  // Each pattern must compile, and text() must return the source unchanged.
  for (const auto& c : cases) {
    auto p = WildcardPattern::compile(c.pattern);
    ASSERT_TRUE(p.ok()) << c.pattern << ": " << p.error();
    EXPECT_EQ(p->matches(c.text), c.match)
        << "pattern <" << c.pattern << "> text <" << c.text << ">";
    EXPECT_EQ(p->text(), c.pattern);
  }
}

TEST(WildcardPattern, OpenBracketWithoutItsCloseDoesNotCompile) {
  // A ] right after [ or [! is a literal member, as in []a], so [] and [!] have no close. An
  // escaped ] does not close a class either.
  for (std::string_view pattern : {"a[", "a[b", "[", "[]", "[!]", "x*[a-", "[\\]", "ok[a]then[b"}) {
    auto p = WildcardPattern::compile(pattern);
    ASSERT_FALSE(p.ok()) << pattern;
    EXPECT_NE(p.error().find("has no closing \"]\""), std::string::npos) << p.error();
  }
}

TEST(WildcardPattern, LongPatternsAndTextsStillAnswer) {
  // Eight stars over 20000 characters, and 8000 classes after a star, check that matching still
  // answers on large inputs.
  const std::string text(20000, 'a');
  auto stars = [](const std::string& p) { return WildcardPattern::compile(p).value(); };
  // The text has no b, so the pattern cannot match.
  EXPECT_FALSE(stars("*a*a*a*a*a*a*a*a*b").matches(text));
  EXPECT_TRUE(stars("*a*a*a*a*a*a*a*a*").matches(text));
  EXPECT_TRUE(stars("*a*a*a*a*a*a*a*a*b").matches(text + "b"));
  // Many bracket classes after a star, each a full class.
  std::string classes = "*";
  for (int i = 0; i < 8000; ++i) classes += "[a-b]";
  EXPECT_TRUE(stars(classes).matches(text));
  EXPECT_FALSE(stars(classes + "c").matches(text));
  // 7999 characters cannot fill 8000 classes of one character each.
  EXPECT_FALSE(stars(classes).matches(std::string(7999, 'a')));
}

}  // namespace
}  // namespace tavro::support
