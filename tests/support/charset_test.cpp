#include "support/charset.hpp"

#include <gtest/gtest.h>

namespace tavro::support {
namespace {

TEST(ContentTypeCharset, FindsTheParameter) {
  struct Case {
    std::string content_type;
    std::string charset;
  };
  const Case cases[] = {
      {"application/json", ""},
      {"", ""},
      {"text/html;charset=utf-8", "utf-8"},
      {"text/plain; format=flowed; CharSet=\"ISO-8859-1\"", "ISO-8859-1"},
      {"text/plain; charset = latin1 ", "latin1"},
      {"text/plain; foo=\"a;charset=x\"; charset=utf-16le", "utf-16le"},
      {"text/plain; charset=\"a\\\"b\"", "a\"b"},
      {"text/plain; charset", ""},
      {"text/plain; charset=big5; charset=utf-8", "big5"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(content_type_charset(c.content_type), c.charset) << c.content_type;
}

TEST(DecodeText, CharsetsByteOrderMarksAndReplacement) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string charset;
    std::string text;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain UTF-8 by default", "abc \xC3\xA9", "", "abc \xC3\xA9"},
      {"ISO-8859-1", "caf\xE9", "ISO-8859-1", "caf\xC3\xA9"},
      {"ISO-8859-1 alias, any case", "\xFC", "LATIN1", "\xC3\xBC"},
      {"windows-1252 euro", "\x80", "windows-1252", "\xE2\x82\xAC"},
      {"Shift_JIS", "\x82\xA0", "Shift_JIS", "\xE3\x81\x82"},
      {"UTF-16LE named, no BOM", std::string("h\0i\0", 4), "utf-16le", "hi"},
      {"UTF-8 BOM dropped", "\xEF\xBB\xBFhi", "", "hi"},
      {"UTF-16LE BOM wins over the label", std::string("\xFF\xFEh\0i\0", 6), "utf-8", "hi"},
      {"UTF-16BE BOM wins over the label", std::string("\xFE\xFF\0h\0i", 6), "ISO-8859-1", "hi"},
      {"UTF-8 BOM wins over UTF-16", "\xEF\xBB\xBF\xC3\xA9", "utf-16le", "\xC3\xA9"},
      {"invalid UTF-8 byte",
       "a\xFF"
       "b",
       "utf-8", "a" + fffd + "b"},
      {"truncated sequence at the end", "a\xE2\x82", "", "a" + fffd},
      {"overlong encoding", "\xC0\xAF", "", fffd + fffd},
      {"encoded surrogate", "\xED\xA0\x80", "", fffd + fffd + fffd},
      {"unknown charset means UTF-8", "\xC3\xA9", "x-no-such-charset", "\xC3\xA9"},
      {"converter options are not a charset", "\xC3\xA9", "ISO-8859-1,swaplfnl", "\xC3\xA9"},
      {"a path is not a charset", "\xC3\xA9", "../../tmp/x", "\xC3\xA9"},
      {"lone surrogate in UTF-16",
       std::string("\x00\xD8"
                   "a\0",
                   4),
       "utf-16le", fffd + "a"},
      {"odd trailing byte in UTF-16", std::string("a\0b", 3), "utf-16le", "a" + fffd},
      {"US-ASCII high byte", "a\xE9", "us-ascii", "a" + fffd},
      {"empty", "", "utf-16be", ""},
      {"NUL bytes survive", std::string("a\0b", 3), "", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_text(c.bytes, c.charset), c.text) << c.what;
}

TEST(DecodeBody, UsesTheContentTypeCharset) {
  EXPECT_EQ(decode_body("caf\xE9", "text/plain; charset=iso-8859-1"), "caf\xC3\xA9");
  EXPECT_EQ(decode_body("caf\xE9", "text/plain"), "caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tavro::support
