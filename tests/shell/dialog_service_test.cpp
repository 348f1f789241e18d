/*
 * Drives the dialog service through a headless page. Each command is sent without waiting, the
 * fake desktop records the dialog it would show, and the test answers that dialog through the
 * driver before it waits on the pending reply. The fixture grants the message, save, open and app
 * name commands and names the app "Product", which becomes the default message title. Tests check
 * the label answered for each button set and choice, the fields a dialog request carries, that
 * other calls are still answered while dialogs are open, the save path or null, the exact error
 * text for bad arguments, and the error when the desktop cannot show dialogs.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/dialog_service.hpp"
#include "shell/services.hpp"
#include "shell_fixture.hpp"

namespace tavro::shell {
namespace {

using headless::DialogRequest;
using headless::PageReply;
using testing::FakeGrants;
using testing::RunningShell;

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "plugin:dialog|open" is granted as well, so the "not available in this build" reply checked
    // later comes from the build and not from missing access.
    grants.granted = {"plugin:dialog|message", "plugin:dialog|save", "plugin:dialog|open",
                      "plugin:app|name"};
    // The service is added to the builder before start, which then takes the config.
    shell.builder->service(make_dialog_service());
    ShellConfig config;
    config.app = {"Product", "2.3.4", "org.example.product", ""};
    config.access = grants.access();
    shell.start(std::move(config));
  }
  headless::Driver& page() { return *shell.driver; }

  // Sends the call and waits for the dialog it opens.
  std::pair<headless::Driver::Pending, DialogRequest> open(const char* command, const Json& args) {
    // The call is sent without waiting because its reply only comes once the dialog is answered;
    // if no dialog opens, the expectation fails and an empty DialogRequest is returned so the
    // caller still gets a pair.
    auto pending = page().send_async(page().message(command, args));
    auto dialog = page().wait_dialog();
    EXPECT_TRUE(dialog.has_value()) << command << " " << args.dump();
    return {pending, dialog.value_or(DialogRequest{})};
  }

  FakeGrants grants;
  RunningShell shell;
};

TEST_F(DialogTest, MessageAnswersTheLabelOfTheChosenButton) {
  struct Case {
    Json buttons;
    MessageChoice choice;
    const char* answer;
  };
  const Json custom = {{"ok", "Save"}, {"cancel", "Discard"}};
  // A closed dialog answers like cancel. With a cancel button it gives the cancel label, and with
  // one button (none given, "Ok", or an object with only ok) it gives the ok label, e.g. {"ok":
  // "Got it"} closed answers "Got it".
  const Case cases[] = {
      {nullptr, MessageChoice::Ok, "OK"},
      {"Ok", MessageChoice::Closed, "OK"},  // a single button is also the cancel answer
      {"OkCancel", MessageChoice::Ok, "OK"},
      {"OkCancel", MessageChoice::Cancel, "Cancel"},
      {"OkCancel", MessageChoice::Closed, "Cancel"},
      {"YesNo", MessageChoice::Ok, "Yes"},
      {"YesNo", MessageChoice::Cancel, "No"},
      {"YesNo", MessageChoice::Closed, "No"},
      {custom, MessageChoice::Ok, "Save"},
      {custom, MessageChoice::Closed, "Discard"},
      {{{"ok", "Got it"}}, MessageChoice::Closed, "Got it"},
  };
  for (const Case& c : cases) {
    Json args = {{"message", "Delete the deck?"}};
    // A null buttons field leaves the key out of the arguments entirely, which tests the default.
    if (!c.buttons.is_null()) args["buttons"] = c.buttons;
    auto [pending, dialog] = open("plugin:dialog|message", args);
    ASSERT_EQ(dialog.kind, DialogRequest::Kind::Message);
    ASSERT_TRUE(page().answer_message(dialog.id, c.choice));
    PageReply reply = pending.wait();
    EXPECT_TRUE(reply.ok());
    EXPECT_EQ(reply.value(), c.answer) << args.dump();
  }
}

TEST_F(DialogTest, MessageShowsWhatThePageAskedOnItsWindow) {
  auto [pending, dialog] =
      open("plugin:dialog|message",
           {{"message", "Saved."}, {"title", "Export"}, {"kind", "warning"}, {"buttons", "YesNo"}});
  // The page runs in the "main" window, so the request carries that window label.
  EXPECT_EQ(dialog.message.window_label, "main");
  EXPECT_EQ(dialog.message.title, "Export");
  EXPECT_EQ(dialog.message.message, "Saved.");
  EXPECT_EQ(dialog.message.kind, MessageKind::Warning);
  EXPECT_EQ(dialog.message.ok_label, "Yes");
  // "YesNo" turns into ok label "Yes" and cancel label "No"; with no cancel button, cancel_label
  // stays empty, as checked below.
  EXPECT_EQ(dialog.message.cancel_label, std::optional<std::string>("No"));
  page().answer_message(dialog.id, MessageChoice::Ok);
  pending.wait();

  // Defaults: the application's name, an information box with one OK button.
  auto [second, plain] = open("plugin:dialog|message", {{"message", "Hi"}, {"kind", "error"}});
  EXPECT_EQ(plain.message.title, "Product");
  EXPECT_EQ(plain.message.kind, MessageKind::Error);
  EXPECT_EQ(plain.message.ok_label, "OK");
  EXPECT_FALSE(plain.message.cancel_label.has_value());
  page().answer_message(plain.id, MessageChoice::Ok);
  EXPECT_EQ(second.wait().value(), "OK");
}

TEST_F(DialogTest, OtherCommandsAreAnsweredWhileADialogIsOpen) {
  auto [message, first] = open("plugin:dialog|message", {{"message", "one"}});
  // Sent while the message dialog is still open, so two requests are now pending at once.
  auto save = page().send_async(page().message("plugin:dialog|save", Json::object()));
  // The loop is free: another call is answered at once.
  EXPECT_EQ(page().invoke("plugin:app|name").value(), "Product");
  ASSERT_EQ(page().open_dialogs().size(), 2u);
  // Index 1 is the save dialog because it was opened after the message dialog.
  const std::uint64_t save_id = page().open_dialogs()[1].id;
  EXPECT_FALSE(message.done());

  // Answered in the other order, each call gets its own answer.
  ASSERT_TRUE(page().answer_save(save_id, std::string("/tmp/x.json")));
  EXPECT_EQ(save.wait().value(), "/tmp/x.json");
  EXPECT_FALSE(message.done());
  ASSERT_TRUE(page().answer_message(first.id, MessageChoice::Ok));
  EXPECT_EQ(message.wait().value(), "OK");
  // An id that was already answered is no longer open, so answering it again returns false.
  EXPECT_FALSE(page().answer_message(first.id, MessageChoice::Ok));
}

TEST_F(DialogTest, SaveAnswersThePathOrNull) {
  const Json args = {{"title", "Export deck"},
                     {"defaultPath", "deck.json"},
                     {"filters",
                      {{{"name", "Deck"}, {"extensions", {"json"}}},
                       {{"name", "All files"}, {"extensions", {"*"}}}}}};
  auto [chosen, dialog] = open("plugin:dialog|save", args);
  ASSERT_EQ(dialog.kind, DialogRequest::Kind::Save);
  EXPECT_EQ(dialog.save.window_label, "main");
  EXPECT_EQ(dialog.save.title, "Export deck");
  EXPECT_EQ(dialog.save.default_path, "deck.json");
  ASSERT_EQ(dialog.save.filters.size(), 2u);
  EXPECT_EQ(dialog.save.filters[0].name, "Deck");
  EXPECT_EQ(dialog.save.filters[0].extensions, std::vector<std::string>{"json"});
  EXPECT_EQ(dialog.save.filters[1].extensions, std::vector<std::string>{"*"});
  ASSERT_TRUE(page().answer_save(dialog.id, std::string("/home/ana/Downloads/deck.json")));
  EXPECT_EQ(chosen.wait().value(), "/home/ana/Downloads/deck.json");

  auto [cancelled, second] = open("plugin:dialog|save", Json::object());
  // With no arguments, the title falls back to "Save" and the path and filters stay empty.
  EXPECT_EQ(second.save.title, "Save");
  EXPECT_TRUE(second.save.default_path.empty());
  EXPECT_TRUE(second.save.filters.empty());
  // nullopt stands for a cancelled picker; the reply still succeeds and its value is JSON null.
  ASSERT_TRUE(page().answer_save(second.id, std::nullopt));
  PageReply reply = cancelled.wait();
  EXPECT_TRUE(reply.ok());
  EXPECT_TRUE(reply.value().is_null());
}

TEST_F(DialogTest, BadArgumentsOpenNoDialog) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  // Each error names the argument and the command without the "plugin:dialog|" prefix, and the
  // whole text is compared. Filters are counted from 0, so the second filter missing its name
  // gives "filter 1".
  const Case cases[] = {
      {"plugin:dialog|message", Json::object(),
       "invalid args `message` for command `message`: missing required key message"},
      {"plugin:dialog|message",
       {{"message", 3}},
       "invalid args `message` for command `message`: invalid type: number `3`, expected a "
       "string"},
      {"plugin:dialog|message",
       {{"message", "m"}, {"title", false}},
       "invalid args `title` for command `message`: invalid type: boolean `false`, expected a "
       "string"},
      {"plugin:dialog|message",
       {{"message", "m"}, {"kind", "fatal"}},
       "invalid args `kind` for command `message`: unknown variant \"fatal\", expected one of "
       "\"info\", \"warning\", \"error\""},
      {"plugin:dialog|message",
       {{"message", "m"}, {"buttons", "Maybe"}},
       "invalid args `buttons` for command `message`: unknown variant \"Maybe\", expected \"Ok\", "
       "\"OkCancel\", \"YesNo\" or {\"ok\": label, \"cancel\": label}"},
      {"plugin:dialog|message",
       {{"message", "m"}, {"buttons", 2}},
       "invalid args `buttons` for command `message`: invalid type: number `2`, expected \"Ok\", "
       "\"OkCancel\", \"YesNo\" or {\"ok\": label, \"cancel\": label}"},
      {"plugin:dialog|message",
       {{"message", "m"}, {"buttons", {{"cancel", "No"}}}},
       "invalid args `buttons` for command `message`: missing required key ok"},
      {"plugin:dialog|message",
       {{"message", "m"}, {"buttons", {{"ok", ""}}}},
       "invalid args `buttons` for command `message`: the label `ok` must be a text that is not "
       "empty"},
      {"plugin:dialog|save",
       {{"defaultPath", 1}},
       "invalid args `defaultPath` for command `save`: invalid type: number `1`, expected a "
       "string"},
      {"plugin:dialog|save",
       {{"filters", "json"}},
       "invalid args `filters` for command `save`: invalid type: string \"json\", expected a "
       "sequence of {\"name\", \"extensions\"}"},
      {"plugin:dialog|save",
       {{"filters", {{{"name", "Deck"}}}}},
       "invalid args `filters` for command `save`: filter 0: `extensions` must be a sequence of "
       "texts"},
      {"plugin:dialog|save",
       {{"filters", {{{"name", "A"}, {"extensions", {"a"}}}, {{"extensions", {"b"}}}}}},
       "invalid args `filters` for command `save`: filter 1: `name` must be a text"},
      {"plugin:dialog|save",
       {{"filters", {{{"name", "Deck"}, {"extensions", {"json", 5}}}}}},
       "invalid args `filters` for command `save`: filter 0: every extension must be a text that "
       "is not empty"},
      {"plugin:dialog|save",
       {{"filters", {{{"name", "Deck"}, {"extensions", {""}}}}}},
       "invalid args `filters` for command `save`: filter 0: every extension must be a text that "
       "is not empty"},
  };
  for (const Case& c : cases) {
    PageReply reply = page().invoke(c.command, c.args);
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.value(), c.error) << c.args.dump();
  }
  // None of the bad calls got as far as opening a dialog.
  EXPECT_TRUE(page().open_dialogs().empty());
  EXPECT_EQ(page().invoke("plugin:dialog|open", Json::object()).value(),
            "Command plugin:dialog|open is not available in this build");
}

TEST_F(DialogTest, ADesktopThatCannotShowDialogsGivesAnError) {
  // fail makes the named desktop call fail with the given reason, and the service reports it as
  // "Dialogs are not available: " followed by that reason.
  page().fail("show_message_dialog", "no display");
  page().fail("show_save_dialog", "no display");
  EXPECT_EQ(page().invoke("plugin:dialog|message", {{"message", "m"}}).value(),
            "Dialogs are not available: no display");
  EXPECT_EQ(page().invoke("plugin:dialog|save", Json::object()).value(),
            "Dialogs are not available: no display");
}

}  // namespace
}  // namespace tavro::shell
