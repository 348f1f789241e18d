#include "lib/file_export.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "shell/base_dirs.hpp"

namespace tavro::app {

using support::make_error;
using support::Result;

namespace {

constexpr std::string_view kIdentifier = "com.q7lumenharbour.mekron.tavro";

std::optional<std::string> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> app_data_folder() {
  std::optional<std::string> data = absolute_env("XDG_DATA_HOME");
  if (!data) {
    std::optional<std::string> home = home_folder();
    if (!home) return std::nullopt;
    data = *home + "/.local/share";
  }
  return *data + "/" + std::string(kIdentifier);
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs, read the way xdg-user-dir reads it: a double-quoted
// value that is "$HOME" followed by a path, or an absolute path; the last assignment counts.
std::optional<std::string> configured_downloads(const std::string& home) {
  std::optional<std::string> config = absolute_env("XDG_CONFIG_HOME");
  std::ifstream in((config ? *config : home + "/.config") + "/user-dirs.dirs");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto dirs = shell::parse_user_dirs(text.str(), home);
  auto found = dirs.find("DOWNLOAD");
  if (found == dirs.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> downloads_folder() {
  std::optional<std::string> home = home_folder();
  if (!home) return std::nullopt;
  if (auto configured = configured_downloads(*home)) return configured;
  return *home + "/Downloads";
}

Result<std::string> canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) return make_error(std::strerror(errno));
  return std::string(resolved);
}

bool within(std::string_view folder, std::string_view root) {
  if (root == "/") return true;
  return folder == root || (folder.starts_with(root) && folder[root.size()] == '/');
}

struct WriteTarget {
  std::string folder;  // canonical
  std::string name;    // last component as given, trailing separators included
};

Result<WriteTarget> check(std::string_view path) {
  // The system calls would stop at the NUL and act on another path than the one checked.
  if (path.find('\0') != std::string_view::npos) return make_error("Path contains a NUL character");
  if (path.empty() || path.front() != '/') return make_error("Path must be absolute");
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return make_error("Path has no parent directory");
  std::size_t slash = trimmed.rfind('/');
  std::string parent(slash == 0 ? std::string_view("/") : trimmed.substr(0, slash));

  Result<std::string> folder = canonical(parent);
  if (!folder) {
    return make_error("Target directory does not exist or is inaccessible: " + folder.error());
  }
  std::optional<std::string> data = app_data_folder();
  if (!data) return make_error("unknown path");
  std::optional<std::string> downloads = downloads_folder();
  if (!downloads) return make_error("unknown path");
  for (const std::string& root : {*data, *downloads}) {
    Result<std::string> real_root = canonical(root);
    if (!real_root) continue;  // e.g. the data folder was never created
    if (within(folder.value(), real_root.value())) {
      return WriteTarget{std::move(folder).value(), std::string(path.substr(slash + 1))};
    }
  }
  return make_error("Path not allowed: " + std::string(path));
}

}  // namespace

Result<std::string> validate_write_path(std::string_view path) {
  Result<WriteTarget> target = check(path);
  if (!target) return make_error(target.error());
  return std::string(path);
}

Result<void> write_file_bytes(std::string_view path, std::span<const std::uint8_t> contents) {
  Result<WriteTarget> target = check(path);
  if (!target) return make_error(target.error());
  auto failed = [&](int error) {
    return make_error("Failed to write file '" + std::string(path) + "': " + std::strerror(error));
  };
  auto not_regular = [&] {
    return make_error("Failed to write file '" + std::string(path) + "': not a regular file");
  };
  // The file is opened relative to the folder that was checked, and a link planted at its name
  // is refused rather than followed out of the allowed folders. Opening does not wait (a FIFO
  // without a reader would hold the call forever) and does not truncate before the target is
  // known to be a regular file.
  int folder = open(target->folder.c_str(), O_DIRECTORY | O_CLOEXEC | O_PATH);
  if (folder < 0) return failed(errno);
  int fd = openat(folder, target->name.c_str(),
                  O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  int open_error = errno;
  struct stat seen {};
  bool special = fd < 0 && open_error == ENXIO &&
                 fstatat(folder, target->name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
                 !S_ISREG(seen.st_mode);
  close(folder);
  if (special) return not_regular();
  if (fd < 0) return failed(open_error);
  if (fstat(fd, &seen) != 0) {
    int error = errno;
    close(fd);
    return failed(error);
  }
  if (!S_ISREG(seen.st_mode)) {
    close(fd);
    return not_regular();
  }
  if (ftruncate(fd, 0) != 0) {
    int error = errno;
    close(fd);
    return failed(error);
  }
  const std::uint8_t* data = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    ssize_t written = write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      close(fd);
      return failed(error);
    }
    data += written;
    left -= std::size_t(written);
  }
  if (close(fd) != 0) return failed(errno);
  return {};
}

}  // namespace tavro::app
