#include "shell/fs_service.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace tavro::shell {

OpenFile::~OpenFile() { ::close(fd); }

namespace {

Json bad_arg(std::string_view key, std::string_view command) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`";
}

std::string not_open(std::uint64_t rid) {
  return "no open file has the resource id " + std::to_string(rid);
}

class FsService final : public Service {
 public:
  std::string_view name() const override { return "fs"; }

  bool handle(App& app, std::string_view command, InvokeRequest& request) override {
    if (command != "read" && command != "write") return false;
    const Json* args = request.object();
    auto member = [&](const char* key) -> const Json* {
      if (!args || !args->is_object()) return nullptr;
      auto it = args->find(key);
      return it == args->end() ? nullptr : &*it;
    };
    const Json* rid = member("rid");
    if (!rid || !rid->is_number_unsigned()) return reject(request, bad_arg("rid", command));
    const std::uint64_t id = rid->get<std::uint64_t>();

    if (command == "read") {
      const Json* len = member("len");
      if (!len || !len->is_number_unsigned()) return reject(request, bad_arg("len", command));
      if (len->get<std::uint64_t>() > kMaxFsReadBytes) {
        return reject(request, "`len` is larger than the most one read takes (" +
                                   std::to_string(kMaxFsReadBytes) + " bytes)");
      }
      auto file = app.resources().get<OpenFile>(request.page, id);
      if (!file) return reject(request, not_open(id));
      app.spawn([file, n = std::size_t(len->get<std::uint64_t>()),
                 responder = std::move(request.responder)]() mutable {
        std::vector<std::uint8_t> buffer(n);
        ssize_t got;
        do {
          got = ::read(file->fd, buffer.data(), n);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
          responder.reject(std::string("cannot read the file: ") + std::strerror(errno));
          return;
        }
        buffer.resize(std::size_t(got));
        responder.resolve(Json(buffer));
      });
      return true;
    }

    const Json* data = member("data");
    std::vector<std::uint8_t> bytes;
    bool ok = data && data->is_array();
    if (ok) {
      bytes.reserve(data->size());
      for (const auto& b : *data) {
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
          ok = false;
          break;
        }
        bytes.push_back(std::uint8_t(b.get<std::uint64_t>()));
      }
    }
    if (!ok) return reject(request, bad_arg("data", command));
    auto file = app.resources().get<OpenFile>(request.page, id);
    if (!file) return reject(request, not_open(id));
    app.spawn([file, bytes = std::move(bytes), responder = std::move(request.responder)]() mutable {
      std::size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::write(file->fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          responder.reject(std::string("cannot write the file: ") + std::strerror(errno));
          return;
        }
        done += std::size_t(n);
      }
      responder.resolve(done);
    });
    return true;
  }

 private:
  static bool reject(InvokeRequest& request, Json why) {
    request.responder.reject(why);
    return true;
  }
};

}  // namespace

std::unique_ptr<Service> make_fs_service() { return std::make_unique<FsService>(); }

}  // namespace tavro::shell
