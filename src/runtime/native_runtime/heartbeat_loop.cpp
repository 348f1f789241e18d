/*
 * Runs the runtime's periodic heartbeat. runtime_thread_main builds a worker pool and a one-thread
 * io_context, spawns heartbeat_loop on that context and blocks until it ends. Each cycle reads the
 * shared status: shutting_down ends the loop, and paused sleeps the short interval. Otherwise,
 * uptime grows by one step, and when a token and a session id are both stored, one heartbeat is
 * sent and its progress or error is logged. After the pool is stopped and joined, an exception
 * that escaped the loop is reported on standard error, unless it is RuntimeThreadExit.
 */
#include "runtime/native_runtime/heartbeat_loop.hpp"

#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <charconv>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "runtime/native_runtime/fatal.hpp"
#include "runtime/native_runtime/heartbeat.hpp"
#include "runtime/native_runtime/log.hpp"

namespace tavro::runtime {

namespace {

asio::awaitable<void> sleep_for(asio::steady_timer& timer,
                                std::chrono::steady_clock::duration duration) {
  timer.expires_after(duration);
  // The timer is reused for every sleep; this is valid because each sleep is awaited before the
  // next one calls expires_after.
  std::error_code ignored;  // nothing cancels the timer; an error only ends the sleep early
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Writes to standard error with a single write(2) instead of going through log_line, so these
// reports never mix into the standard output log; a failed write is ignored.
void report_thread_failure(std::string_view what) {
  std::string line = "fatal: the native runtime thread failed: ";
  line.append(what).push_back('\n');
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

// std::to_chars in fixed notation ignores the locale, and result.ptr marks the end of the written
// text: 42.5 gives "42.50" and 7 gives "7.00".
std::string format_progress(double progress) {
  char buffer[400];  // fixed notation of the largest double with two decimals fits
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, progress, std::chars_format::fixed, 2);
  return std::string(buffer, result.ptr);
}

asio::awaitable<void> heartbeat_loop(NativeRuntime runtime, asio::any_io_executor io_executor,
                                     LoopOptions options) {
  // An empty options.send selects the real exchange; the lambda fits send_heartbeat to the
  // three-argument HeartbeatSender by leaving its time limit at the default.
  const HeartbeatSender send =
      options.send
          ? std::move(options.send)
          : HeartbeatSender([](std::string token, std::string session_id, std::string fingerprint) {
              return send_heartbeat(std::move(token), std::move(session_id),
                                    std::move(fingerprint));
            });
  asio::steady_timer timer(io_executor);

  // Status becomes running here whatever value it held before.
  runtime.status().store(RuntimeStatus::running);
  log_line("Runtime started (" + std::string(kAsyncRuntimeName) + ")");

  for (;;) {
    // Status is read once per cycle, so a pause or a shutdown takes effect only at the next read,
    // up to one running_sleep plus one exchange later.
    const RuntimeStatus status = runtime.status().load();
    if (status == RuntimeStatus::shutting_down) {
      log_line("Runtime shutting down");
      co_return;
    }
    if (status == RuntimeStatus::paused) {
      co_await sleep_for(timer, options.paused_sleep);
      continue;
    }

    // Uptime counts cycles, not measured time: each running cycle adds 60 whatever the sleep was,
    // so three cycles give 180 even when tests shorten running_sleep.
    runtime.uptime_seconds().with_lock([](std::uint64_t& uptime) {
      uptime += kUptimeStepSeconds;
      log_line("Uptime: " + std::to_string(uptime) + "s");
    });

    std::optional<std::string> token = runtime.auth_token().load();
    std::optional<std::string> session_id = runtime.session_id().load();
    // Without both credentials, the heartbeat is skipped but uptime still advances.
    if (token && session_id) {
      std::string fingerprint = runtime.device_fingerprint().load();
      const support::Result<double> outcome =
          co_await send(std::move(*token), std::move(*session_id), std::move(fingerprint));
      // A failure is only logged; there is no retry before the next cycle.
      if (outcome) {
        log_line("Heartbeat sent. Progress: " + format_progress(*outcome) + "%");
      } else {
        log_line("Heartbeat failed: " + outcome.error());
      }
    }

    // Sleeps after every running cycle, including one with no heartbeat.
    co_await sleep_for(timer, options.running_sleep);
  }
}

void runtime_thread_main(NativeRuntime runtime, LoopOptions options) {
  RuntimeThreadScope runtime_thread;

  // The pool is held in an optional so that only its construction sits in this try block.
  std::optional<asio::thread_pool> workers;
  try {
    workers.emplace();
  } catch (const std::exception& error) {
    report_thread_failure(std::string("could not create the asynchronous runtime: ") +
                          error.what());
    return;
  }

  // The loop runs here; the pool's threads wait on the timers and sockets and
  // hand each completion back to this thread.
  std::exception_ptr failure;
  try {
    // A concurrency hint of 1 tells Asio that only this thread runs the context.
    asio::io_context loop_context(1);
    asio::co_spawn(loop_context,
                   heartbeat_loop(std::move(runtime), workers->get_executor(), std::move(options)),
                   [&failure](std::exception_ptr error) { failure = error; });
    loop_context.run();
  } catch (...) {
    failure = std::current_exception();
  }
  // The pool is stopped and joined on every path, so no worker thread outlives this function.
  workers->stop();
  workers->join();

  // A loop that returned after shutting_down leaves failure null, and the thread ends silently.
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const RuntimeThreadExit&) {
    // Already reported by fatal_error; the thread simply ends.
  } catch (const std::exception& error) {
    report_thread_failure(error.what());
  } catch (...) {
    report_thread_failure("unknown exception");
  }
}

}  // namespace tavro::runtime
