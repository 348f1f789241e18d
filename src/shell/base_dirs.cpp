/*
 * Resolves named base folders (home, the XDG data, config and cache folders, user-dirs folders,
 * application folders, runtime, temp and resource) into absolute paths. base_directory looks a
 * name up in the kFolders table and hands the row to folder(), which applies the row's Rule using
 * only what a FolderSources holds, so a caller can supply its own environment, file reader and
 * program path. system_folder_sources fills a FolderSources from the running process, and
 * parse_user_dirs reads the user-dirs.dirs text for the UserDir rule. App and Sub rows resolve
 * another row first and append to its path.
 */
#include "shell/base_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tavro::shell {

using support::make_error;
using support::Result;

// Walks the text one line at a time; a last line without a line feed is still read, and start
// passing text.size() ends the loop.
std::map<std::string, std::string> parse_user_dirs(std::string_view text, std::string_view home) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) newline = text.size();
    std::string_view line = text.substr(start, newline - start);
    // start moves past the line feed before any continue below, so a skipped line never stalls the
    // loop.
    start = newline + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Only leading blanks are skipped: blanks before or after '=' make the key fail the "_DIR"
    // check or the value fail the quote check, and the line is ignored.
    if (!line.starts_with("XDG_")) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    // The key must be longer than "XDG_" plus "_DIR" (8 characters); cutting both leaves the name,
    // e.g. XDG_DOWNLOAD_DIR (16 characters) gives substr(4, 8) = DOWNLOAD.
    if (key.size() <= 8 || !key.ends_with("_DIR")) continue;
    key = key.substr(4, key.size() - 8);
    std::string_view rest = line.substr(eq + 1);
    if (!rest.starts_with('"')) continue;
    rest.remove_prefix(1);
    std::string value;
    bool closed = false;
    // A backslash takes the next character as it is, so \" keeps a quote in the value; a lone
    // backslash at the very end is kept; the first unescaped quote ends the value and the rest of
    // the line is ignored.
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size()) {
        value += rest[++i];
      } else if (rest[i] == '"') {
        closed = true;
        break;
      } else {
        value += rest[i];
      }
    }
    // A value whose quote never closes drops the whole line.
    if (!closed) continue;
    // "$HOME" counts only as a whole first part: with home "/home/u", "$HOME/Music" gives
    // "/home/u/Music" and "$HOME" alone gives "/home/u", while "$HOMEx" fails here and, not
    // starting with '/', is dropped.
    if (value.starts_with("$HOME") && (value.size() == 5 || value[5] == '/')) {
      // operator[] overwrites, so a name assigned twice keeps its last value.
      out[std::string(key)] = std::string(home) + value.substr(5);
    } else if (value.starts_with('/')) {
      // Absolute values are kept as written; relative values produce no entry.
      out[std::string(key)] = value;
    }
  }
  return out;
}

FolderSources system_folder_sources(std::string identifier) {
  FolderSources s;
  s.env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
  // getpwuid_r writes the entry's strings into buffer; on failure, with no entry, or with a home
  // that is not absolute, account_home stays empty and home() then depends on HOME alone.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    s.account_home = found->pw_dir;
  }
  s.read_file = [](const std::string& path) -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
  };
  // readlink returns a byte count without a terminating NUL; a result that fills the whole buffer
  // may be cut short, so program is set only below 4096 bytes and otherwise stays empty, making
  // the resource folder an error.
  std::vector<char> exe(4096);
  ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
  if (n > 0 && static_cast<std::size_t>(n) < exe.size()) s.program.assign(exe.data(), n);
  s.identifier = std::move(identifier);
  return s;
}

namespace {

// Each rule is one way folder() derives a path; what a row's a and b mean depends on it.
enum class Rule { Home, XdgHome, UserDir, App, Sub, Runtime, Temp, Resource };

struct Folder {
  std::string_view name;
  Rule rule;
  // XdgHome: the variable and the default below home. UserDir: the user-dirs name.
  // App and Sub: the base folder's name and the part below it.
  std::string_view a;
  std::string_view b;
};

// Rows are in alphabetical order of name, which base_directory_names returns unchanged. An App or
// Sub row's a must name another row ("cache", "config", "data"), because folder() dereferences
// find_folder's result.
constexpr Folder kFolders[] = {
    {"appCache", Rule::App, "cache", ""},
    {"appConfig", Rule::App, "config", ""},
    {"appData", Rule::App, "data", ""},
    {"appLocalData", Rule::App, "data", ""},
    {"appLog", Rule::App, "data", "logs"},
    {"audio", Rule::UserDir, "MUSIC", ""},
    {"cache", Rule::XdgHome, "XDG_CACHE_HOME", ".cache"},
    {"config", Rule::XdgHome, "XDG_CONFIG_HOME", ".config"},
    {"data", Rule::XdgHome, "XDG_DATA_HOME", ".local/share"},
    {"desktop", Rule::UserDir, "DESKTOP", "Desktop"},
    {"document", Rule::UserDir, "DOCUMENTS", ""},
    {"download", Rule::UserDir, "DOWNLOAD", ""},
    {"executable", Rule::XdgHome, "XDG_BIN_HOME", ".local/bin"},
    {"font", Rule::Sub, "data", "fonts"},
    {"home", Rule::Home, "", ""},
    {"localData", Rule::XdgHome, "XDG_DATA_HOME", ".local/share"},
    {"picture", Rule::UserDir, "PICTURES", ""},
    {"public", Rule::UserDir, "PUBLICSHARE", ""},
    {"resource", Rule::Resource, "", ""},
    {"runtime", Rule::Runtime, "", ""},
    {"temp", Rule::Temp, "", ""},
    {"template", Rule::UserDir, "TEMPLATES", ""},
    {"video", Rule::UserDir, "VIDEOS", ""},
};

// Exact, case-sensitive linear search; nullptr when no row matches.
const Folder* find_folder(std::string_view name) {
  for (const Folder& f : kFolders) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// An absent env callback, an unset variable, an empty value and a relative value all count as
// absent, so XDG_CONFIG_HOME=config falls back to the default.
std::optional<std::string> absolute_env(const FolderSources& s, const char* name) {
  std::optional<std::string> value = s.env ? s.env(name) : std::nullopt;
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

// HOME wins when absolute; otherwise the account's home from the password database, and an error
// only when both are missing.
Result<std::string> home(const FolderSources& s) {
  if (auto value = absolute_env(s, "HOME")) return *value;
  if (!s.account_home.empty()) return s.account_home;
  return make_error("the home folder is not known on this system");
}

Result<std::string> folder(const Folder& f, const FolderSources& s) {
  switch (f.rule) {
    case Rule::Home:
      return home(s);
    case Rule::XdgHome: {
      // E.g. "cache" with XDG_CACHE_HOME unset and HOME=/home/u gives "/home/u/.cache".
      if (auto value = absolute_env(s, std::string(f.a).c_str())) return *value;
      auto h = home(s);
      if (!h) return h;
      return *h + "/" + std::string(f.b);
    }
    case Rule::UserDir: {
      auto h = home(s);
      if (!h) return h;
      // user-dirs.dirs is looked for under the config folder; an unreadable file or a missing
      // entry falls through to the default or the error below.
      std::string config = absolute_env(s, "XDG_CONFIG_HOME").value_or(*h + "/.config");
      std::optional<std::string> text =
          s.read_file ? s.read_file(config + "/user-dirs.dirs") : std::nullopt;
      if (text) {
        auto dirs = parse_user_dirs(*text, *h);
        if (auto it = dirs.find(std::string(f.a)); it != dirs.end()) return it->second;
      }
      // Only the desktop has a folder without an entry, as xdg-user-dirs defines.
      if (!f.b.empty()) return *h + "/" + std::string(f.b);
      return make_error("the " + std::string(f.name) +
                        " folder is not set on this system (no XDG_" + std::string(f.a) +
                        "_DIR in user-dirs.dirs)");
    }
    case Rule::App: {
      const std::string& id = s.identifier;
      // The identifier becomes one path part, so an empty one, ".", "..", or one holding a slash
      // or NUL is refused.
      if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
          id.find('\0') != std::string::npos) {
        return make_error("the application has no identifier that names a folder");
      }
      // E.g. "appLog" with identifier "demo" and XDG_DATA_HOME=/d gives "/d/demo/logs".
      auto base = folder(*find_folder(f.a), s);
      if (!base) return base;
      std::string out = *base + "/" + id;
      if (!f.b.empty()) out += "/" + std::string(f.b);
      return out;
    }
    case Rule::Sub: {
      auto base = folder(*find_folder(f.a), s);
      if (!base) return base;
      return *base + "/" + std::string(f.b);
    }
    case Rule::Runtime:
      if (auto value = absolute_env(s, "XDG_RUNTIME_DIR")) return *value;
      return make_error("the runtime folder is not set on this system (XDG_RUNTIME_DIR)");
    case Rule::Temp:
      // Temp never fails: a missing or relative TMPDIR gives "/tmp".
      return absolute_env(s, "TMPDIR").value_or("/tmp");
    case Rule::Resource: {
      // The folder holding the program: "/usr/bin/app" gives "/usr/bin", and "/app" gives "/"
      // because its only slash is at 0.
      std::size_t slash = s.program.rfind('/');
      if (s.program.empty() || s.program.front() != '/' || slash == std::string::npos) {
        return make_error("the resource folder is not known: the program's file is not known");
      }
      return slash == 0 ? std::string("/") : s.program.substr(0, slash);
    }
  }
  return make_error("unknown base directory: " + std::string(f.name));
}

}  // namespace

const std::vector<std::string_view>& base_directory_names() {
  // Built on the first call; the views point at the literals in kFolders, so they stay valid for
  // the program's life.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Folder& f : kFolders) out.push_back(f.name);
    return out;
  }();
  return names;
}

Result<std::string> base_directory(std::string_view name, const FolderSources& sources) {
  const Folder* f = find_folder(name);
  // The error carries the name as asked, so a misspelt name shows in the message.
  if (!f) return make_error("unknown base directory: " + std::string(name));
  return folder(*f, sources);
}

}  // namespace tavro::shell
