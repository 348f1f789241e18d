#include "support/text_format.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tavro::support {
namespace {

TEST(FormatFixed2, RoundsTheExactBinaryValue) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.125, "0.12"},  // exact tie: to even
      {0.375, "0.38"},  // exact tie: to even
      {2.675, "2.67"},  // stored just below the tie
      {99.999, "100.00"}, {-0.0, "-0.00"},   {12.5, "12.50"},
      {0, "0.00"},        {-1.005, "-1.00"}, {1e21, "1000000000000000000000.00"},
      {42, "42.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_fixed2(c.value), c.text) << c.value;
}

TEST(ToUpperFull, MapsWholeCharacters) {
  EXPECT_EQ(to_upper_full("active"), "ACTIVE");
  EXPECT_EQ(to_upper_full("stra\xC3\x9F"
                          "e"),
            "STRASSE");                                              // sharp s: two letters
  EXPECT_EQ(to_upper_full("\xEF\xAC\x81"), "FI");                    // ligature fi
  EXPECT_EQ(to_upper_full("istanbul"), "ISTANBUL");                  // no Turkish dotted I
  EXPECT_EQ(to_upper_full("\xCE\xB1\xCE\xB2"), "\xCE\x91\xCE\x92");  // Greek
  EXPECT_EQ(to_upper_full("1-2_x \xF0\x9F\x94\x8A"), "1-2_X \xF0\x9F\x94\x8A");
  EXPECT_EQ(to_upper_full(""), "");
  std::string long_text(10000, 'a');
  EXPECT_EQ(to_upper_full(long_text), std::string(10000, 'A'));
  std::string sharp;
  for (int i = 0; i < 100; ++i) sharp += "\xC3\x9F";
  EXPECT_EQ(to_upper_full(sharp), std::string(200, 'S'));  // grows past the first buffer
}

}  // namespace
}  // namespace tavro::support
