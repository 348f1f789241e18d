/*
 * Table tests for the pure path-string functions and for base-directory lookup. The functions
 * tested are normalize, dirname, extname, basename, is_absolute, join and resolve. resolve
 * receives the working folder as an argument, so its answers do not depend on where the test runs.
 * base_directory gets everything it reads from a FolderSources: the environment, file contents,
 * account home, program path and identifier. The BaseDirs fixture builds that FolderSources from
 * two maps, so each test sets up a whole system without touching the real environment or disk.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shell/base_dirs.hpp"
#include "shell/posix_path.hpp"

namespace tavro::shell {
namespace {

namespace pp = posix_path;

struct OneArg {
  const char* in;
  const char* out;
};

TEST(PosixPath, Normalize) {
  // A trailing slash survives normalization ("./", "/a/b/"), and repeated slashes collapse. A
  // leading ".." stays in a relative path but is dropped at the root. For example, "../a/../../b"
  // keeps "..", cancels "a" against the next "..", and keeps the last "..": "../../b". Names made
  // only of three dots, or with dots inside, are ordinary names.
  const OneArg cases[] = {
      {"", "."},
      {".", "."},
      {"./", "./"},
      {"/", "/"},
      {"//", "/"},
      {"///a//b/", "/a/b/"},
      {"a/b/../c", "a/c"},
      {"a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"a/../", "./"},
      {"a/../..", ".."},
      {"../a/../../b", "../../b"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"foo/bar//baz/asdf/quux/..", "foo/bar/baz/asdf"},
      {".bashrc", ".bashrc"},
      {"..a/b..", "..a/b.."},
      {"a/.../b", "a/.../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(pp::normalize(c.in), c.out) << '"' << c.in << '"';
}

TEST(PosixPath, Dirname) {
  // Trailing slashes are ignored before the last part is cut off: "a/b//" gives "a" and "/a/"
  // gives "/". A name with no folder gives ".".
  const OneArg cases[] = {
      {"", "."},        {"/", "/"},
      {"//", "/"},      {"a", "."},
      {"a/", "."},      {"/a", "/"},
      {"/a/", "/"},     {"/a/b", "/a"},
      {"/a/b/", "/a"},  {"a/b//", "a"},
      {"/a//b", "/a"},  {"//a", "/"},
      {".bashrc", "."}, {"./a", "."},
      {"../a", ".."},   {"/foo/bar/baz/asdf/quux", "/foo/bar/baz/asdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(pp::dirname(c.in), c.out) << '"' << c.in << '"';
}

TEST(PosixPath, Extname) {
  // Trailing slashes are dropped first ("/a/b.c/" gives ".c"), and only the last part counts
  // ("a/b.c/d" gives ""). A single leading dot does not start an extension, so ".bashrc" and ".."
  // give "" while "..js" gives ".js" and "index." gives ".".
  const OneArg cases[] = {
      {"", ""},
      {"/", ""},
      {"index.html", ".html"},
      {"index.coffee.md", ".md"},
      {"index.", "."},
      {"index", ""},
      {".index", ""},
      {".bashrc", ""},
      {".index.md", ".md"},
      {"/a/b.c/", ".c"},
      {"a/b.c/d", ""},
      {".", ""},
      {"..", ""},
      {"...", "."},
      {"..js", ".js"},
  };
  for (const auto& c : cases) EXPECT_EQ(pp::extname(c.in), c.out) << '"' << c.in << '"';
}

TEST(PosixPath, Basename) {
  struct Case {
    const char* path;
    const char* ext;
    const char* out;
  };
  // The suffix is matched literally at the end after trailing slashes are removed. So "html"
  // without its dot leaves "quux.", and "a/b.js/" with ".js" gives "b"; a suffix that does not
  // match leaves the name whole.
  const Case cases[] = {
      {"", "", ""},
      {"/", "", ""},
      {"a", "", "a"},
      {"a/b/", "", "b"},
      {"//a//", "", "a"},
      {"/foo/quux.html", "", "quux.html"},
      {"/foo/quux.html", ".html", "quux"},
      {"quux.html", "html", "quux."},
      {"a/b.js/", ".js", "b"},
      {"file.txt", ".md", "file.txt"},
      // The suffix is never the whole name.
      {"/a/.js", ".js", ".js"},
      {".js", ".js", ".js"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pp::basename(c.path, c.ext), c.out) << '"' << c.path << "\" \"" << c.ext << '"';
  }
}

TEST(PosixPath, IsAbsolute) {
  // Only a leading slash decides; the empty string is relative.
  EXPECT_TRUE(pp::is_absolute("/a"));
  EXPECT_TRUE(pp::is_absolute("//"));
  EXPECT_FALSE(pp::is_absolute(""));
  EXPECT_FALSE(pp::is_absolute("a/b"));
  EXPECT_FALSE(pp::is_absolute("./a"));
}

struct ManyArgs {
  std::vector<std::string> in;
  const char* out;
};

TEST(PosixPath, Join) {
  // Parts are joined with "/" and then normalized, and empty parts are skipped. A later absolute
  // part does not restart the path, so "a", "/b" gives "a/b". With no parts, or only empty ones,
  // the answer is ".".
  const ManyArgs cases[] = {
      {{}, "."},
      {{"", ""}, "."},
      {{"/foo", "bar", "baz/asdf", "quux", ".."}, "/foo/bar/baz/asdf"},
      {{"a", "/b"}, "a/b"},
      {{"/", "a"}, "/a"},
      {{"a/", "b/"}, "a/b/"},
      {{"", "/a"}, "/a"},
      {{"a", "", "b"}, "a/b"},
      {{"..", "a"}, "../a"},
      {{"a", "../.."}, ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pp::join(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(PosixPath, ResolveAgainstTheCurrentFolder) {
  // Parts are taken from the right until one is absolute, and the working folder is prefixed if
  // none is. The result is normalized without a trailing slash. For example, "www", "static/png/",
  // "../gif/image.gif" has no absolute part, so it becomes
  // "/home/u/work/www/static/png/../gif/image.gif", which normalizes to
  // ".../www/static/gif/image.gif". Extra ".." at the root stay at "/".
  const ManyArgs cases[] = {
      {{}, "/home/u/work"},
      {{""}, "/home/u/work"},
      {{"a"}, "/home/u/work/a"},
      {{"a/"}, "/home/u/work/a"},
      {{"/foo/bar", "./baz"}, "/foo/bar/baz"},
      {{"/foo/bar", "/tmp/file/"}, "/tmp/file"},
      {{"www", "static/png/", "../gif/image.gif"}, "/home/u/work/www/static/gif/image.gif"},
      {{"/a", "", "b"}, "/a/b"},
      {{"../../../.."}, "/"},
      {{"/"}, "/"},
      {{"/x", "..", ".."}, "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pp::resolve(c.in, "/home/u/work"), c.out) << testing::PrintToString(c.in);
  }
}

TEST(UserDirs, ParsedAsXdgUserDirsReadsThem) {
  // Only KEY="value" lines with a closing quote count, and leading spaces are allowed. The value
  // must start with "$HOME/", be exactly "$HOME" or be absolute. An escaped quote becomes a plain
  // quote. "$HOMEpics", relative, unclosed and unquoted values are dropped, and a later line for
  // the same key replaces an earlier one.
  const char* text =
      "# written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
      "  XDG_DOWNLOAD_DIR=\"$HOME/Down loads\"\n"
      "XDG_MUSIC_DIR=\"/srv/music\"\n"
      "XDG_VIDEOS_DIR=\"relative/videos\"\n"
      "XDG_PICTURES_DIR=\"$HOMEpics\"\n"
      "XDG_TEMPLATES_DIR=\"$HOME/a\\\"b\"\n"
      "XDG_DOCUMENTS_DIR=\"$HOME/unclosed\n"
      "XDG_PUBLICSHARE_DIR=$HOME/unquoted\n"
      "XDG_MUSIC_DIR=\"$HOME/Music\"\n"
      "XDG_DESKTOP_DIR=\"$HOME\"";
  // Keys lose their XDG_ prefix and _DIR suffix. "$HOME" is replaced by the given home; MUSIC and
  // DESKTOP show the last line winning.
  const std::map<std::string, std::string> expected = {
      {"DESKTOP", "/home/u"},
      {"DOWNLOAD", "/home/u/Down loads"},
      {"MUSIC", "/home/u/Music"},
      {"TEMPLATES", "/home/u/a\"b"},
  };
  EXPECT_EQ(parse_user_dirs(text, "/home/u"), expected);
  EXPECT_TRUE(parse_user_dirs("", "/home/u").empty());
}

class BaseDirs : public ::testing::Test {
 protected:
  // Built fresh on each call, with lambdas that look into the fixture's env and files maps through
  // this. A test therefore edits the maps before calling dir or error, and a FolderSources must
  // not outlive the fixture.
  FolderSources sources() {
    FolderSources s;
    s.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // Used when HOME is missing or not absolute; see HomeFallsBackToTheAccount.
    s.account_home = "/home/account";
    s.read_file = [this](const std::string& path) -> std::optional<std::string> {
      auto it = files.find(path);
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
    // The "resource" folder is this program's folder, "/opt/tavro/bin" in DefaultsBelowHome.
    s.program = "/opt/tavro/bin/tavro";
    s.identifier = "org.example.app";
    return s;
  }
  // Records a test failure and returns "" when the lookup fails, so one bad name does not stop the
  // loop.
  std::string dir(const char* name) {
    auto found = base_directory(name, sources());
    EXPECT_TRUE(found.ok()) << name << ": " << (found.ok() ? "" : found.error());
    return found.ok() ? *found : "";
  }
  // The reverse of dir: fails the test on success and returns "" in that case.
  std::string error(const char* name) {
    auto found = base_directory(name, sources());
    EXPECT_FALSE(found.ok()) << name << " gave " << (found.ok() ? *found : "");
    return found.ok() ? "" : found.error();
  }
  // Every test starts with only HOME set and no files.
  std::map<std::string, std::string> env{{"HOME", "/home/u"}};
  std::map<std::string, std::string> files;
};

TEST_F(BaseDirs, DefaultsBelowHome) {
  // With only HOME set, each name falls back to its default below HOME. The app names append the
  // identifier, and appLog adds "logs" under appData. desktop has a default here even with no
  // user-dirs.dirs, unlike download.
  const std::map<std::string, std::string> expected = {
      {"appCache", "/home/u/.cache/org.example.app"},
      {"appConfig", "/home/u/.config/org.example.app"},
      {"appData", "/home/u/.local/share/org.example.app"},
      {"appLocalData", "/home/u/.local/share/org.example.app"},
      {"appLog", "/home/u/.local/share/org.example.app/logs"},
      {"cache", "/home/u/.cache"},
      {"config", "/home/u/.config"},
      {"data", "/home/u/.local/share"},
      {"desktop", "/home/u/Desktop"},
      {"executable", "/home/u/.local/bin"},
      {"font", "/home/u/.local/share/fonts"},
      {"home", "/home/u"},
      {"localData", "/home/u/.local/share"},
      {"resource", "/opt/tavro/bin"},
      {"temp", "/tmp"},
  };
  for (const auto& [name, path] : expected) EXPECT_EQ(dir(name.c_str()), path) << name;
  // Names are case-sensitive, and every listed name answers or explains itself.
  EXPECT_EQ(error("AppData"), "unknown base directory: AppData");
  EXPECT_EQ(error(""), "unknown base directory: ");
}

TEST_F(BaseDirs, AbsoluteXdgVariablesWinRelativeOnesAreIgnored) {
  // Absolute values replace their defaults. The relative XDG_CACHE_HOME and the empty XDG_BIN_HOME
  // fall back to below HOME. font follows XDG_DATA_HOME.
  env["XDG_CONFIG_HOME"] = "/cfg";
  env["XDG_DATA_HOME"] = "/data";
  env["XDG_CACHE_HOME"] = "relative/cache";
  env["XDG_BIN_HOME"] = "";
  env["XDG_RUNTIME_DIR"] = "/run/user/1000";
  env["TMPDIR"] = "/var/tmp/x";
  EXPECT_EQ(dir("appConfig"), "/cfg/org.example.app");
  EXPECT_EQ(dir("appLog"), "/data/org.example.app/logs");
  EXPECT_EQ(dir("font"), "/data/fonts");
  EXPECT_EQ(dir("appCache"), "/home/u/.cache/org.example.app");
  EXPECT_EQ(dir("executable"), "/home/u/.local/bin");
  EXPECT_EQ(dir("runtime"), "/run/user/1000");
  EXPECT_EQ(dir("temp"), "/var/tmp/x");
  // A relative TMPDIR is ignored just like a relative XDG variable, leaving "/tmp".
  env["TMPDIR"] = "tmp";
  EXPECT_EQ(dir("temp"), "/tmp");
}

TEST_F(BaseDirs, HomeFallsBackToTheAccount) {
  // A relative HOME counts as unusable, and so does a missing one, in which case account_home is
  // used.
  env["HOME"] = "not/absolute";
  EXPECT_EQ(dir("home"), "/home/account");
  EXPECT_EQ(dir("config"), "/home/account/.config");
  env.erase("HOME");
  EXPECT_EQ(dir("appData"), "/home/account/.local/share/org.example.app");
}

TEST_F(BaseDirs, UserDirsFromTheConfigFolder) {
  // XDG_CONFIG_HOME decides which user-dirs.dirs is read, so the file under HOME/.config, with its
  // "/wrong" value, must not be used.
  env["XDG_CONFIG_HOME"] = "/cfg";
  files["/cfg/user-dirs.dirs"] =
      "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DOCUMENTS_DIR=\"/srv/docs\"\n"
      "XDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_PICTURES_DIR=\"$HOME/Pictures\"\n"
      "XDG_VIDEOS_DIR=\"$HOME/Videos\"\nXDG_PUBLICSHARE_DIR=\"$HOME/Public\"\n"
      "XDG_TEMPLATES_DIR=\"$HOME/Templates\"\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n";
  files["/home/u/.config/user-dirs.dirs"] = "XDG_DOWNLOAD_DIR=\"/wrong\"\n";
  // Names map onto the file's keys, for example audio to MUSIC, document to DOCUMENTS and public
  // to PUBLICSHARE; "$HOME" becomes HOME from the environment.
  const std::map<std::string, std::string> expected = {
      {"audio", "/home/u/Music"},        {"desktop", "/home/u/Bureau"},
      {"document", "/srv/docs"},         {"download", "/home/u/Downloads"},
      {"picture", "/home/u/Pictures"},   {"public", "/home/u/Public"},
      {"template", "/home/u/Templates"}, {"video", "/home/u/Videos"},
  };
  for (const auto& [name, path] : expected) EXPECT_EQ(dir(name.c_str()), path) << name;
}

TEST_F(BaseDirs, FoldersWithoutAValueAreErrors) {
  // With no user-dirs.dirs at all, each user folder is an error naming the missing key.
  EXPECT_EQ(error("download"),
            "the download folder is not set on this system (no XDG_DOWNLOAD_DIR in "
            "user-dirs.dirs)");
  for (const char* name : {"audio", "document", "picture", "public", "template", "video"}) {
    error(name);
  }
  EXPECT_EQ(error("runtime"), "the runtime folder is not set on this system (XDG_RUNTIME_DIR)");
  // A relative XDG_RUNTIME_DIR is still an error.
  env["XDG_RUNTIME_DIR"] = "run/user/1";
  error("runtime");

  env.erase("HOME");
  FolderSources s = sources();
  // With neither HOME nor an account home, everything below home fails, but temp needs no home.
  s.account_home.clear();
  EXPECT_FALSE(base_directory("home", s).ok());
  EXPECT_FALSE(base_directory("appData", s).ok());
  EXPECT_EQ(base_directory("temp", s).value(), "/tmp");

  s = sources();
  s.program.clear();
  EXPECT_FALSE(base_directory("resource", s).ok());
  // An empty identifier, "..", or one containing a slash fails only the app names; the plain
  // config folder still resolves.
  for (const char* id : {"", "..", "a/b"}) {
    s = sources();
    s.identifier = id;
    auto found = base_directory("appConfig", s);
    EXPECT_FALSE(found.ok()) << id;
    EXPECT_TRUE(base_directory("config", s).ok());
  }
}

TEST_F(BaseDirs, EveryNameAnswersOrExplains) {
  // Every source is filled, so each name has a value.
  env["XDG_RUNTIME_DIR"] = "/run/user/1";
  files["/home/u/.config/user-dirs.dirs"] =
      "XDG_DOWNLOAD_DIR=\"$HOME/D\"\nXDG_DOCUMENTS_DIR=\"$HOME/D\"\nXDG_MUSIC_DIR=\"$HOME/D\"\n"
      "XDG_PICTURES_DIR=\"$HOME/D\"\nXDG_VIDEOS_DIR=\"$HOME/D\"\nXDG_PUBLICSHARE_DIR=\"$HOME/D\"\n"
      "XDG_TEMPLATES_DIR=\"$HOME/D\"\n";
  // The fixed count makes a newly added name fail here until this test covers it.
  ASSERT_EQ(base_directory_names().size(), 23u);
  for (std::string_view name : base_directory_names()) {
    auto found = base_directory(name, sources());
    ASSERT_TRUE(found.ok()) << name;
    // Every answer is an absolute path.
    EXPECT_EQ(found->front(), '/') << name;
  }
}

}  // namespace
}  // namespace tavro::shell
