#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace tavro::shell {

// The user's folders as xdg-user-dirs records them in user-dirs.dirs: lines
// `XDG_<NAME>_DIR="<value>"`, the value "$HOME" followed by a path or an absolute path;
// other lines and values are ignored, the last assignment of a name counts. Keys are
// the <NAME> parts ("DOWNLOAD"); values are absolute paths.
std::map<std::string, std::string> parse_user_dirs(std::string_view text, std::string_view home);

// What the base folders are derived from; system_folder_sources() reads this process's.
struct FolderSources {
  // An environment variable's value, or nullopt when unset.
  std::function<std::optional<std::string>(const char* name)> env;
  // The home folder of the user's account, used when HOME is not an absolute path.
  std::string account_home;
  // A file's text, or nullopt when it cannot be read.
  std::function<std::optional<std::string>(const std::string& path)> read_file;
  // The running program's file.
  std::string program;
  // The application's identifier: the application folders' last part.
  std::string identifier;
};

FolderSources system_folder_sources(std::string identifier);

// The names resolve_directory() takes, in alphabetical order.
const std::vector<std::string_view>& base_directory_names();

// A base folder by name ("appData", "home", "download", ...) by the XDG base-directory
// rules (XDG_*_HOME, taken only when absolute) and user-dirs. Errors: an unknown name,
// or a folder that has no value here.
support::Result<std::string> base_directory(std::string_view name, const FolderSources& sources);

}  // namespace tavro::shell
