/*
 * Serves the "fs" commands `read` and `write` on a descriptor the page already holds as an
 * OpenFile resource. handle reads the resource id first and then each command's own arguments. It
 * looks the file up under the calling page and passes the system call to app.spawn in a task that
 * takes the responder.
 */
#include "shell/fs_service.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/service_args.hpp"

namespace tavro::shell {

OpenFile::~OpenFile() { ::close(fd); }

namespace {

std::string not_open(std::uint64_t rid) {
  return "no open file has the resource id " + std::to_string(rid);
}

class FsService final : public Service {
 public:
  std::string_view name() const override { return "fs"; }

  bool handle(App& app, std::string_view command, InvokeRequest& request) override {
    // Returning false leaves any other command to the caller. Every path below returns true, and
    // the failing ones reject first.
    if (command != "read" && command != "write") return false;
    ServiceArgs args(request, command);
    auto rid = args.u64("rid");
    if (!rid) return reject(request, rid.error());
    const std::uint64_t id = *rid;

    if (command == "read") {
      auto len = args.u64("len");
      if (!len) return reject(request, len.error());
      // Checked before the buffer is sized, so one call allocates at most kMaxFsReadBytes (16
      // MiB).
      if (*len > kMaxFsReadBytes) {
        return reject(request,
                      args.invalid("len", std::to_string(*len) + " is more than one read takes (" +
                                              std::to_string(kMaxFsReadBytes) + " bytes)"));
      }
      auto file = app.resources().get<OpenFile>(request.page, id);
      if (!file) return reject(request, not_open(id));
      app.spawn([file, n = std::size_t(*len), responder = std::move(request.responder)]() mutable {
        std::vector<std::uint8_t> buffer(n);
        ssize_t got;
        do {
          // A single read, retried only when a signal interrupts it, so fewer bytes than len may
          // come back: len 100 with 40 bytes left resolves a 40-element array, and end of file
          // resolves an empty one.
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

    auto data = args.optional("data");
    if (!data) return reject(request, data.error());
    std::vector<std::uint8_t> bytes;
    if (!*data) return reject(request, args.invalid("data", "missing required key data"));
    if (!read_byte_array(**data, bytes)) {
      return reject(request, args.wrong_type("data", **data, "a sequence of byte values"));
    }
    auto file = app.resources().get<OpenFile>(request.page, id);
    if (!file) return reject(request, not_open(id));
    app.spawn([file, bytes = std::move(bytes), responder = std::move(request.responder)]() mutable {
      std::size_t done = 0;
      // Loops because write may take only part of the buffer. On success done equals bytes.size(),
      // and that count is what resolves; empty data resolves 0 without any call.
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
  static bool reject(InvokeRequest& request, const std::string& why) {
    request.responder.reject(why);
    return true;
  }
  static bool reject(InvokeRequest& request, const support::Error& why) {
    return reject(request, why.message);
  }
};

}  // namespace

std::unique_ptr<Service> make_fs_service() { return std::make_unique<FsService>(); }

}  // namespace tavro::shell
