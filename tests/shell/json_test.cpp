/*
 * Checks that to_json_text and append_json_text give exactly the text of the JSON library's
 * compact writer, with invalid UTF-8 replaced. The values cover scalars, edge numbers, escapes,
 * broken UTF-8, nested containers and binary values. append_json_text is run on a buffer that
 * already holds a prefix, so it must add to the existing text rather than replace it.
 */
#include "shell/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tavro::shell {
namespace {

// The library's own compact writer, with invalid UTF-8 replaced: the text every answer has had.
std::string library_text(const Json& v) {
  // An indent of -1 gives the compact form with no line breaks. With ensure_ascii false, valid
  // UTF-8 passes through unescaped and only invalid bytes go to the replace handler.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST(JsonText, WritesWhatTheLibrarysWriterWrites) {
  const std::vector<Json> values = {
      nullptr,
      true,
      false,
      0,
      -0,
      7u,
      -7,
      std::numeric_limits<std::uint64_t>::max(),
      std::numeric_limits<std::int64_t>::min(),
      1.5,
      -0.0,
      1e300,
      0.1,
      std::nan(""),
      std::numeric_limits<double>::infinity(),
      "",
      "plain ~ text {}[],:",
      "quote \" and backslash \\ and slash /",
      "controls \b\f\n\r\t \x01\x1f and delete \x7f",
      "caf\xc3\xa9 \xf0\x9f\x98\x80",
      "broken \xff\xfe utf-8 \xc3",
      Json::array(),
      Json::object(),
      Json::parse(R"([1,[2,[3,{"a":[]}]],{"b":{"c":null}}])"),
      Json::parse(R"({"z":1,"a":2,"m":{"y":[true,false],"b":"x"}})"),
      Json{{"key \"quoted\"", 1}, {"caf\xc3\xa9", "\xff"}, {"", 2.25}},
      Json::binary({1, 2, 3}),
      Json::binary({4}, 9),
      Json{{"bin", Json::binary({5})}, {"f", -1.25e-7}},
  };
  for (const Json& v : values) {
    // Streaming the expected text makes a failure show what the library wrote for the value at
    // fault.
    EXPECT_EQ(to_json_text(v), library_text(v)) << library_text(v);
  }
}

TEST(JsonText, AppendsAfterWhatTheTextHolds) {
  std::string out = R"({"ok":true,"value":)";
  append_json_text(out, Json{{"s", "a\nb"}, {"n", 2.5}, {"t", "x"}});
  out += '}';
  // The keys come out sorted as n, s, t although they are given as s, n, t, and the line feed
  // inside "a\nb" is written as an escape.
  EXPECT_EQ(out, R"({"ok":true,"value":{"n":2.5,"s":"a\nb","t":"x"}})");
}

}  // namespace
}  // namespace tavro::shell
