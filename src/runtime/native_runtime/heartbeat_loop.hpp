#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "runtime/native_runtime/native_runtime.hpp"
#include "support/result.hpp"

namespace tavro::runtime {

inline constexpr std::uint64_t kUptimeStepSeconds = 60;
inline constexpr std::chrono::seconds kRunningSleep{60};
inline constexpr std::chrono::seconds kPausedSleep{1};

// Name of the asynchronous runtime in the start line.
inline constexpr std::string_view kAsyncRuntimeName = "asio";

// One heartbeat: (token, session id, fingerprint) -> progress or error text.
using HeartbeatSender = std::function<asio::awaitable<support::Result<double>>(
    std::string token, std::string session_id, std::string fingerprint)>;

// What the loop runs with. The program always uses the defaults; tests shorten
// the sleeps and may replace the exchange.
struct LoopOptions {
  std::chrono::steady_clock::duration running_sleep = kRunningSleep;
  std::chrono::steady_clock::duration paused_sleep = kPausedSleep;
  HeartbeatSender send;  // empty: send_heartbeat
};

// The runtime thread's body: its own multi-threaded Asio runtime (a worker pool
// that serves timers and network I/O), the loop run on this thread until it
// completes, then the pool shut down.
void runtime_thread_main(NativeRuntime runtime, LoopOptions options = {});

// Sets running, logs the start line, then runs cycles until it reads
// shutting_down. Timers are created on io_executor.
asio::awaitable<void> heartbeat_loop(NativeRuntime runtime, asio::any_io_executor io_executor,
                                     LoopOptions options = {});

// A progress value with exactly two digits after the decimal point.
std::string format_progress(double progress);

}  // namespace tavro::runtime
