/*
 * Answers the page-facing "path" service: base folders looked up by name, and POSIX path
 * operations done on text alone. handle() dispatches on the command, reads its arguments through
 * ServiceArgs and answers through the request's responder. Argument errors are rejected and still
 * count as handled; false is returned only for a command it does not know. resolve_directory hands
 * its work to a spawned task, which takes copies of its inputs and the moved responder, so the
 * answer comes from that task. Every other command answers at once; of these, only resolve reads
 * process state (the current folder).
 */
#include "shell/path_service.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/base_dirs.hpp"
#include "shell/posix_path.hpp"
#include "shell/service_args.hpp"

namespace tavro::shell {

namespace {

namespace pp = posix_path;
using support::make_error;
using support::Result;

// A required array of strings: an absent or null key is an error, and so is any element that is
// not a string, which is named by its description. Errors from optional() are passed on unchanged.
Result<std::vector<std::string>> string_list(const ServiceArgs& args, std::string_view key) {
  auto value = args.optional(key);
  if (!value) return make_error(value.error());
  if (*value == nullptr) return args.invalid(key, "missing required key " + std::string(key));
  const Json& list = **value;
  if (!list.is_array()) return args.wrong_type(key, list, "a sequence of strings");
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const Json& item : list) {
    if (!item.is_string()) {
      return args.invalid(key, "invalid type: " + describe_json_value(item) +
                                   " in the sequence, expected a string");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::string> current_folder() {
  std::vector<char> buffer(4096);
  // getcwd fails with ERANGE when the buffer is too small, so the buffer doubles from 4096 bytes.
  // Once the 2 MiB buffer (the first one above 1 MiB) has failed, it gives up. Any other errno
  // ends the loop at once.
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() > (1u << 20)) {
      return make_error(std::string("cannot read the current folder: ") + std::strerror(errno));
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

// The base folder with `below` under it; `below` may not leave the folder.
Result<std::string> directory(std::string_view name, const std::optional<std::string>& below,
                              const std::string& identifier) {
  // Absolute sub-paths are refused before the normalised check, which handles only relative text.
  if (below && pp::is_absolute(*below)) {
    return make_error("path must be relative to the base folder: " + *below);
  }
  if (below) {
    // normalize collapses inner "..", so "a/../../b" becomes "../b" and is refused, while "a/../b"
    // becomes "b" and passes.
    std::string normal = pp::normalize(*below);
    if (normal == ".." || normal.starts_with("../")) {
      return make_error("path leaves the base folder: " + *below);
    }
  }
  auto base = base_directory(name, system_folder_sources(identifier));
  // A failed lookup, or no sub-path, returns the base result unchanged.
  if (!base || !below) return base;
  std::vector<std::string> parts{*base, *below};
  // join normalises the combined text, so a base of "/base" with "x/./y" gives "/base/x/y".
  return pp::join(parts);
}

class PathService final : public Service {
 public:
  std::string_view name() const override { return "path"; }

  bool handle(App& app, std::string_view command, InvokeRequest& request) override {
    ServiceArgs args(request, command);
    if (command == "resolve_directory") {
      auto name = args.string("directory");
      if (!name) return reject(request, name.error());
      auto below = args.optional_string("path");
      if (!below) return reject(request, below.error());
      // It reads the user's user-dirs.dirs: off the main thread.
      app.spawn([name = *name, below = *below, identifier = app.info().identifier,
                 responder = std::move(request.responder)]() mutable {
        auto found = directory(name, below, identifier);
        if (!found) return responder.reject(found.error());
        responder.resolve(*found);
      });
      // The responder now lives in the task, so request.responder is empty here and the answer is
      // left to the task.
      return true;
    }
    if (command == "resolve" || command == "join") {
      auto parts = string_list(args, "paths");
      if (!parts) return reject(request, parts.error());
      // join needs no current folder, so it never fails past argument checks.
      if (command == "join") {
        request.responder.resolve(pp::join(*parts));
        return true;
      }
      // The current folder is read even when one of the parts is absolute, so a getcwd failure
      // rejects resolve whatever the parts are.
      auto cwd = current_folder();
      if (!cwd) return reject(request, cwd.error());
      request.responder.resolve(pp::resolve(*parts, *cwd));
      return true;
    }
    if (command == "normalize" || command == "dirname" || command == "extname" ||
        command == "basename" || command == "is_absolute") {
      auto path = args.string("path");
      if (!path) return reject(request, path.error());
      if (command == "normalize") {
        request.responder.resolve(pp::normalize(*path));
      } else if (command == "dirname") {
        request.responder.resolve(pp::dirname(*path));
      } else if (command == "extname") {
        request.responder.resolve(pp::extname(*path));
      } else if (command == "is_absolute") {
        request.responder.resolve(pp::is_absolute(*path));
      } else {
        // "ext" is read only for basename; when it is absent, "" is passed and no suffix is taken
        // off.
        auto ext = args.optional_string("ext");
        if (!ext) return reject(request, ext.error());
        request.responder.resolve(pp::basename(*path, ext->value_or("")));
      }
      return true;
    }
    // The request and its responder are left untouched, as Service::handle requires.
    return false;
  }

 private:
  // Returns true so that every call site can end with `return reject(...)` and still mark the
  // command as handled.
  static bool reject(InvokeRequest& request, const std::string& why) {
    request.responder.reject(why);
    return true;
  }
};

}  // namespace

std::unique_ptr<Service> make_path_service() { return std::make_unique<PathService>(); }

}  // namespace tavro::shell
