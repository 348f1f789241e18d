/*
 * Drives a headless shell through its page driver to check the invoke bridge: how messages
 * carrying the run's invoke key are parsed, which commands need the grant check, what unknown,
 * refused and unavailable commands answer, and how messages without the key are dropped with
 * rate-limited stderr lines. BridgeTest starts one shell per test with fake grants, a small echo
 * handler and an unavailable sql service. calls counts what reached the handler, so tests that
 * expect refusals assert it stays zero. Separate tests cover own-URL matching and startup
 * failures.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include "shell/message.hpp"
#include "shell/services.hpp"
#include "shell_fixture.hpp"

namespace tavro::shell {
namespace {

using headless::InvokeOptions;
using headless::PageReply;
using testing::FakeGrants;
using testing::RunningShell;

// An invoke handler that answers "echo" with its arguments, "later" from a task,
// and knows nothing else.
InvokeHandler echo_handler(std::atomic<int>& calls) {
  // Returns true when it has handled the command; false lets the shell answer that the command is
  // not found. The counter is captured by reference, so it must outlive the shell that holds the
  // handler.
  return [&calls](App& app, InvokeRequest& request) {
    if (request.command == "echo") {
      ++calls;
      request.responder.resolve(*request.object());
      return true;
    }
    if (request.command == "later") {
      ++calls;
      // The responder is moved into the task, so the answer is given later from another thread.
      app.spawn([r = std::move(request.responder)]() mutable { r.resolve("done later"); });
      return true;
    }
    if (request.command == "forget") {
      ++calls;
      // The task drops the responder without answering, which the shell reports to the page as
      // kDroppedAnswerText.
      app.spawn([r = std::move(request.responder)]() mutable { (void)r; });
      return true;
    }
    return false;
  };
}

class BridgeTest : public ::testing::Test {
 protected:
  // The handler and service are registered on the builder before start builds the shell from them;
  // the grants include plugin:sql|load even though that service has no commands.
  void SetUp() override {
    grants.granted = {"plugin:app|name", "plugin:event|listen", "plugin:sql|load"};
    shell.builder->invoke_handler(echo_handler(calls));
    shell.builder->service(make_unavailable_service("sql"));
    ShellConfig config;
    config.app = {"Product", "2.3.4", "org.example.product", "deb"};
    config.access = grants.access();
    shell.start(std::move(config));
  }
  headless::Driver& page() { return *shell.driver; }

  FakeGrants grants;
  std::atomic<int> calls{0};
  // Declared last, so it is destroyed before grants and calls, which the running shell may still
  // use.
  RunningShell shell;
};

TEST_F(BridgeTest, OwnCommandFromOwnPageRunsWithoutCheck) {
  PageReply reply = page().invoke("echo", {{"a", 1}});
  ASSERT_TRUE(reply.answered());
  EXPECT_TRUE(reply.ok());
  EXPECT_EQ(reply.value(), Json({{"a", 1}}));
  // An own command from the shell's own page never reaches the grant check.
  EXPECT_TRUE(grants.checked_commands().empty());
}

TEST_F(BridgeTest, TaskAnswersFromAnotherThread) {
  PageReply reply = page().invoke("later");
  EXPECT_TRUE(reply.ok());
  EXPECT_EQ(reply.value(), "done later");
}

TEST_F(BridgeTest, DroppedResponderRejectsOnce) {
  PageReply reply = page().invoke("forget");
  ASSERT_TRUE(reply.answered());
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(reply.value(), kDroppedAnswerText);
}

// Names match exactly, case and spaces included; the handler returns false before counting, so
// calls stays zero.
TEST_F(BridgeTest, UnknownNamesAreNotFoundExactlyAsSent) {
  for (std::string name : {"Echo", "echo ", "nothing"}) {
    PageReply reply = page().invoke(name);
    EXPECT_FALSE(reply.ok()) << name;
    EXPECT_EQ(reply.value(), "Command " + name + " not found");
  }
  EXPECT_EQ(calls, 0);
}

// From a remote page even the handler's own command must pass the grant check, which refuses it
// before it runs.
TEST_F(BridgeTest, OwnCommandFromRemotePageIsRefused) {
  InvokeOptions remote;
  remote.page_url = "https://allowed.example/game";
  PageReply reply = page().invoke("echo", Json::object(), remote);
  EXPECT_EQ(reply.value(), "Command echo not allowed by ACL");
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(grants.checked_commands(), std::vector<std::string>{"echo"});
}

// The own origin is compared exactly, not as a prefix or substring, so all three URLs count as
// remote.
TEST_F(BridgeTest, LookalikeOwnOriginIsRemote) {
  for (std::string url : {page().own_origin() + ".evil.example/", page().own_origin() + "x/",
                          "https://evil.example/" + page().own_origin()}) {
    InvokeOptions o;
    o.page_url = url;
    EXPECT_EQ(page().invoke("echo", Json::object(), o).value(), "Command echo not allowed by ACL")
        << url;
  }
  EXPECT_EQ(calls, 0);
}

// The own scheme serves exactly the URLs that count as the shell's own pages.
TEST(OwnUrl, TheOwnOriginExactlyAsWritten) {
  // Scheme and host must match with case kept, with no port or user part, and a path, query or
  // fragment may follow; an empty own origin matches nothing.
  const std::string own = "tavro://localhost";
  const struct {
    const char* url;
    bool own;
  } cases[] = {
      {"tavro://localhost", true},
      {"tavro://localhost/", true},
      {"tavro://localhost/index.html?x=1#top", true},
      {"tavro://localhost?q", true},
      {"tavro://localhost#f", true},
      {"tavro://LOCALHOST/", false},
      {"tavro://localhost:8/", false},
      {"tavro://localhost.evil.example/", false},
      {"tavro://localhost@evil.example/", false},
      {"tavro://user@localhost/", false},
      {"TAVRO://localhost/", false},
      {"https://localhost/", false},
      {"tavro://localhos/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_url(c.url, own), c.own) << c.url;
  EXPECT_FALSE(is_own_url("tavro://localhost/", ""));
}

TEST_F(BridgeTest, ServiceCommandsGoThroughTheCheck) {
  EXPECT_EQ(page().invoke("plugin:app|name").value(), "Product");

  // Granted but from another window, outside the grants, or differing in case.
  InvokeOptions other_window;
  // Grants are tied to the window label too: the same command from a window labelled "Main" is
  // refused, as is an ungranted command or one differing only in case.
  other_window.window_label = "Main";
  EXPECT_EQ(page().invoke("plugin:app|name", Json::object(), other_window).value(),
            "Command plugin:app|name not allowed by ACL");
  EXPECT_EQ(page().invoke("plugin:app|version").value(),
            "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(page().invoke("plugin:SQL|load").value(), "Command plugin:SQL|load not allowed by ACL");

  // Granted from an accepted remote page.
  InvokeOptions remote;
  // An accepted remote page passes the check even with a query and fragment in its URL.
  remote.page_url = "https://allowed.example/x?y#z";
  EXPECT_EQ(page().invoke("plugin:app|name", Json::object(), remote).value(), "Product");
}

TEST_F(BridgeTest, GrantedServiceWithoutCommandsNamesTheCommand) {
  PageReply reply = page().invoke("plugin:sql|load", {{"db", "sqlite:x.db"}});
  EXPECT_FALSE(reply.ok());
  // A granted command of a service with no commands is answered as unavailable in this build, not
  // as not found.
  EXPECT_EQ(reply.value(), "Command plugin:sql|load is not available in this build");
}

// The clock moves a second before each message so the rate limit cannot hide the line; the message
// gets no answer either way, and the single stderr line shows neither the real key nor a run of 64
// zeros.
TEST_F(BridgeTest, WrongOrMissingKeyIsDroppedWithALineShowingNoKey) {
  const std::string key = page().invoke_key();
  ASSERT_EQ(key.size(), 64u);
  for (auto which : {InvokeOptions::Key::Wrong, InvokeOptions::Key::Missing}) {
    InvokeOptions o;
    o.key = which;
    page().advance_clock(std::chrono::seconds(1));
    ::testing::internal::CaptureStderr();
    PageReply reply = page().invoke("echo", Json::object(), o);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.kind, PageReply::Kind::Dropped);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.find(key), std::string::npos);
    EXPECT_EQ(err.find(std::string(64, '0')), std::string::npos);
  }
  EXPECT_EQ(calls, 0);
}

// A flood of forged messages writes one line a second, each with the count since the last.
TEST_F(BridgeTest, ForgedMessageLinesAreRateLimitedWithTheirCount) {
  // The first dropped message writes a line at once and the other 499 are counted. After 999 ms
  // one more is counted silently. At 1000 ms the next message writes 499 + 1 + 1 = 501, and the
  // last two are only counted until stop writes them.
  InvokeOptions forged;
  forged.key = InvokeOptions::Key::Wrong;
  // send_async puts all n messages in flight before any reply is awaited.
  auto flood = [&](int n) {
    std::vector<headless::Driver::Pending> pending;
    for (int i = 0; i < n; ++i)
      pending.push_back(page().send_async(page().message("echo", {}, forged)));
    for (auto& p : pending) EXPECT_EQ(p.wait().kind, PageReply::Kind::Dropped);
  };
  auto lines = [](const std::string& err) {
    std::vector<std::string> out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  const std::string head = "invoke messages dropped: the invoke key does not match this run";

  ::testing::internal::CaptureStderr();
  flood(500);
  auto first = lines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], head + " (1 message since the last report)");

  // Within the second: counted, not written.
  page().advance_clock(std::chrono::milliseconds(999));
  ::testing::internal::CaptureStderr();
  flood(1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  page().advance_clock(std::chrono::milliseconds(1));
  ::testing::internal::CaptureStderr();
  flood(3);
  auto next = lines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0], head + " (501 messages since the last report)");

  // What is still counted when the shell ends is written then.
  ::testing::internal::CaptureStderr();
  shell.stop();
  auto last = lines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0], head + " (2 messages since the last report)");
  EXPECT_EQ(calls, 0);
}

// A second shell gets a different, non-empty key.
TEST_F(BridgeTest, KeyChangesPerRun) {
  RunningShell second;
  second.start();
  EXPECT_NE(second.driver->invoke_key(), page().invoke_key());
  EXPECT_FALSE(second.driver->invoke_key().empty());
}

// The channel fetch command skips the grant check; id 99 does not exist, so the answer names it.
TEST_F(BridgeTest, ChannelFetchIsExemptFromTheCheck) {
  PageReply reply = page().invoke(std::string(kChannelFetchCommand), {{"id", 99}});
  EXPECT_EQ(reply.value(), "channel 99 not found");
  EXPECT_TRUE(grants.checked_commands().empty());
}

// Replacing args with a Base64 bytes member makes the request arrive as bytes; the handler returns
// false for anything else, and "AAEC/w==" must arrive as the four bytes checked at the end.
TEST_F(BridgeTest, BytesPayloadReachesTheHandlerAsBytes) {
  std::vector<std::uint8_t> seen;
  // A fresh shell whose handler records the payload.
  RunningShell own;
  own.builder->invoke_handler([&seen](App&, InvokeRequest& r) {
    if (!r.has_bytes()) return false;
    seen = std::get<std::vector<std::uint8_t>>(r.args);
    r.responder.resolve(nullptr);
    return true;
  });
  own.start();
  PageMessage m = own.driver->message("upload", Json::object());
  Json body = Json::parse(m.body);
  body.erase("args");
  body["bytes"] = "AAEC/w==";
  m.body = body.dump();
  EXPECT_TRUE(own.driver->send(m).ok());
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{0, 1, 2, 255}));
}

// Messages with this run's key that are not valid invoke requests: answered, with a line.
TEST_F(BridgeTest, BadMessagesAreRefusedWithALineAndTheShellGoesOn) {
  using namespace std::string_literals;
  // Each message carries the right key, so it is answered rather than dropped, with an error
  // starting "invalid invoke message: " and one stderr line. The clock moves a second before each
  // so the rate limit hides no line, and the final echo shows the shell still serves.
  const std::string key = page().invoke_key();
  const std::string head = R"({"key":")" + key + R"(",)";
  struct Case {
    const char* name;
    std::function<std::string()> body;  // built when sent: some are large
  };
  // The body must be one JSON object with only whitespace after it (a NUL counts as trailing text)
  // and valid UTF-8, with cmd a string, exactly one of args as an object or bytes as valid Base64,
  // url a string and main a bool with neither given without the other, and a size within
  // kMaxMessageBytes.
  const std::vector<Case> cases = {
      {"not json after the key", [&] { return head + R"("cmd":"echo", nope})"; }},
      {"cut short", [&] { return head + R"("cmd":"echo","args":{)"; }},
      {"no cmd", [&] { return head + R"("args":{}})"; }},
      {"cmd not text", [&] { return head + R"("cmd":7,"args":{}})"; }},
      {"no args", [&] { return head + R"("cmd":"echo"})"; }},
      {"args not object", [&] { return head + R"("cmd":"echo","args":[1]})"; }},
      {"args and bytes", [&] { return head + R"("cmd":"echo","args":{},"bytes":""})"; }},
      {"bad base64", [&] { return head + R"("cmd":"echo","bytes":"@@@"})"; }},
      {"no url", [&] { return head + R"("cmd":"echo","args":{},"main":true})"; }},
      {"url not text", [&] { return head + R"("cmd":"echo","args":{},"url":1,"main":true})"; }},
      {"no main", [&] { return head + R"("cmd":"echo","args":{},"url":"app://localhost/"})"; }},
      {"main not bool",
       [&] { return head + R"("cmd":"echo","args":{},"url":"app://localhost/","main":1})"; }},
      {"invalid utf-8", [&] { return head + "\"cmd\":\"e\xff\",\"args\":{}}"; }},
      {"text after the object", [&] { return head + R"("cmd":"echo","args":{}} {})"; }},
      {"nul after the object",
       [&] { return head + "\"cmd\":\"echo\",\"args\":{}}\0 not JSON {{{"s; }},
      {"nul at the end", [&] { return head + "\"cmd\":\"echo\",\"args\":{}}\0"s; }},
      {"nul inside a string", [&] { return head + "\"cmd\":\"echo\0\",\"args\":{}}"s; }},
      {"deep nesting",
       [&] {
         // A million nested arrays must still produce an answered error.
         std::string b = head + R"("cmd":"echo","args":{"x":)";
         b.append(1'000'000, '[');
         b.append(1'000'000, ']');
         return b + "}}";
       }},
      {"too large",
       [&] {
         std::string b = head + R"("cmd":"echo","args":{"x":")";
         b.append(kMaxMessageBytes, 'a');
         return b + "\"}}";
       }},
      {"too large, key last",
       [&] {
         std::string b = R"({"cmd":"echo","args":{"x":")";
         b.append(kMaxMessageBytes, 'a');
         // Here the key stands after the oversized member, and the message must still be answered,
         // not dropped.
         return b + R"("},"key":")" + key + "\"}";
       }},
  };
  for (auto& c : cases) {
    PageMessage m = page().message("echo", Json::object());
    m.body = c.body();
    page().advance_clock(std::chrono::seconds(1));
    ::testing::internal::CaptureStderr();
    PageReply reply = page().send(std::move(m));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply.answered()) << c.name;
    EXPECT_FALSE(reply.ok()) << c.name;
    EXPECT_TRUE(reply.value().get<std::string>().starts_with("invalid invoke message: ")) << c.name;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
  }
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(page().invoke("echo").ok());
}

// Without this run's key nothing is answered, however malformed the rest: the page that
// sent it learns nothing, and one line says why.
TEST_F(BridgeTest, MessagesWithoutTheKeyAreDroppedWhateverElseIsWrong) {
  using namespace std::string_literals;
  // No body has a top-level string member key equal to this run's key: a key nested in an object
  // or array, cut short, longer, followed by a NUL or placed after malformed JSON does not count,
  // nor does a large body without one, so each is dropped with one line that never shows the key.
  const std::string key = page().invoke_key();
  const std::string tail = R"(,"cmd":"echo","args":{}})";
  struct Case {
    const char* name;
    std::function<std::string()> body;
  };
  const std::vector<Case> cases = {
      {"not json", [] { return "{not json"s; }},
      {"empty", [] { return ""s; }},
      {"array", [] { return "[1,2]"s; }},
      {"array holding the key", [&] { return R"([{"key":")" + key + "\"}]"; }},
      {"key not text", [&] { return R"({"key":7)" + tail; }},
      {"key nested", [&] { return R"({"a":{"key":")" + key + "\"}" + tail; }},
      {"key cut short", [&] { return R"({"key":")" + key; }},
      {"key longer", [&] { return R"({"key":")" + key + "0\"" + tail; }},
      {"key with a nul", [&] { return R"({"key":")" + key + "\0\"" + tail; }},
      {"garbage before the key", [&] { return R"({"cmd" "echo","key":")" + key + "\"" + tail; }},
      {"wrong key, nul after", [] { return R"({"key":"0"})" + "\0"s; }},
      {"too large, no key",
       [] {
         std::string b = R"({"cmd":"echo","args":{"x":")";
         b.append(kMaxMessageBytes, 'a');
         return b + "\"}}";
       }},
  };
  for (auto& c : cases) {
    PageMessage m = page().message("echo", Json::object());
    m.body = c.body();
    page().advance_clock(std::chrono::seconds(1));
    ::testing::internal::CaptureStderr();
    PageReply reply = page().send(std::move(m));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.kind, PageReply::Kind::Dropped) << c.name << ": " << reply.text;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
    EXPECT_EQ(err.find(key), std::string::npos) << c.name;
  }
  EXPECT_EQ(calls, 0);
}

// The key is found wherever it stands among the top-level members, and JSON escapes in it
// are read as JSON reads them.
TEST_F(BridgeTest, KeyIsReadAsJsonWhereverItStands) {
  const std::string key = page().invoke_key();
  std::string escaped;
  for (char c : key)
    escaped += "\\u00" + std::to_string(static_cast<int>(c) / 16) + "0123456789abcdef"[c % 16];
  // Marks each message as sent from the own page, so echo runs without a grant check and calls
  // reaches 3 across the three bodies.
  const std::string sender = R"("url":")" + page().own_origin() + R"(/index.html","main":true)";
  const std::string bodies[] = {
      R"({"cmd":"echo","args":{"a":[1,{"b":"}]\""}]},)" + sender + R"(,"key":")" + key + "\"}",
      " \n{ \"key\" : \"" + key + "\" , \"cmd\":\"echo\",\"args\":{}," + sender + "}\n",
      R"({"key":")" + escaped + R"(","cmd":"echo",)" + sender + R"(,"args":{}})",
  };
  for (const auto& body : bodies) {
    PageMessage m = page().message("echo", Json::object());
    m.body = body;
    PageReply reply = page().send(std::move(m));
    ASSERT_TRUE(reply.answered()) << body;
    EXPECT_TRUE(reply.ok()) << body << ": " << reply.text;
  }
  EXPECT_EQ(calls, 3);
}

// A failing create_window must end the run with a failure result.
TEST(ShellRun, WindowCreationFailureIsAnError) {
  RunningShell shell;
  shell.driver->fail("create_window", "no display");
  shell.start();
  shell.stop();
  EXPECT_TRUE(shell.finished);
  EXPECT_FALSE(shell.run_ok);
}

TEST(ShellRunDeathTest, SetupErrorIsFatalWith101) {
  // The threadsafe style re-runs the test binary in the child up to this statement, the usual
  // choice when the process may already have threads; the setup error must then exit with
  // kStartupFailureExitCode and print its message to stderr.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto backend = std::make_unique<headless::HeadlessBackend>();
        Builder builder(std::move(backend));
        builder.setup([](App&) -> Result<void> { return support::make_error("no tray host"); });
        (void)builder.run(ShellConfig{});
      },
      ::testing::ExitedWithCode(kStartupFailureExitCode), "Failed to setup app: no tray host");
}

}  // namespace
}  // namespace tavro::shell
