#pragma once

// Redirects file descriptor 1 into an in-memory file for the life of the object,
// so tests can read the lines the runtime writes with write(2).

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavro::runtime::testing {

class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    file_ = ::memfd_create("captured-stdout", 0);
    saved_ = ::dup(STDOUT_FILENO);
    if (file_ < 0 || saved_ < 0 || ::dup2(file_, STDOUT_FILENO) < 0) {
      throw std::runtime_error("cannot capture standard output");
    }
  }
  ~StdoutCapture() {
    restore();
    ::close(file_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Puts the original standard output back; the captured text stays readable.
  void restore() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }

  std::string text() const {
    std::string out;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
      const ssize_t n = ::pread(file_, buffer, sizeof buffer, offset);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    return out;
  }

  // Complete lines only (a line still being written is left out).
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string all = text();
    std::size_t start = 0;
    for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(all.substr(start, end - start));
    }
    return out;
  }

  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (done(lines())) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  bool wait_for_line(const std::string& line,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return wait_for(
        [&](const std::vector<std::string>& all) {
          for (const auto& l : all) {
            if (l == line) return true;
          }
          return false;
        },
        timeout);
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace tavro::runtime::testing
