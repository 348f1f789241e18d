/*
 * Tests the path commands of a running shell as a page calls them, through the headless driver.
 * SetUp saves HOME and the two XDG variables and points them at a scratch folder. It then grants
 * each path command and starts the shell, in that order. TearDown stops the shell before removing
 * the folder, then restores each variable or unsets it again. Each test is a table of command,
 * JSON arguments and expected answer or error text. The table is looped with the failing command
 * and its arguments printed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shell/services.hpp"
#include "shell_fixture.hpp"

namespace tavro::shell {
namespace {

using testing::FakeGrants;
using testing::RunningShell;

// The core "path" service through the bridge, with the process's own environment
// pointed at a scratch home.
class PathServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved in the order of kVariables, so TearDown can pair saved[i] with kVariables[i]. A
    // variable that was unset is kept as nullopt, so it is unset again rather than set to an empty
    // value.
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      saved.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    // The process id in the folder name keeps test processes that run side by side from sharing
    // one home.
    home = std::filesystem::temp_directory_path() / ("path-home-" + std::to_string(getpid()));
    // The cfg folder must exist before ResolveDirectoryUsesTheEnvironmentAndTheIdentifier writes
    // user-dirs.dirs into it.
    std::filesystem::create_directories(home / "cfg");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    // Deliberately relative: the resolve_directory cases expect it to be ignored, so appData falls
    // back to .local/share below HOME.
    setenv("XDG_DATA_HOME", "relative/data", 1);
    // Only these commands are granted; a command is allowed by its full "plugin:path|" name, which
    // is how the list is stored.
    for (const char* c : {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname",
                          "basename", "is_absolute"}) {
      grants.granted.insert(std::string("plugin:path|") + c);
    }
    ShellConfig config;
    // The identifier is what appConfig, appData and appLog append to their base folders in the
    // resolve_directory cases.
    config.app = {"Product", "2.3.4", "org.example.product", ""};
    config.access = grants.access();
    shell.start(std::move(config));
  }
  void TearDown() override {
    // The shell stops first, so nothing in it still uses the scratch home when that folder is
    // deleted.
    shell.stop();
    std::filesystem::remove_all(home);
    for (std::size_t i = 0; i < std::size(kVariables); ++i) {
      if (saved[i]) {
        setenv(kVariables[i], saved[i]->c_str(), 1);
      } else {
        unsetenv(kVariables[i]);
      }
    }
  }
  headless::PageReply call(const char* command, const Json& args) {
    return shell.driver->invoke(std::string("plugin:path|") + command, args);
  }

  // The single list that both SetUp and TearDown walk, so the saved values line up with their
  // names.
  static constexpr const char* kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
  std::vector<std::optional<std::string>> saved;
  std::filesystem::path home;
  FakeGrants grants;
  RunningShell shell;
};

TEST_F(PathServiceTest, PathTextCommands) {
  // resolve starts relative paths from the process's working folder, so the expected answer for
  // "x", "../y" is built from it.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    const char* command;
    Json args;
    Json answer;
  };
  // For example, join of "a", "", "../b", "c.txt" skips the empty part, giving "a/../b/c.txt",
  // which normalizes to "b/c.txt". An "ext" of null is treated like an absent one.
  const Case cases[] = {
      {"normalize", {{"path", "/a//b/../c/"}}, "/a/c/"},
      {"join", {{"paths", {"a", "", "../b", "c.txt"}}}, "b/c.txt"},
      {"join", {{"paths", Json::array()}}, "."},
      {"resolve", {{"paths", {"x", "../y"}}}, std::string(cwd) + "/y"},
      {"resolve", {{"paths", {"/etc", "hosts/"}}}, "/etc/hosts"},
      {"dirname", {{"path", "/a/b/"}}, "/a"},
      {"extname", {{"path", "deck.v2.json"}}, ".json"},
      {"extname", {{"path", ".bashrc"}}, ""},
      {"basename", {{"path", "/decks/main.json"}}, "main.json"},
      {"basename", {{"path", "/decks/main.json"}, {"ext", ".json"}}, "main"},
      {"basename", {{"path", "/decks/main.json"}, {"ext", nullptr}}, "main.json"},
      {"is_absolute", {{"path", "/x"}}, true},
      {"is_absolute", {{"path", "x"}}, false},
  };
  for (const auto& c : cases) {
    auto reply = call(c.command, c.args);
    // reply.text is printed because it holds the failure text when the call was not ok.
    EXPECT_TRUE(reply.ok()) << c.command << " " << c.args.dump() << " " << reply.text;
    EXPECT_EQ(reply.value(), c.answer) << c.command << " " << c.args.dump();
  }
}

TEST_F(PathServiceTest, ArgumentErrors) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  // Each message names the offending key and the command. A type mismatch also quotes the value it
  // got, for example number `3`.
  const Case cases[] = {
      {"normalize", Json::object(),
       "invalid args `path` for command `normalize`: missing required key path"},
      {"dirname",
       {{"path", 3}},
       "invalid args `path` for command `dirname`: invalid type: number `3`, expected a string"},
      {"basename",
       {{"path", "a"}, {"ext", false}},
       "invalid args `ext` for command `basename`: invalid type: boolean `false`, expected a "
       "string"},
      {"join",
       {{"paths", "a/b"}},
       "invalid args `paths` for command `join`: invalid type: string \"a/b\", expected a "
       "sequence of strings"},
      {"resolve",
       {{"paths", {"a", 1}}},
       "invalid args `paths` for command `resolve`: invalid type: number `1` in the sequence, "
       "expected a string"},
      {"resolve", Json::object(),
       "invalid args `paths` for command `resolve`: missing required key paths"},
      {"resolve_directory",
       {{"path", "x"}},
       "invalid args `directory` for command `resolve_directory`: missing required key "
       "directory"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.command, c.args);
    EXPECT_FALSE(reply.ok()) << c.command;
    EXPECT_EQ(reply.value(), c.error) << c.command;
  }
  // The same bridge call without the helper, on a command that is outside the table.
  EXPECT_EQ(shell.driver->invoke("plugin:path|is_absolute", Json::object()).value(),
            "invalid args `path` for command `is_absolute`: missing required key path");
}

TEST_F(PathServiceTest, ResolveDirectoryUsesTheEnvironmentAndTheIdentifier) {
  const std::string h = home.string();
  // Written into XDG_CONFIG_HOME (home/cfg), so "download" resolves to HOME/Fetched while "video"
  // stays unset.
  std::ofstream(home / "cfg" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  struct Case {
    Json args;
    Json answer;
  };
  // A given "path" is normalized below the base folder: "a/../b" under download gives
  // HOME/Fetched/b, and an empty path gives the folder itself.
  const Case cases[] = {
      {{{"directory", "home"}}, h},
      {{{"directory", "appConfig"}}, h + "/cfg/org.example.product"},
      // A relative XDG_DATA_HOME is ignored.
      {{{"directory", "appData"}, {"path", "decks/main.json"}},
       h + "/.local/share/org.example.product/decks/main.json"},
      {{{"directory", "appLog"}}, h + "/.local/share/org.example.product/logs"},
      {{{"directory", "download"}, {"path", "a/../b"}}, h + "/Fetched/b"},
      {{{"directory", "download"}, {"path", ""}}, h + "/Fetched"},
  };
  for (const auto& c : cases) {
    auto reply = call("resolve_directory", c.args);
    EXPECT_TRUE(reply.ok()) << c.args.dump() << " " << reply.text;
    EXPECT_EQ(reply.value(), c.answer) << c.args.dump();
  }

  // An absolute path is refused outright. "a/../../x" normalizes to "../x", and "..", leave the
  // base and are refused.
  const std::pair<Json, std::string> errors[] = {
      {{{"directory", "nowhere"}}, "unknown base directory: nowhere"},
      {{{"directory", "video"}},
       "the video folder is not set on this system (no XDG_VIDEOS_DIR in user-dirs.dirs)"},
      {{{"directory", "home"}, {"path", "/etc/passwd"}},
       "path must be relative to the base folder: /etc/passwd"},
      {{{"directory", "home"}, {"path", "a/../../x"}}, "path leaves the base folder: a/../../x"},
      {{{"directory", "home"}, {"path", ".."}}, "path leaves the base folder: .."},
  };
  for (const auto& [args, error] : errors) {
    auto reply = call("resolve_directory", args);
    EXPECT_FALSE(reply.ok()) << args.dump();
    EXPECT_EQ(reply.value(), error) << args.dump();
  }
}

TEST_F(PathServiceTest, UnknownCommandIsNotFound) {
  // Granting the command makes the failure come from the command not existing, not from the access
  // check.
  grants.granted.insert("plugin:path|exists");
  auto reply = call("exists", {{"path", "/"}});
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(reply.value(), "Command plugin:path|exists not found");
}

}  // namespace
}  // namespace tavro::shell
