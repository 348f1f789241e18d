#include "runtime/native_runtime/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace tavro::runtime {

namespace {

std::mutex& log_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void log_line(std::string_view text) {
  std::string line;
  line.reserve(kLogPrefix.size() + text.size() + 1);
  line.append(kLogPrefix).append(text).push_back('\n');

  std::lock_guard<std::mutex> lock(log_mutex());
  const char* data = line.data();
  std::size_t left = line.size();
  // One write carries the whole line; the loop only continues a partial write
  // of a long line to a pipe or a terminal. Errors (EPIPE, EBADF, ENOSPC, EIO,
  // EAGAIN) drop the rest of the line.
  while (left > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace tavro::runtime
