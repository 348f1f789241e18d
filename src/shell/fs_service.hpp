#pragma once

#include <memory>

#include "shell/resources.hpp"
#include "shell/service.hpp"

namespace tavro::shell {

// A file the page holds open, by descriptor; closed with the resource.
struct OpenFile final : Resource {
  explicit OpenFile(int fd) : fd(fd) {}
  ~OpenFile() override;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  const int fd;
};

// The largest `len` one `read` takes.
inline constexpr std::uint64_t kMaxFsReadBytes = 16 * 1024 * 1024;

// The "fs" service: `read` and `write` on an open file named by its resource
// id. No granted command opens a file or takes a path, so the service's path
// scope decides no call here.
std::unique_ptr<Service> make_fs_service();

}  // namespace tavro::shell
