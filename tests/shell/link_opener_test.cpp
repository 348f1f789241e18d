/*
 * Tests the rule that decides which addresses the link opener accepts, then the plugin:shell|open
 * command end to end through a headless page. The fixture grants two commands, registers only the
 * link opener service and starts the shell, and each test talks to it through page(). Accepted
 * addresses end up in the driver's opened_uris list. Refused addresses, argument errors and
 * handler failures come back as error replies, whose text is compared exactly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/link_opener.hpp"
#include "shell/services.hpp"
#include "shell_fixture.hpp"

namespace tavro::shell {
namespace {

using headless::PageReply;
using testing::FakeGrants;
using testing::RunningShell;

// One address and whether link_address_allowed must accept it.
struct RuleCase {
  const char* address;
  bool allowed;
};

TEST(LinkRule, FollowsTheBuiltInPatternWithUnicodeWordCharacters) {
  const RuleCase cases[] = {
      {"https://example.com/path?q=1", true},
      {"http://ab", true},
      {"https://ab", true},
      {"mailto:support@example.com", true},
      {"tel:12", true},
      // One word character, then any one character but a line feed.
      {"https://a-", true},
      {"https://a\r", true},
      {"https://ab\ncd", true},  // the word run can end before the line feed
      {"https://a\n", false},
      {"https://a", false},
      {"https://", false},
      {"", false},
      // Unicode word characters: letters, marks, digits of any script, connector
      // punctuation and join controls.
      {"https://\xC3\xA9x", true},                        // U+00E9
      {"mailto:\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD", true},  // Cyrillic
      {"https://\xD9\xA3x", true},                        // U+0663 ARABIC-INDIC DIGIT THREE
      {"https://_x", true},
      {"https://\xE2\x80\xBFx", true},       // U+203F UNDERTIE (connector)
      {"https://\xCC\x81x", true},           // U+0301 combining acute accent
      {"https://\xE2\x80\x8Dx", true},       // U+200D ZERO WIDTH JOINER
      {"https://\xE2\x82\xACx", false},      // U+20AC euro sign
      {"https://\xF0\x9F\x98\x80x", false},  // U+1F600 emoji
      {"https://-x", false},
      {"https:///x", false},
      {"https:// x", false},
      {"tel:+15551234", false},
      // Scheme and case.
      {"HTTPS://example.com", false},
      {"Mailto:a@b.example", false},
      {"ftp://files.example/x", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"httpx://ab", false},
      {" https://ab", false},
      {"tel:", false},
      {"mailto:", false},
      // Bytes that are not UTF-8 are no characters at all.
      {"https://\xFF\xFE", false},
      {"https://a\xC3", false},
  };
  for (const RuleCase& c : cases) {
    // Quoting the address makes empty text and control characters visible in a failure message.
    EXPECT_EQ(link_address_allowed(c.address), c.allowed) << '"' << c.address << '"';
  }
}

class LinkOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // execute is granted as well, so the last test shows a refusal that does not come from missing
    // grants.
    grants.granted = {"plugin:shell|open", "plugin:shell|execute"};
    shell.builder->service(make_link_opener_service());
    ShellConfig config;
    config.access = grants.access();
    // grants.granted is filled before access() is read, so the config carries both commands.
    shell.start(std::move(config));
  }
  headless::Driver& page() { return *shell.driver; }

  FakeGrants grants;
  RunningShell shell;
};

TEST_F(LinkOpenerTest, AcceptedAddressGoesToTheDefaultHandler) {
  PageReply reply = page().invoke("plugin:shell|open", {{"path", "mailto:support@example.com"}});
  ASSERT_TRUE(reply.ok()) << reply.value();
  EXPECT_TRUE(reply.value().is_null());
  // The space in this address is passed on as given, and opened_uris keeps both addresses in call
  // order.
  reply = page().invoke("plugin:shell|open", {{"path", "https://example.com/a b"}});
  ASSERT_TRUE(reply.ok()) << reply.value();
  EXPECT_EQ(page().opened_uris(),
            (std::vector<std::string>{"mailto:support@example.com", "https://example.com/a b"}));
}

TEST_F(LinkOpenerTest, RefusedAddressesAreNotOpened) {
  // Each address fails the rule: the wrong scheme, too little after the scheme, and a file
  // address.
  for (const char* address : {"ftp://files.example/x", "https://a", "file:///etc/passwd"}) {
    PageReply reply = page().invoke("plugin:shell|open", {{"path", address}});
    EXPECT_FALSE(reply.ok()) << address;
    EXPECT_EQ(reply.value(), "Refused to open \"" + std::string(address) +
                                 "\": only http://, https://, mailto: and tel: addresses are "
                                 "opened");
  }
  // The rule would take it, but a C string would open only "https://ab".
  PageReply reply =
      page().invoke("plugin:shell|open", {{"path", std::string("https://ab\0x", 12)}});
  EXPECT_EQ(reply.value(),
            "Refused to open \"https://ab\\u0000x\": the address contains a NUL "
            "character");
  // None of the refused addresses, the NUL case included, reached the handler.
  EXPECT_TRUE(page().opened_uris().empty());
}

// Every error starts with the key and the command, then gives the reason. A wrongly named key
// counts as a missing path. A value of the wrong type is named by its kind: number with its value,
// null, or sequence.
TEST_F(LinkOpenerTest, ArgumentErrorsNameTheKeyAndTheCommand) {
  struct Case {
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {Json::object(), "invalid args `path` for command `open`: missing required key path"},
      {{{"url", "https://ab"}},
       "invalid args `path` for command `open`: missing required key path"},
      {{{"path", 3}},
       "invalid args `path` for command `open`: invalid type: number `3`, expected a string"},
      {{{"path", nullptr}},
       "invalid args `path` for command `open`: invalid type: null, expected a string"},
      {{{"path", Json::array({"https://ab"})}},
       "invalid args `path` for command `open`: invalid type: sequence, expected a string"},
  };
  for (const Case& c : cases) {
    PageReply reply = page().invoke("plugin:shell|open", c.args);
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.value(), c.error) << c.args.dump();
  }

  // A raw message is built and its args field is swapped for a bytes field. send then delivers a
  // payload of bytes where an arguments object is expected.
  PageMessage bytes = page().message("plugin:shell|open", Json::object());
  Json body = Json::parse(bytes.body);
  body.erase("args");
  body["bytes"] = "AAEC";
  bytes.body = body.dump();
  EXPECT_EQ(page().send(bytes).value(),
            "invalid args `path` for command `open`: expected an arguments object, not a bytes "
            "payload");
  // None of the failed calls opened anything.
  EXPECT_TRUE(page().opened_uris().empty());
}

TEST_F(LinkOpenerTest, HandlerFailureIsReported) {
  // fail makes the driver's open_uri operation fail with this text, and the reply carries it after
  // "Failed to open <address>: ".
  page().fail("open_uri", "No application is registered as handling this file");
  PageReply reply = page().invoke("plugin:shell|open", {{"path", "tel:5551234"}});
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(reply.value(),
            "Failed to open tel:5551234: No application is registered as handling this file");
}

TEST_F(LinkOpenerTest, OtherCommandsOfTheServiceAreNotAvailable) {
  // The command is granted in SetUp but still refused, because the service does not offer it.
  PageReply reply = page().invoke("plugin:shell|execute", {{"program", "sh"}});
  EXPECT_EQ(reply.value(), "Command plugin:shell|execute is not available in this build");
}

}  // namespace
}  // namespace tavro::shell
