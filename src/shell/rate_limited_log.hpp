#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tavro::shell {

// One kind of log line that a page can provoke at will: written at most once per
// interval, each line telling how many times it happened since the last one.
class RateLimitedLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sink = std::function<void(const std::string&)>;

  RateLimitedLog(std::string what, std::chrono::steady_clock::duration interval, Sink sink,
                 Clock clock = std::chrono::steady_clock::now);
  // Flushes the count not yet written.
  ~RateLimitedLog();
  RateLimitedLog(const RateLimitedLog&) = delete;
  RateLimitedLog& operator=(const RateLimitedLog&) = delete;

  void note();
  // Writes the count not yet written, if any.
  void flush();

 private:
  void write();

  std::string what_;
  std::chrono::steady_clock::duration interval_;
  Sink sink_;
  Clock clock_;
  std::uint64_t pending_ = 0;
  bool written_ = false;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace tavro::shell
