/*
 * Tests percent-encoding against the published URL test data and against per-set tables of all
 * ASCII punctuation. It then tests percent-decoding of valid and broken escapes, and a round trip
 * of every byte value through several sets.
 */
#include "support/percent.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace tavro::support {
namespace {

// The published cases put the same text in a query and a fragment of an https URL; the UTF-8
// output is what both sets must give.
TEST(PercentEncode, PublishedUtf8Cases) {
  std::ifstream in(std::string(TAVRO_TESTDATA_DIR) + "/wpt/percent-encoding.json");
  ASSERT_TRUE(in) << "percent-encoding.json missing";
  auto data = nlohmann::json::parse(in);
  int cases = 0;
  for (const auto& item : data) {
    // Non-object entries are skipped; the count check below fails if none remain, so an empty or
    // mistyped file cannot pass.
    if (!item.is_object()) continue;
    std::string input = item["input"];
    std::string expected = item["output"]["utf-8"];
    EXPECT_EQ(percent_encode(input, PercentSet::SpecialQuery), expected) << input;
    EXPECT_EQ(percent_encode(input, PercentSet::Fragment), expected) << input;
    ++cases;
  }
  EXPECT_GT(cases, 0);
}

struct SetCase {
  PercentSet set;
  std::string_view input;
  std::string_view expected;
};

TEST(PercentEncode, SetsDifferWhereTheStandardSaysSo) {
  const std::string_view all = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
  // Each row shows which punctuation a set escapes. C0Control keeps all of it but escapes
  // controls, 0x7F and non-ASCII bytes in uppercase hex. Query escapes # while Fragment keeps it
  // but escapes the backtick. SpecialQuery also escapes the apostrophe, and Path adds ?, ^, the
  // backtick, { and }. Userinfo and Component escape more still, and Unreserved keeps only
  // letters, digits and -._~.
  const SetCase cases[] = {
      {PercentSet::C0Control, all, all},
      {PercentSet::C0Control, "\x01\x1f\x7f\xc3\xa9", "%01%1F%7F%C3%A9"},
      {PercentSet::Fragment, all, "%20!%22#$%&'()*+,-./:;%3C=%3E?@[\\]^_%60{|}~"},
      {PercentSet::Query, all, "%20!%22%23$%&'()*+,-./:;%3C=%3E?@[\\]^_`{|}~"},
      {PercentSet::SpecialQuery, all, "%20!%22%23$%&%27()*+,-./:;%3C=%3E?@[\\]^_`{|}~"},
      {PercentSet::Path, all, "%20!%22%23$%&'()*+,-./:;%3C=%3E%3F@[\\]%5E_%60%7B|%7D~"},
      {PercentSet::Userinfo, all,
       "%20!%22%23$%&'()*+,-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~"},
      {PercentSet::Component, all,
       "%20!%22%23%24%25%26'()*%2B%2C-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~"},
      {PercentSet::Unreserved, all,
       "%20%21%22%23%24%25%26%27%28%29%2A%2B%2C-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%"
       "7D~"},
      {PercentSet::Unreserved, "AZaz09-._~", "AZaz09-._~"},
      {PercentSet::Unreserved, "a b\xe2\x82\xac", "a%20b%E2%82%AC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.input, c.set), c.expected) << static_cast<int>(c.set);
  }
}

TEST(PercentDecode, DecodesBytesAndKeepsInvalidEscapes) {
  // A % not followed by two hex digits is kept as is, so %%41 gives % then A; hex digits of either
  // case decode, and + stays +.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"%41%62c", "Abc"}, {"%e2%82%AC", "\xe2\x82\xac"},
      {"%", "%"},       {"%4", "%4"},       {"%zz%4g", "%zz%4g"},
      {"100%", "100%"}, {"%%41", "%A"},     {"%00x", std::string_view("\0x", 2)},
      {"a+b", "a+b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(PercentRoundTrip, EncodeThenDecodeGivesTheBytes) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  // Every byte from 0 to 255 must survive encoding in each listed set and decoding back.
  for (auto set :
       {PercentSet::C0Control, PercentSet::Path, PercentSet::Component, PercentSet::Unreserved}) {
    EXPECT_EQ(percent_decode(percent_encode(bytes, set)), bytes);
  }
}

}  // namespace
}  // namespace tavro::support
