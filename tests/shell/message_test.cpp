/*
 * Tests parse_page_message, which reads the text a page posts into a ParsedMessage. It checks the
 * run's key first and drops anything without it. It then refuses text that is too large, holds a
 * NUL byte, nests too deeply or is not valid JSON, and finally reads cmd, url, main and either
 * args or bytes. Bodies are built from kHead, which opens the object with the key, and kSender,
 * which supplies url and main. One test runs the quick reading and detail::read_page_message on
 * thousands of bodies and requires them to agree, down to the kind of each number.
 */
#include "shell/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::shell {
namespace {

using namespace std::string_literals;

// The run's key is 64 characters, all '7', so a key of 64 '8's or one with a 65th character
// differs from it.
const std::string kKey(64, '7');
// Opens the object with the key member and ends on a comma, so each body appends its other members
// and closes the brace itself.
const std::string kHead = R"({"key":")" + kKey + R"(",)";
// Has no braces and no trailing comma, so it is placed last, just before a body's closing brace.
const std::string kSender = R"("url":"app://localhost/index.html","main":true)";

// `levels` arrays inside each other: "[[...]]".
std::string nested(std::size_t levels) {
  // All brackets are opened and then all closed, so nested(3) is "[[[]]]" and the innermost array
  // is empty.
  return std::string(levels, '[') + std::string(levels, ']');
}

// A message whose args member holds x: value. The message object and args are two levels.
std::string with_x(const std::string& value) {
  // value is spliced in as raw text, so it can be any JSON, or broken text, as the refusal cases
  // need.
  return kHead + R"("cmd":"c","args":{"x":)" + value + "}," + kSender + "}";
}

// Each args text must come back equal to what Json::parse makes of it, including escapes,
// surrogate pairs, the 64-bit extremes, duplicate members and surrounding whitespace.
TEST(PageMessage, ValidMessageGivesItsPartsAndArgsAsTheJsonReaderReadsThem) {
  const std::vector<std::string> args_texts = {
      R"({})",
      R"({"s":"a\"b\\c\/\b\f\n\r\t\u00e9\ud83d\ude00","e":""})",
      R"({"n":[0,-0,1,-1,18446744073709551615,-9223372036854775808,1.5,-2e-3,1E+2,0.1]})",
      R"({"t":true,"f":false,"z":null,"a":[],"o":{},"deep":[[{"k":[1,{"m":{}}]}]]})",
      R"({"dup":1,"dup":[2],"inner":{"d":1,"d":2}})",
      " {\n\t\"spaced\" :  [ 1 , 2 ]\r\n} ",
  };
  for (const auto& text : args_texts) {
    // Only args varies between rounds, so the checks on cmd, url and main hold the same for every
    // text.
    const std::string body = kHead + R"("cmd":"do it","args":)" + text + "," + kSender + "}";
    ParsedMessage m = parse_page_message(body, kKey);
    ASSERT_FALSE(m.drop) << text;
    ASSERT_EQ(m.error, "") << text;
    EXPECT_EQ(m.command, "do it");
    EXPECT_EQ(m.url, "app://localhost/index.html");
    EXPECT_TRUE(m.main_frame);
    // args holds a Json here; a message with bytes holds a byte vector in that alternative
    // instead.
    const Json* args = std::get_if<Json>(&m.args);
    ASSERT_NE(args, nullptr) << text;
    const Json expected = Json::parse(text);
    EXPECT_EQ(*args, expected) << text;
    EXPECT_EQ(args->dump(), expected.dump()) << text;  // same kinds of number, same order
  }
}

// Member order does not matter, and when a member repeats the last one counts: cmd is "last" and
// args is {"b":2}. The unknown member extra is skipped even though its string holds brackets.
TEST(PageMessage, MembersInAnyOrderAndRepeatedOnesAsTheJsonReaderKeepsThem) {
  const std::string body = R"({"main":false,"extra":{"a":[1,{"b":"}]"}]},"cmd":"first",)"
                           R"("url":"https://x.example/","args":{"a":1},"cmd":"last",)"
                           R"("key":")" +
                           kKey + R"(","args":{"b":2}})";
  ParsedMessage m = parse_page_message(body, kKey);
  ASSERT_EQ(m.error, "");
  EXPECT_EQ(m.command, "last");
  EXPECT_EQ(m.url, "https://x.example/");
  EXPECT_FALSE(m.main_frame);
  EXPECT_EQ(std::get<Json>(m.args), Json({{"b", 2}}));
}

// bytes carries Base64 in place of args: "AAEC/w==" gives the bytes 0, 1, 2 and 255, and an empty
// string gives an empty vector rather than a refusal.
TEST(PageMessage, BytesPayloadIsDecoded) {
  ParsedMessage m =
      parse_page_message(kHead + R"("cmd":"up","bytes":"AAEC/w==",)" + kSender + "}", kKey);
  ASSERT_EQ(m.error, "");
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(m.args), (std::vector<std::uint8_t>{0, 1, 2, 255}));
  m = parse_page_message(kHead + R"("cmd":"up","bytes":"",)" + kSender + "}", kKey);
  ASSERT_EQ(m.error, "");
  EXPECT_TRUE(std::get<std::vector<std::uint8_t>>(m.args).empty());
}

// The message object and args take two levels of the 128; a string's brackets are no level.
TEST(PageMessage, NestingUpToTheLimitIsReadAndOneLevelMoreIsRefused) {
  // 126 arrays, plus the message object and args, make exactly 128 levels.
  ParsedMessage m = parse_page_message(with_x(nested(126)), kKey);
  ASSERT_EQ(m.error, "");
  const Json* x = &std::get<Json>(m.args)["x"];
  // Descends through the first element of each array, counting arrays, until it reaches the empty
  // innermost one.
  std::size_t levels = 0;
  while (x->is_array()) {
    ++levels;
    if (x->empty()) break;
    x = &(*x)[0];
  }
  EXPECT_EQ(levels, 126u);

  // One array more makes 129 levels.
  EXPECT_EQ(parse_page_message(with_x(nested(127)), kKey).error,
            "message nests deeper than 128 levels");
  // A thousand brackets inside a string are text, not nesting, so the message is read.
  EXPECT_EQ(parse_page_message(with_x('"' + std::string(1000, '[') + '"'), kKey).error, "");
}

TEST(PageMessage, RefusalsKeepTheirTexts) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // Where several problems meet, the expected text shows which check wins. Depth is refused in a
  // member no one reads, in text that never closes, after a syntax error and after the end, while
  // a NUL byte wins over depth.
  const std::string too_deep = "message nests deeper than 128 levels";
  const std::string not_json = "message is not valid JSON";
  // The args string alone is kMaxMessageBytes long, so the body is over the limit; it also lacks
  // url and main, yet the size refusal is what comes back.
  const std::string large =
      kHead + R"("cmd":"c","args":{"x":")" + std::string(kMaxMessageBytes, 'a') + "\"}}";
  // NUL offsets count the bytes before the NUL: in "nul in a string", kHead is followed by the 8
  // bytes "cmd":"a, so the offset is kHead.size() + 8. The s suffix keeps the embedded NUL inside
  // the std::string.
  const std::vector<Case> cases = {
      {"deep", with_x(nested(1'000'000)), too_deep},
      {"deep in a member nobody reads",
       kHead + R"("cmd":"c","args":{},"other":)" + nested(300) + "," + kSender + "}", too_deep},
      {"deep and never closed", with_x(std::string(200, '[')), too_deep},
      {"deep after a syntax error",
       kHead + R"("cmd":tru,"args":{"x":)" + nested(200) + "}," + kSender + "}", too_deep},
      {"deep after the end", with_x("1") + nested(200), too_deep},
      {"syntax error", kHead + R"("cmd":"c", nope})", not_json},
      {"cut short", kHead + R"("cmd":"c","args":{)", not_json},
      {"text after the object", with_x("1") + " {}", not_json},
      {"second value after the object", with_x("1") + "1", not_json},
      {"invalid utf-8", kHead + "\"cmd\":\"e\xff\",\"args\":{}," + kSender + "}", not_json},
      {"lone surrogate", kHead + R"("cmd":"\ud800","args":{},)" + kSender + "}", not_json},
      {"control character in a string", kHead + "\"cmd\":\"a\tb\",\"args\":{}," + kSender + "}",
       not_json},
      {"comment", kHead + R"("cmd":"c",/**/"args":{},)" + kSender + "}", not_json},
      {"nul after the object", with_x("1") + "\0{{{"s,
       "message is not valid JSON: NUL byte at offset " + std::to_string(with_x("1").size())},
      {"nul after nesting too deep", with_x(nested(200)) + "\0"s,
       "message is not valid JSON: NUL byte at offset " +
           std::to_string(with_x(nested(200)).size())},
      {"nul in a string", kHead + "\"cmd\":\"a\0\"}"s,
       "message is not valid JSON: NUL byte at offset " + std::to_string(kHead.size() + 8)},
      {"too large", large,
       "message of " + std::to_string(large.size()) + " bytes exceeds the limit of 67108864 bytes"},
      {"no cmd", kHead + R"("args":{},)" + kSender + "}", "message has no field `cmd`"},
      {"cmd not text", kHead + R"("cmd":null,"args":{},)" + kSender + "}",
       "field `cmd` is not a string"},
      {"no url", kHead + R"("cmd":"c","args":{},"main":true})", "message has no field `url`"},
      {"url not text", kHead + R"("cmd":"c","args":{},"url":["u"],"main":true})",
       "field `url` is not a string"},
      {"no main", kHead + R"("cmd":"c","args":{},"url":"u"})", "message has no field `main`"},
      {"main not bool", kHead + R"("cmd":"c","args":{},"url":"u","main":"true"})",
       "field `main` is not a boolean"},
      {"no args", kHead + R"("cmd":"c",)" + kSender + "}", "message has no field `args`"},
      {"args not object", kHead + R"("cmd":"c","args":[],)" + kSender + "}",
       "field `args` is not a JSON object"},
      {"args and bytes", kHead + R"("cmd":"c","args":{},"bytes":"",)" + kSender + "}",
       "message has both `args` and `bytes`"},
      {"bytes not text", kHead + R"("cmd":"c","bytes":[1],)" + kSender + "}",
       "field `bytes` is not a string"},
      {"bad base64", kHead + R"("cmd":"c","bytes":"AA=A",)" + kSender + "}",
       "field `bytes` is not valid Base64"},
  };
  // Every refusal here leaves drop false, unlike a key mismatch.
  for (const auto& c : cases) {
    ParsedMessage m = parse_page_message(c.body, kKey);
    EXPECT_FALSE(m.drop) << c.name;
    EXPECT_EQ(m.error, c.error) << c.name;
  }
}

// The bridge's own form is read on a shorter road; whatever a message holds, the answer is
// the one the full reading gives.
// A value's text with each number's kind beside it, which the JSON text alone does not show.
std::string typed(const Json& v) {
  // Signed and unsigned 5 dump alike and compare equal, so each number gets a letter for its kind.
  // Containers recurse so that a kind difference deep inside still shows, and object names pass
  // through Json(name).dump() to be quoted and escaped.
  switch (v.type()) {
    case Json::value_t::number_unsigned:
      return "u" + v.dump();
    case Json::value_t::number_integer:
      return "i" + v.dump();
    case Json::value_t::number_float:
      return "f" + v.dump();
    case Json::value_t::array: {
      std::string out = "[";
      for (const Json& item : v) out += typed(item) + ",";
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      for (const auto& [name, member] : v.items())
        out += Json(name).dump() + ":" + typed(member) + ",";
      return out + "}";
    }
    default:
      return v.dump();
  }
}

// Every part of both readings must match for each body. The bodies cover the bridge's member order
// and its near misses: bad escapes, raw bytes, trailing text, unclosed braces, doubled members and
// wrong value types.
TEST(PageMessage, TheBridgesFormReadsAsTheFullReadingReadsIt) {
  const auto form = [](const std::string& cmd, const std::string& args, const std::string& url,
                       const std::string& main) {
    // Members come in the order key, cmd, args, url, main, and each argument is spliced raw, so
    // the caller writes the quotes.
    return kHead + R"("cmd":)" + cmd + R"(,"args":)" + args + R"(,"url":)" + url +
           R"(,"main":)" + main + "}";
  };
  const std::string u = R"("tavro://localhost/index.html")";
  std::vector<std::string> bodies = {
      form(R"("get_runtime_status")", "{}", u, "true"),
      form(R"("c")", "{}", u, "false"),
      form(R"("plugin:fs|write")", R"({"path":"a}b]c","n":[1,{"m":"\"}"}],"e":"\\"})", u, "true"),
      form(R"("c")", R"({"s":"\u00e9\ud83d\ude00","raw":"é"})", u, "true"),
      form(R"("c")", R"({"dup":1,"dup":2})", u, "true"),
      form(R"("c")", R"({ "spaced" : 1 })", u, "true"),
      form(R"("c")", "{\"x\":" + nested(125) + "}", u, "true"),
      form(R"("c")", "{\"x\":" + nested(126) + "}", u, "true"),
      form(R"("c")", "{\"x\":" + nested(127) + "}", u, "true"),
      form(R"("a\"b")", "{}", u, "true"),
      form(R"("a\u0041")", "{}", u, "true"),
      form("\"caf\xc3\xa9\"", "{}", "\"tavro://localhost/\xc3\xa9\"", "true"),
      form("\"e\xff\"", "{}", u, "true"),
      form("\"a\x7f" "b\"", "{}", u, "true"),
      form("\"a\tb\"", "{}", u, "true"),
      form(R"("c")", R"({"a":})", u, "true"),
      form(R"("c")", R"({"a":1,})", u, "true"),
      form(R"("c")", R"({"a":"open})", u, "true"),
      form(R"("c")", "[]", u, "true"),
      form(R"("c")", "{}", u, R"("true")"),
      form(R"("c")", "{}", u, "truex"),
      form(R"("c")", "{}", "7", "true"),
      form("null", "{}", u, "true"),
      form(R"("c")", "{}", u, "true") + " ",
      form(R"("c")", "{}", u, "true") + "}",
      form(R"("c")", "{}", u, "true,\"main\":false"),
      kHead + R"("cmd":"c","args":{},"url":)" + u + R"(,"main":true)",
      kHead + R"("cmd":"c","args":{}},"url":)" + u + R"(,"main":true})",
      kHead + R"("cmd":"c","args":{"x":1},"url":)" + u + R"(,"main":true,"url":"https://x.example/"})",
  };
  // Arguments in the plain form that is read without the JSON reader, and near misses of it.
  const std::vector<std::string> args = {
      R"({"a":0,"b":-0,"c":7,"d":-7,"e":123456789012345678,"f":-123456789012345678})",
      R"({"g":1234567890123456789,"h":-1234567890123456789,"i":18446744073709551615})",
      R"({"j":18446744073709551616,"k":-9223372036854775809})",
      R"({"l":1.5,"m":1e2,"n":1E-2,"o":-0.0,"p":0.1})",
      R"({"q":01})", R"({"q":-})", R"({"q":--1})", R"({"q":1x})", R"({"q":+1})", R"({"q":.5})",
      R"({"t":true,"f":false,"z":null,"a":[],"o":{},"d":[[{"k":[1,{"m":{}}]}],[]]})",
      R"({"t":tru})", R"({"t":nul})", R"({"t":truee})", R"({"t":True})",
      R"({"s":"plain ~ text","e":"","k":"a}b]c{d[e,f:g"})",
      R"({"dup":{"x":1},"dup":3,"a":[1],"a":"s"})",
      R"({"a":[1,]})", R"({"a":[,1]})", R"({"a":1,"b"})", R"({"a" :1})", R"({"a":[1 ]})",
      R"({"a":1}x)", R"({"a":"\u0041"})", "{\"a\":\"\xc3\xa9\"}", "{\"\xc3\xa9\":1}",
      R"({"a\"b":1})", R"({1:2})", R"({"a":[true,false,null,"x",-3,{"b":[]}]})",
  };
  // The number cases straddle the 64-bit limits: 18446744073709551615 fits unsigned and
  // 18446744073709551616 does not, and -9223372036854775809 is one below the signed minimum. The
  // quick reading must pick the kind the full reading picks.
  for (const auto& a : args) bodies.push_back(form(R"("c")", a, u, "true"));
  // Strings of every length around the plain reader's eight-byte steps, plain throughout or
  // with one byte that is not plain at each place: as the command, the address and a value.
  const std::vector<std::string> breaks = {"\\\"", "\\\\", "\\n", "\x7f", "\x1f", "\xc3\xa9", "\""};
  std::vector<std::string> strings;
  // Each length n adds the plain string and 7 variants per position, 1 + 7n strings; for n from 0
  // to 20 that is 1491, each used in three bodies.
  for (std::size_t n = 0; n <= 20; ++n) {
    strings.push_back(std::string(n, 'a'));
    for (std::size_t at = 0; at < n; ++at)
      for (const auto& b : breaks)
        strings.push_back(std::string(at, 'a') + b + std::string(n - at - 1, 'z'));
  }
  for (const auto& text : strings) {
    const std::string quoted = "\"" + text + "\"";
    // The same string is used as the command, as the url, and as an args value followed by another
    // member.
    bodies.push_back(form(quoted, "{}", u, "true"));
    bodies.push_back(form(R"("c")", "{}", quoted, "true"));
    bodies.push_back(form(R"("c")", "{\"s\":" + quoted + ",\"n\":1}", u, "true"));
  }
  for (const auto& body : bodies) {
    const ParsedMessage quick = parse_page_message(body, kKey);
    // The full reading takes no key, so drop is compared only for the quick one; every body starts
    // with kHead and must not be dropped.
    const ParsedMessage full = detail::read_page_message(body);
    EXPECT_FALSE(quick.drop) << body;
    EXPECT_EQ(quick.error, full.error) << body;
    EXPECT_EQ(quick.command, full.command) << body;
    EXPECT_EQ(quick.url, full.url) << body;
    EXPECT_EQ(quick.main_frame, full.main_frame) << body;
    // ASSERT ends the test on a mismatch, so std::get below never meets a byte vector.
    ASSERT_EQ(quick.args.index(), full.args.index()) << body;
    if (const Json* a = std::get_if<Json>(&quick.args)) {
      EXPECT_EQ(typed(*a), typed(std::get<Json>(full.args))) << body;
    }
  }
}

// The key is this run's however the text writes it: escaped, after other members, or with
// space around it; the rest of the message is then read as any other.
TEST(PageMessage, ThisRunsKeyInAnyWritingIsAccepted) {
  const std::string escaped = R"(\u0037)" + kKey.substr(1);
  const std::vector<std::string> bodies = {
      R"({"key":")" + escaped + R"(","cmd":"c","args":{"a":1},"url":"u","main":true})",
      R"({"cmd":"c","key":")" + kKey + R"(","args":{"a":1},"url":"u","main":true})",
      R"( { "key" : ")" + kKey + R"(" ,"cmd":"c","args":{"a":1},"url":"u","main":true})",
  };
  for (const auto& body : bodies) {
    const ParsedMessage m = parse_page_message(body, kKey);
    EXPECT_FALSE(m.drop) << body;
    EXPECT_EQ(m.error, "") << body;
    EXPECT_EQ(m.command, "c") << body;
    EXPECT_EQ(std::get<Json>(m.args), Json({{"a", 1}})) << body;
  }
  // Escaped into another key, it is not this run's.
  const std::string other = R"(\u0038)" + kKey.substr(1);
  EXPECT_TRUE(parse_page_message(
                  R"({"key":")" + other + R"(","cmd":"c","args":{},"url":"u","main":true})", kKey)
                  .drop);
}

// The key is checked first: bodies that are also too deep, too large or not an object report only
// the key mismatch, with drop true.
TEST(PageMessage, WithoutThisRunsKeyTheMessageIsDroppedBeforeAnythingIsJudged) {
  const std::vector<std::string> bodies = {
      R"({"key":")" + std::string(64, '8') + R"(","cmd":"c","args":{}})",
      R"({"key":")" + kKey + R"(0","cmd":"c","args":{}})",
      R"({"cmd":"c","args":{}})",
      R"({"key":7,"cmd":"c"})",
      "[" + kHead + "]",
      R"({"key":")" + std::string(64, '8') + R"(","args":)" + nested(1000) + "}",
      R"({"key":")" + std::string(64, '8') + R"(","x":")" + std::string(kMaxMessageBytes, 'a') +
          "\"}",
  };
  for (const auto& body : bodies) {
    ParsedMessage m = parse_page_message(body, kKey);
    EXPECT_TRUE(m.drop) << body.substr(0, 100);
    EXPECT_EQ(m.error, "invoke key mismatch");
  }
}

}  // namespace
}  // namespace tavro::shell
