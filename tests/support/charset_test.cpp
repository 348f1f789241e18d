/*
 * Checks the charset helpers against fixed cases and against an encoding table and index files
 * read from the test data directory. content_type_charset is expected to take the first charset
 * parameter of a Content-Type value, trimmed and unquoted. decode_text turns bytes in a named
 * charset into UTF-8: a byte order mark overrides the label, and an unknown label falls back to
 * UTF-8. encoding_for_label maps labels to encoding names. The table-driven tests load
 * encodings.json through encodings_table and compare every label, and every byte of each
 * single-byte encoding, against it.
 */
#include "support/charset.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tavro::support {
namespace {

TEST(ContentTypeCharset, FindsTheParameter) {
  struct Case {
    std::string content_type;
    std::string charset;
  };
  // A quoted value hides its semicolons and escaped quotes, so a charset inside another
  // parameter's quotes is not picked. When charset appears twice, the first one wins. A bare
  // charset with no '=' gives the empty string.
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
  // The UTF-8 form of U+FFFD, the replacement every malformed input below is expected to produce.
  const std::string fffd = "\xEF\xBF\xBD";
  // The expectations count replacements per broken piece. A truncated sequence at the end gives
  // one U+FFFD, C0 AF gives two, and the encoded surrogate ED A0 80 gives three. Labels that carry
  // converter options or a path count as unknown, so those bytes are read as UTF-8.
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
      {"US-ASCII is windows-1252 on the web", "a\xE9", "us-ascii", "a\xC3\xA9"},
      {"empty", "", "utf-16be", ""},
      {"NUL bytes survive", std::string("a\0b", 3), "", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_text(c.bytes, c.charset), c.text) << c.what;
}

nlohmann::json encodings_table() {
  std::ifstream in(std::string(TAVRO_TESTDATA_DIR) + "/encoding/encodings.json");
  // nullptr means no parser callback, and false turns off exceptions. A missing or malformed file
  // then yields a discarded value rather than an array, and each caller's is_array assertion
  // reports it.
  return nlohmann::json::parse(in, nullptr, false);
}

std::string upper(std::string s) {
  // Each char is cast to unsigned char before toupper, because passing a negative char value is
  // undefined behaviour.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Only one-, two- and three-byte forms exist here, which covers code points below 0x10000 such as
// U+FFFD. Example: 0x20AC gives E0|2 = E2, then 80|(0x82 & 0x3F) = 82, then 80|0x2C = AC.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
  return out;
}

TEST(EncodingLabels, EveryLabelOfTheTableNamesItsEncoding) {
  const nlohmann::json table = encodings_table();
  ASSERT_TRUE(table.is_array()) << "encodings.json missing";
  std::size_t labels = 0;
  for (const auto& group : table) {
    for (const auto& encoding : group.at("encodings")) {
      const std::string name = encoding.at("name");
      for (const auto& label_value : encoding.at("labels")) {
        const std::string label = label_value;
        ++labels;
        // Each label must resolve to its name as given, in ASCII upper case, and wrapped in space,
        // tab, LF, FF and CR.
        EXPECT_EQ(encoding_for_label(label), name) << label;
        EXPECT_EQ(encoding_for_label(upper(label)), name) << upper(label);
        EXPECT_EQ(encoding_for_label(" \t\n\f\r" + label + "\r\n "), name) << label;
      }
    }
  }
  // A file that parses but holds few labels would let the loops above pass almost vacuously; this
  // count catches that.
  EXPECT_GT(labels, 200u);
}

TEST(EncodingLabels, LabelsOutsideTheTableNameNothing) {
  // Near misses must name nothing: vertical tab is not label whitespace, an inner space or
  // trailing NUL breaks the match, and option suffixes and paths are not passed through.
  for (const std::string& label : std::vector<std::string>{
           "", " ", "utf-7", "ibm037", "utf-32", "utf-32le", "cp1252x", "latin-1", "u tf8",
           "ISO-8859-1,swaplfnl", "../../tmp/x", "utf\v8", std::string("utf-8\0", 6)}) {
    EXPECT_EQ(encoding_for_label(label), "") << testing::PrintToString(label);
  }
}

// Each single-byte encoding decodes every byte as the standard's index file says: below 0x80
// ASCII, above it the index's code point, U+FFFD where the index has none.
TEST(DecodeText, SingleByteEncodingsFollowTheirIndexes) {
  const nlohmann::json table = encodings_table();
  ASSERT_TRUE(table.is_array()) << "encodings.json missing";
  int encodings = 0;
  for (const auto& group : table) {
    // Only the group whose heading matches exactly is checked; the final count confirms the match
    // happened.
    if (group.at("heading") != "Legacy single-byte encodings") continue;
    for (const auto& encoding : group.at("encodings")) {
      const std::string name = encoding.at("name");
      std::string file;
      for (char c : name) file += char(std::tolower(static_cast<unsigned char>(c)));
      // The iso-8859-8-i encoding has no index file of its own and decodes like iso-8859-8, as a
      // case in LabelsAsTheWebReadsThem also expects.
      if (file == "iso-8859-8-i") file = "iso-8859-8";
      std::ifstream in(std::string(TAVRO_TESTDATA_DIR) + "/encoding/indexes/index-" + file +
                       ".txt");
      ASSERT_TRUE(in) << "no index for " << name;
      std::map<int, char32_t> index;
      std::string line;
      while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream row(line);
        int pointer = 0;
        std::string point;
        // Each data row is a decimal pointer followed by a hexadecimal code point. Pointer 0
        // stands for byte 0x80, which is why the lookup below subtracts 0x80.
        row >> pointer >> point;
        index[pointer] = char32_t(std::stoul(point, nullptr, 16));
      }
      ++encodings;
      for (int byte = 0; byte < 256; ++byte) {
        std::string expected;
        if (byte < 0x80) {
          expected = std::string(1, char(byte));
        } else {
          auto found = index.find(byte - 0x80);
          expected = utf8(found == index.end() ? 0xFFFD : found->second);
        }
        // Each label of the encoding selects the same decoder.
        const std::string label = encoding.at("labels").back();
        // ASSERT ends the test at the first wrong byte rather than reporting up to 256 failures
        // for one bad encoding.
        ASSERT_EQ(decode_text(std::string(1, char(byte)), label), expected)
            << name << " (" << label << ") byte " << byte;
      }
    }
  }
  EXPECT_EQ(encodings, 28);
}

TEST(DecodeText, LabelsAsTheWebReadsThem) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string charset;
    std::string text;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // These cases follow web label rules. iso-8859-1, latin1 and us-ascii decode as windows-1252,
  // and utf-16 without a BOM is little-endian. A replacement label turns any non-empty input into
  // one U+FFFD and empty input into nothing. Labels outside the table fall back to UTF-8
  // unchanged.
  const Case cases[] = {
      {"iso-8859-1 is windows-1252: 0x80", "\x80", "iso-8859-1", "\xE2\x82\xAC"},
      {"iso-8859-1 is windows-1252: 0x9F", "\x9F", "ISO-8859-1", "\xC5\xB8"},
      {"windows-1252 has no gap at 0x81", "\x81", "windows-1252", "\xC2\x81"},
      {"latin1 is windows-1252", "\x93x\x94", "latin1", "\xE2\x80\x9Cx\xE2\x80\x9D"},
      {"us-ascii is windows-1252", "\x80\xE9", "us-ascii", "\xE2\x82\xAC\xC3\xA9"},
      {"label with surrounding whitespace", "\xE9", "\f latin1\r\n", "\xC3\xA9"},
      {"utf-16 without a BOM is little-endian", std::string("h\0i\0", 4), "utf-16", "hi"},
      {"utf-16be", std::string("\0h\0i", 4), "UTF-16BE", "hi"},
      {"utf-16 surrogate pair", std::string("\x3D\xD8\x00\xDE", 4), "utf-16le", "\xF0\x9F\x98\x80"},
      {"utf-16 lead surrogate and an odd byte at the end", std::string("a\0\x3D\xD8x", 5),
       "utf-16le", "a" + fffd},
      {"replacement gives one U+FFFD", "abc\xFF\x00", "iso-2022-kr", fffd},
      {"replacement of nothing is nothing", "", "hz-gb-2312", ""},
      {"utf-7 is unknown, so UTF-8", "+AGEAYgBj-", "utf-7", "+AGEAYgBj-"},
      {"utf-32 is unknown, so UTF-8", std::string("a\0\0\0", 4), "utf-32",
       std::string("a\0\0\0", 4)},
      {"ibm037 is unknown, so UTF-8", "\xC3\xA9", "ibm037", "\xC3\xA9"},
      {"x-user-defined", "a\x80\xFF", "x-user-defined", "a\xEF\x9E\x80\xEF\x9F\xBF"},
      {"iso-8859-8-i uses the iso-8859-8 index", "\xE0", "iso-8859-8-i", "\xD7\x90"},
      {"koi8-r", "\xC1", "koi8", "\xD0\xB0"},
      {"GBK decodes gb18030's four-byte form", "\x81\x30\x81\x30", "gbk", "\xC2\x80"},
      {"gb18030", "\xB0\xA1", "gb18030", "\xE5\x95\x8A"},
      {"EUC-KR is windows-949", "\x81\x41", "euc-kr", "\xEA\xB0\x82"},
      {"Big5 includes HKSCS", "\x87\x40", "big5", "\xE4\x8F\xB0"},
      {"Shift_JIS", "\x82\xA0", "sjis", "\xE3\x81\x82"},
      {"EUC-JP", "\xA4\xA2", "euc-jp", "\xE3\x81\x82"},
      {"ISO-2022-JP", "\x1B$B$\"\x1B(B", "iso-2022-jp", "\xE3\x81\x82"},
      {"a BOM still wins over the label", "\xEF\xBB\xBF\xC3\xA9", "latin1", "\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_text(c.bytes, c.charset), c.text) << c.what;
}

TEST(DecodeBody, UsesTheContentTypeCharset) {
  EXPECT_EQ(decode_body("caf\xE9", "text/plain; charset=iso-8859-1"), "caf\xC3\xA9");
  // Without a charset parameter the body is read as UTF-8, so the lone E9 byte becomes U+FFFD
  // instead of é.
  EXPECT_EQ(decode_body("caf\xE9", "text/plain"), "caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tavro::support
