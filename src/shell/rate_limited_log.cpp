#include "shell/rate_limited_log.hpp"

#include <utility>

namespace tavro::shell {

RateLimitedLog::RateLimitedLog(std::string what, std::chrono::steady_clock::duration interval,
                               Sink sink, Clock clock)
    : what_(std::move(what)),
      interval_(interval),
      sink_(std::move(sink)),
      clock_(std::move(clock)) {}

RateLimitedLog::~RateLimitedLog() {
  try {
    flush();
  } catch (...) {
    // A log line that cannot be written at exit is not worth more than the exit.
  }
}

void RateLimitedLog::note() {
  ++pending_;
  auto now = clock_();
  if (written_ && now - last_ < interval_) return;
  last_ = now;
  write();
}

void RateLimitedLog::flush() {
  if (pending_ != 0) write();
}

void RateLimitedLog::write() {
  written_ = true;
  std::string line = what_ + " (" + std::to_string(pending_) +
                     (pending_ == 1 ? " message" : " messages") + " since the last report)";
  pending_ = 0;
  if (sink_) sink_(line);
}

}  // namespace tavro::shell
