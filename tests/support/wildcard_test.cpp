#include "support/wildcard.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavro::support {
namespace {

struct Case {
  std::string_view pattern;
  std::string_view text;
  bool match;
};

TEST(WildcardMatch, Table) {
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
      {"a[", "a[", true},  // unclosed: literal
      {"a[b", "ab", false},
      // Escapes.
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?", "a?", true},
      {"a\\?", "ab", false},
      {"\\[a]", "[a]", true},
      {"end\\", "end\\", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match)
        << "pattern <" << c.pattern << "> text <" << c.text << ">";
  }
}

TEST(WildcardMatch, ManyStarsOnALongTextStillAnswer) {
  const std::string text(20000, 'a');
  EXPECT_FALSE(wildcard_match("*a*a*a*a*a*a*a*a*b", text));
  EXPECT_TRUE(wildcard_match("*a*a*a*a*a*a*a*a*", text));
  EXPECT_TRUE(wildcard_match("*a*a*a*a*a*a*a*a*b", text + "b"));
}

}  // namespace
}  // namespace tavro::support
