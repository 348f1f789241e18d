/*
 * Tests validate_write_path and write_file_bytes, which decide whether an absolute path may be
 * written and then write the bytes. The FileExport fixture points HOME at a fresh temporary tree
 * holding Downloads and a sibling outside folder, clears the XDG variables, and restores all three
 * afterwards, so only the folders a test creates can be allowed. The cases cover allowed parents
 * (the download folder from user-dirs.dirs or ~/Downloads, and the app data folder once it exists)
 * and exact refusal texts. They also cover judging the parent canonically while quoting the path
 * as given, whole-file replacement, and refusing links, NUL bytes, FIFOs and sockets at the
 * target. A final case checks that such refusals do not hold up other task commands.
 */
#include "lib/file_export.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "build_settings.hpp"
#include "lib_fixture.hpp"
#include "test_server.hpp"

namespace tavro::app {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using ::testing::StartsWith;

// Copies the characters into the byte vector that write_file_bytes takes.
std::vector<std::uint8_t> bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Reads the whole file in binary mode so NUL and CR bytes survive the comparison.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates and writes the text in binary mode.
void put(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A temporary home folder with Downloads, and the XDG variables cleared; restored afterwards.
class FileExport : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* value = std::getenv(name);
      // Records whether each variable was set at all, so TearDown can tell an empty value from an
      // unset one.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      unsetenv(name);
    }
    std::string pattern = (fs::temp_directory_path() / "tavro-export-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in pattern's own buffer, so pattern then names the created
    // directory.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    home_ = base_ / "home";
    downloads_ = home_ / "Downloads";
    // The app data folder under the default data home; it is not created here, so tests decide
    // whether it exists.
    data_ = home_ / ".local" / "share" / "com.q7lumenharbour.mekron.tavro";
    outside_ = base_ / "outside";
    fs::create_directories(downloads_);
    fs::create_directories(outside_);
    setenv("HOME", home_.c_str(), 1);
  }

  // Puts each variable back or unsets it, then removes the tree; remove errors are ignored so
  // teardown never throws.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  // Runs a real write and maps success to "(written)", so an unexpected success shows up as a
  // failed string comparison.
  std::string error_of(const std::string& path, std::string_view contents = "x") {
    auto result = write_file_bytes(path, bytes(contents));
    return result.ok() ? "(written)" : result.error();
  }

  std::map<std::string, std::optional<std::string>> saved_;
  fs::path base_, home_, downloads_, data_, outside_;
};

TEST_F(FileExport, WritesInDownloadsAndExistingSubfolders) {
  fs::create_directories(downloads_ / "decks");
  for (const fs::path& target : {downloads_ / "deck.json", downloads_ / "decks" / "deck.json"}) {
    // An allowed path comes back unchanged, both directly in Downloads and in an existing
    // subfolder.
    auto checked = validate_write_path(target.string());
    ASSERT_TRUE(checked.ok()) << checked.error();
    EXPECT_EQ(checked.value(), target.string());
    ASSERT_TRUE(write_file_bytes(target.string(), bytes("{\"deck\":[1,2]}")).ok());
    EXPECT_EQ(read(target), "{\"deck\":[1,2]}");
  }
}

TEST_F(FileExport, RefusalsAndTheirTexts) {
  fs::create_directories(home_ / "Downloads2");
  fs::create_directories(home_ / "secret");
  fs::create_directory_symlink(outside_, downloads_ / "escape");
  struct Case {
    std::string path;
    std::string error;
  };
  const std::string d = downloads_.string();
  // The order of checks shows in the texts: non-absolute first (empty and "~" count, since "~" is
  // not expanded), then no parent ("/" and "//"), then a nonexistent parent with the system error
  // text, then not allowed. Downloads2 shares a prefix with Downloads but is refused, as are ".."
  // leading to a sibling and a link inside Downloads pointing outside.
  const Case cases[] = {
      {"deck.json", "Path must be absolute"},
      {"./deck.json", "Path must be absolute"},
      {"", "Path must be absolute"},
      {"~/Downloads/deck.json", "Path must be absolute"},
      {"/", "Path has no parent directory"},
      {"//", "Path has no parent directory"},
      {d + "/missing/deck.json",
       "Target directory does not exist or is inaccessible: No such file or directory"},
      {(home_ / "Downloads2" / "deck.json").string(),
       "Path not allowed: " + (home_ / "Downloads2" / "deck.json").string()},
      {d + "/../secret/deck.json", "Path not allowed: " + d + "/../secret/deck.json"},
      {d + "/escape/deck.json", "Path not allowed: " + d + "/escape/deck.json"},
      {home_.string() + "/deck.json", "Path not allowed: " + home_.string() + "/deck.json"},
      {"/deck.json", "Path not allowed: /deck.json"},
      {d + "2//deck.json", "Path not allowed: " + d + "2//deck.json"},  // quoted as given
  };
  for (const Case& c : cases) {
    auto result = validate_write_path(c.path);
    ASSERT_FALSE(result.ok()) << c.path;
    EXPECT_EQ(result.error(), c.error) << c.path;
    // write_file_bytes must refuse with the same text, so it validates before touching the file
    // system.
    EXPECT_EQ(error_of(c.path), c.error) << c.path;
  }
  // Nothing may have been created in either refused folder.
  EXPECT_TRUE(fs::is_empty(outside_));
  EXPECT_TRUE(fs::is_empty(home_ / "secret"));
}

TEST_F(FileExport, ParentIsJudgedByItsCanonicalForm) {
  // A link from outside into Downloads is admitted; the path text is kept as given.
  fs::create_directory_symlink(downloads_, outside_ / "into");
  std::string via_link = (outside_ / "into" / "a.json").string();
  // Accepted, and the returned text is the link path, not its resolved form.
  ASSERT_EQ(validate_write_path(via_link).value(), via_link);
  ASSERT_TRUE(write_file_bytes(via_link, bytes("A")).ok());
  EXPECT_EQ(read(downloads_ / "a.json"), "A");

  // Dot segments resolve through sub, which therefore has to exist before the write.
  std::string dotted = downloads_.string() + "/./sub/../b.json";
  fs::create_directories(downloads_ / "sub");
  ASSERT_TRUE(write_file_bytes(dotted, bytes("B")).ok());
  EXPECT_EQ(read(downloads_ / "b.json"), "B");

  // A doubled slash before the file name is accepted.
  std::string trailing = downloads_.string() + "//c.json";
  ASSERT_TRUE(write_file_bytes(trailing, bytes("C")).ok());
  EXPECT_EQ(read(downloads_ / "c.json"), "C");
}

TEST_F(FileExport, DataFolderCountsOnlyOnceItExists) {
  std::string in_data = (data_ / "export.json").string();
  // While the data folder itself is absent the parent check fails first; its existing parent share
  // is not an allowed folder.
  EXPECT_EQ(error_of(in_data),
            "Target directory does not exist or is inaccessible: No such file or directory");
  std::string in_share = (home_ / ".local" / "share" / "export.json").string();
  fs::create_directories(home_ / ".local" / "share");
  EXPECT_EQ(error_of(in_share), "Path not allowed: " + in_share);

  fs::create_directories(data_ / "exports");
  // Once created, the data folder and its subfolders are accepted.
  EXPECT_TRUE(write_file_bytes(in_data, bytes("D")).ok());
  EXPECT_TRUE(write_file_bytes((data_ / "exports" / "e.json").string(), bytes("E")).ok());
  EXPECT_EQ(read(data_ / "exports" / "e.json"), "E");
  // The identifier is one whole component: a sibling that merely starts with it is outside.
  fs::create_directories(data_.string() + ".old");
  EXPECT_EQ(error_of(data_.string() + ".old/x"), "Path not allowed: " + data_.string() + ".old/x");
}

TEST_F(FileExport, XdgDataHomeMovesTheDataFolder) {
  fs::path data_home = base_ / "xdg-data";
  fs::create_directories(data_home / "com.q7lumenharbour.mekron.tavro");
  // An absolute XDG_DATA_HOME replaces ~/.local/share as the base of the data folder.
  setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  EXPECT_TRUE(
      write_file_bytes((data_home / "com.q7lumenharbour.mekron.tavro" / "f").string(), bytes("F"))
          .ok());
  // A relative value is not a valid XDG_DATA_HOME and is ignored.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  // With the relative value ignored, the default data folder counts again.
  fs::create_directories(data_);
  EXPECT_TRUE(write_file_bytes((data_ / "g").string(), bytes("G")).ok());
}

TEST_F(FileExport, DownloadsFolderComesFromUserDirs) {
  // The literal is split because a hex escape keeps consuming hex digits, and the next character c
  // is one.
  fs::path localized = home_ /
                       "T\xC3\xA9l\xC3\xA9"
                       "chargements";
  fs::create_directories(localized);
  fs::create_directories(home_ / ".config");
  // $HOME in the entry is expanded; comment lines and other entries are skipped.
  put(home_ / ".config" / "user-dirs.dirs",
      "# written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/T\xC3\xA9l\xC3\xA9"
      "chargements\"\n");
  EXPECT_TRUE(write_file_bytes((localized / "deck.json").string(), bytes("L")).ok());
  // With a download entry present, ~/Downloads is no longer allowed.
  EXPECT_EQ(error_of((downloads_ / "deck.json").string()),
            "Path not allowed: " + (downloads_ / "deck.json").string());

  // An absolute value, in a config folder named by XDG_CONFIG_HOME.
  fs::path config = base_ / "config";
  fs::create_directories(config);
  put(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + outside_.string() + "\"\n");
  // XDG_CONFIG_HOME moves where user-dirs.dirs is read, so the entry from the home config stops
  // counting.
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_TRUE(write_file_bytes((outside_ / "deck.json").string(), bytes("O")).ok());
  EXPECT_FALSE(write_file_bytes((localized / "deck.json").string(), bytes("L")).ok());

  // No entry at all: ~/Downloads.
  put(config / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  // ~/Downloads is allowed again.
  EXPECT_TRUE(write_file_bytes((downloads_ / "deck.json").string(), bytes("D")).ok());
}

TEST_F(FileExport, ReplacesExistingFilesWhole) {
  fs::path target = downloads_ / "deck.json";
  put(target, "a much longer previous content");
  // A shorter write leaves no tail of the older, longer content.
  ASSERT_TRUE(write_file_bytes(target.string(), bytes("short")).ok());
  EXPECT_EQ(read(target), "short");
  ASSERT_TRUE(write_file_bytes(target.string(), bytes("now longer than before")).ok());
  EXPECT_EQ(read(target), "now longer than before");
  // An empty write leaves an existing zero-length file, for a replaced file and for a new one
  // alike.
  ASSERT_TRUE(write_file_bytes(target.string(), {}).ok());
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  fs::path fresh = downloads_ / "empty.json";
  ASSERT_TRUE(write_file_bytes(fresh.string(), {}).ok());
  EXPECT_EQ(fs::file_size(fresh), 0u);
  std::vector<std::uint8_t> binary{0, 255, 10, 13, 0};
  ASSERT_TRUE(write_file_bytes(fresh.string(), binary).ok());
  // NUL, 0xFF, LF and CR are written unchanged.
  EXPECT_EQ(read(fresh), std::string("\0\xFF\n\r\0", 5));
}

TEST_F(FileExport, LinkPlantedAtTheTargetIsNotFollowed) {
  fs::path victim = outside_ / "victim.txt";
  put(victim, "keep me");
  fs::create_symlink(victim, downloads_ / "deck.json");
  std::string target = (downloads_ / "deck.json").string();
  // The refusal comes from the write step, not from validation, since the parent is Downloads; the
  // link's target keeps its text.
  EXPECT_THAT(error_of(target, "overwritten"),
              StartsWith("Failed to write file '" + target + "': "));
  EXPECT_EQ(read(victim), "keep me");

  // A dangling link must not create a file outside either.
  fs::create_symlink(outside_ / "created.txt", downloads_ / "dangling.json");
  EXPECT_THAT(error_of((downloads_ / "dangling.json").string()),
              StartsWith("Failed to write file '"));
  EXPECT_FALSE(fs::exists(outside_ / "created.txt"));
}

TEST_F(FileExport, OpenFailuresNameThePathAndTheCause) {
  fs::create_directories(downloads_ / "folder");
  std::string folder = (downloads_ / "folder").string();
  // Opening a directory fails with the system's error text, and a trailing slash is kept in the
  // quoted path.
  EXPECT_EQ(error_of(folder), "Failed to write file '" + folder + "': Is a directory");
  EXPECT_EQ(error_of(folder + "/"), "Failed to write file '" + folder + "/': Is a directory");
}

TEST_F(FileExport, PathWithANulIsRefusedAndNothingIsWritten) {
  fs::create_directories(downloads_ / "sub");
  const std::string d = downloads_.string();
  // The explicit lengths keep the embedded NUL and the text after it in the string.
  const std::string paths[] = {
      d + std::string("/deck.json\0.exe", 15),
      d + std::string("/sub\0/../../../outside/x.json", 30),
      std::string("\0", 1) + d + "/deck.json",
  };
  for (const std::string& path : paths) {
    auto checked = validate_write_path(path);
    ASSERT_FALSE(checked.ok()) << ::testing::PrintToString(path);
    // A NUL anywhere is reported before every other check; even a leading NUL, which would
    // otherwise fail as not absolute, gets this text.
    EXPECT_EQ(checked.error(), "Path contains a NUL character");
    EXPECT_EQ(error_of(path), "Path contains a NUL character");
  }
  EXPECT_TRUE(fs::is_empty(outside_));
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads_), fs::directory_iterator{}),
            1);  // only "sub"
  EXPECT_TRUE(fs::is_empty(downloads_ / "sub"));
}

// A FIFO that someone reads, and a socket: neither is a file to export into.
TEST_F(FileExport, OnlyARegularFileIsWritten) {
  const fs::path fifo = downloads_ / "deck.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // A reader is held open, nonblocking, so opening the FIFO for writing would not block; the
  // refusal therefore rests on the file type alone.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  const fs::path sock = downloads_ / "deck.sock";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a fixed array, and the path plus its terminator must fit.
  ASSERT_LT(sock.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, sock.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);

  for (const fs::path& target : {fifo, sock}) {
    EXPECT_EQ(error_of(target.string(), "exported"),
              "Failed to write file '" + target.string() + "': not a regular file");
  }
  char got[16];
  // read returns 0 once no writer holds the FIFO and nothing was written; any bytes sent into it
  // would be returned here instead.
  EXPECT_EQ(::read(reader, got, sizeof got), 0) << "bytes went into the FIFO";
  close(reader);
  close(listener);
}

// Sixteen FIFOs without a reader at once, and a network command meanwhile: the writes are
// refused and the network command is answered, neither waits for the other.
TEST_F(FileExport, SpecialFilesDoNotStallOtherTaskCommands) {
  test::TestServer server;
  server.respond(test::Reply::text(200, "still served"));
  testing::AppShell shell;
  shell.start();

  constexpr int kFifos = 24;
  std::vector<fs::path> fifos;
  for (int i = 0; i < kFifos; ++i) {
    fifos.push_back(downloads_ / ("deck" + std::to_string(i) + ".json"));
    ASSERT_EQ(mkfifo(fifos.back().c_str(), 0600), 0) << std::strerror(errno);
  }
  std::vector<shell::headless::Driver::Pending> writes;
  for (const fs::path& fifo : fifos) {
    // Each write targets a FIFO with no reader.
    writes.push_back(shell.page().send_async(shell.page().message(
        "write_file_bytes", {{"path", fifo.string()}, {"contents", Json::array({123, 125})}})));
  }
  const auto fetched = shell.page().send_async(shell.page().message(
      "fetch_public", {{"url", "https://" + std::string(settings::kWebsiteHost) + "/"}}));

  // The fetch is awaited first; if it queued behind blocked writes it would time out unanswered.
  const shell::headless::PageReply fetch_reply = fetched.wait(std::chrono::seconds(10));
  std::vector<shell::headless::PageReply> write_replies;
  for (const auto& w : writes) write_replies.push_back(w.wait(std::chrono::seconds(5)));
  // A writer stuck in open() is let go by a reader-writer end, so that the shell can stop.
  std::vector<int> releases;
  // Opening with O_RDWR on a FIFO does not block and provides a reader.
  for (const fs::path& fifo : fifos) releases.push_back(open(fifo.c_str(), O_RDWR | O_NONBLOCK));
  // Waits again so every write task has ended before the descriptors are closed and the shell
  // stops.
  for (const auto& w : writes) w.wait(std::chrono::seconds(5));
  for (int fd : releases) {
    if (fd >= 0) close(fd);
  }

  ASSERT_TRUE(fetch_reply.answered()) << "the network command waited for the file writes";
  EXPECT_TRUE(fetch_reply.ok());
  EXPECT_EQ(fetch_reply.value(), "still served");
  for (int i = 0; i < kFifos; ++i) {
    // Every write must be answered with the file-type refusal.
    ASSERT_TRUE(write_replies[i].answered()) << fifos[i];
    EXPECT_FALSE(write_replies[i].ok());
    EXPECT_EQ(write_replies[i].value(),
              "Failed to write file '" + fifos[i].string() + "': not a regular file");
  }
}

}  // namespace
}  // namespace tavro::app
