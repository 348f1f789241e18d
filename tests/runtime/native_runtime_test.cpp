/*
 * Tests NativeRuntime's cells and transitions: the one-byte status enum and its names, the line
 * create writes, pause, resume, shutdown and set_auth with their output, clones that share every
 * cell, and holding two cells' locks together. It also covers start running the loop on its own
 * thread, and the fatal exits: a thread that cannot be spawned, a broken cell used on the main
 * thread, and a throw under a lock there. A failure under a lock on a thread marked with
 * RuntimeThreadScope ends only that thread and leaves the cell broken.
 */
#include "runtime/native_runtime/native_runtime.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "runtime/native_runtime/fingerprint.hpp"
#include "stdout_capture.hpp"

namespace tavro::runtime {
namespace {

using testing::StdoutCapture;

const std::string kPrefix = "[Tavro Native Runtime] ";

TEST(RuntimeStatusTest, OneByteValuesInOrderWithTheirNames) {
  // One byte with uint8_t underneath, so the seven values are 0 to 6 in declaration order.
  static_assert(sizeof(RuntimeStatus) == 1);
  static_assert(std::is_same_v<std::underlying_type_t<RuntimeStatus>, std::uint8_t>);
  struct Case {
    RuntimeStatus status;
    int value;
    std::string_view name;
  };
  const Case cases[] = {
      {RuntimeStatus::starting, 0, "starting"},
      {RuntimeStatus::recovering, 1, "recovering"},
      {RuntimeStatus::running, 2, "running"},
      {RuntimeStatus::paused, 3, "paused"},
      {RuntimeStatus::offline, 4, "offline"},
      {RuntimeStatus::syncing, 5, "syncing"},
      {RuntimeStatus::shutting_down, 6, "shutting_down"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.status), c.value);
    EXPECT_EQ(runtime_status_name(c.status), c.name);
  }
}

TEST(NativeRuntimeTest, CreateLogsOnlyTheFingerprintPrefixAndStartsWithInitialValues) {
  StdoutCapture capture;
  NativeRuntime runtime = NativeRuntime::create();
  capture.restore();

  const std::string fingerprint = runtime.device_fingerprint().load();
  EXPECT_EQ(fingerprint, compute_device_fingerprint());
  ASSERT_EQ(capture.lines().size(), 1u);
  // Only the first 16 characters are logged, and the full fingerprint appears nowhere in the
  // output.
  EXPECT_EQ(capture.text(), kPrefix + "Device fingerprint: " + fingerprint.substr(0, 16) + "\n");
  EXPECT_EQ(capture.text().find(fingerprint), std::string::npos);

  EXPECT_EQ(runtime.status().load(), RuntimeStatus::starting);
  EXPECT_EQ(runtime.uptime_seconds().load(), 0u);
  // Credentials are optional and absent until set.
  EXPECT_EQ(runtime.auth_token().load(), std::nullopt);
  EXPECT_EQ(runtime.session_id().load(), std::nullopt);
}

TEST(NativeRuntimeTest, PauseAndResumeWriteTheirLineEveryTime) {
  NativeRuntime runtime = NativeRuntime::create();
  StdoutCapture capture;
  runtime.pause();
  runtime.pause();
  EXPECT_EQ(runtime.status().load(), RuntimeStatus::paused);
  runtime.resume();
  runtime.resume();
  EXPECT_EQ(runtime.status().load(), RuntimeStatus::running);
  runtime.shutdown();
  EXPECT_EQ(runtime.status().load(), RuntimeStatus::shutting_down);
  // Shutdown does not stop a later pause from changing the status.
  runtime.pause();  // no transition is refused
  EXPECT_EQ(runtime.status().load(), RuntimeStatus::paused);
  capture.restore();

  const std::vector<std::string> expected = {
      kPrefix + "Runtime paused", kPrefix + "Runtime paused", kPrefix + "Runtime resumed",
      kPrefix + "Runtime resumed", kPrefix + "Runtime paused"};
  EXPECT_EQ(capture.lines(), expected);  // shutdown writes nothing
}

TEST(NativeRuntimeTest, SetAuthMakesBothPresentEvenWhenEmptyAndReplaces) {
  NativeRuntime runtime = NativeRuntime::create();
  StdoutCapture capture;
  // Empty strings still make both cells present, and each call logs its line.
  runtime.set_auth("", "");
  EXPECT_EQ(runtime.auth_token().load(), std::optional<std::string>(""));
  EXPECT_EQ(runtime.session_id().load(), std::optional<std::string>(""));
  runtime.set_auth("token-2", "session-2");
  capture.restore();
  EXPECT_EQ(runtime.auth_token().load(), std::optional<std::string>("token-2"));
  EXPECT_EQ(runtime.session_id().load(), std::optional<std::string>("session-2"));
  const std::vector<std::string> expected(2, kPrefix + "Auth configured for native heartbeat");
  EXPECT_EQ(capture.lines(), expected);
}

TEST(NativeRuntimeTest, ClonesShareEveryCell) {
  NativeRuntime original = NativeRuntime::create();
  NativeRuntime copy = original.clone();
  StdoutCapture capture;
  copy.pause();
  copy.set_auth("t", "s");
  original.uptime_seconds().store(120);
  NativeRuntime later = copy.clone();
  // Storing nullopt through one handle clears the token for all clones, including one made later.
  original.auth_token().store(std::nullopt);
  capture.restore();

  EXPECT_EQ(original.status().load(), RuntimeStatus::paused);
  EXPECT_EQ(later.uptime_seconds().load(), 120u);
  EXPECT_EQ(later.auth_token().load(), std::nullopt);
  EXPECT_EQ(later.session_id().load(), std::optional<std::string>("s"));
  // Same address: the clones hold one shared cell, not copies.
  EXPECT_EQ(&original.device_fingerprint(), &later.device_fingerprint());
}

// get_runtime_status holds status, then uptime, together: while it does, a
// writer of either cell waits.
TEST(NativeRuntimeTest, StatusAndUptimeCanBeHeldTogether) {
  NativeRuntime runtime = NativeRuntime::create();
  runtime.uptime_seconds().store(180);
  std::atomic<bool> paused{false};
  std::thread writer;
  StdoutCapture capture;
  // Holds status, then uptime inside it; the writer's pause needs the status lock, so it blocks
  // until both locks are released.
  const auto [status, uptime] = runtime.status().with_lock([&](RuntimeStatus& s) {
    return runtime.uptime_seconds().with_lock([&](std::uint64_t& u) {
      writer = std::thread([&] {
        runtime.pause();
        paused = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // 50 ms under both locks and pause has still not returned.
      EXPECT_FALSE(paused.load());
      return std::pair(s, u);
    });
  });
  writer.join();
  capture.restore();
  // Read under the lock before pause ran; pause takes effect only after release.
  EXPECT_EQ(status, RuntimeStatus::starting);
  EXPECT_EQ(uptime, 180u);
  EXPECT_TRUE(paused.load());
  EXPECT_EQ(runtime.status().load(), RuntimeStatus::paused);
}

TEST(NativeRuntimeTest, StartRunsTheLoopOnItsOwnThreadAndReturnsAtOnce) {
  NativeRuntime runtime = NativeRuntime::create();
  StdoutCapture capture;
  // Returns at once; the first cycle counts and logs "Uptime: 60s" before its first running sleep,
  // so it appears without waiting 60 s.
  runtime.start();
  const bool started = capture.wait_for_line(kPrefix + "Uptime: 60s");
  capture.restore();
  ASSERT_TRUE(started);
  const auto lines = capture.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], kPrefix + "Runtime started (asio)");
  EXPECT_EQ(lines[1], kPrefix + "Uptime: 60s");
  EXPECT_EQ(runtime.status().load(), RuntimeStatus::running);
  EXPECT_EQ(runtime.uptime_seconds().load(), 60u);
  // The thread now sleeps its 60 seconds; it ends with the process.
}

// Leaves too little address space for a new thread's stack.
void limit_address_space() {
  // The first field of statm is the process's total size in pages.
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  // Soft and hard address-space limits set to the current size plus 1 MiB, e.g. 50000 pages of
  // 4096 bytes allow 204800000 + 1048576 bytes, leaving only 1 MiB for a new thread's stack.
  const rlimit limit{now + (1u << 20), now + (1u << 20)};
  ::setrlimit(RLIMIT_AS, &limit);
}

TEST(NativeRuntimeDeathTest, ThreadThatCannotBeCreatedIsFatal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizer allocators reserve large address space, which the limit would break.
  GTEST_SKIP() << "the sanitizers' allocators need address space of their own";
#endif
  // The threadsafe style re-runs the binary for the child, since other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must exit with kFatalExitCode, and its stderr must start with "failed to spawn
  // thread: ".
  EXPECT_EXIT(
      {
        NativeRuntime runtime = NativeRuntime::create();
        limit_address_space();
        runtime.start();
      },
      ::testing::ExitedWithCode(kFatalExitCode), "^failed to spawn thread: ");
}

// Breaks a cell the way a failure on the runtime thread would: the holder's
// operation throws, and that thread ends.
void break_on_runtime_thread(Cell<std::uint64_t>& cell) {
  std::thread([&cell] {
    // Marks this thread as a runtime thread: a failure under the lock throws RuntimeThreadExit,
    // caught below, instead of exiting the process.
    RuntimeThreadScope runtime_thread;
    try {
      cell.with_lock([](std::uint64_t&) -> int { throw std::runtime_error("holder failed"); });
    } catch (const RuntimeThreadExit&) {
    }
  }).join();
}

TEST(NativeRuntimeCellTest, FailureUnderTheLockOnTheRuntimeThreadEndsOnlyThatThread) {
  NativeRuntime runtime = NativeRuntime::create();
  ::testing::internal::CaptureStderr();
  break_on_runtime_thread(runtime.uptime_seconds());
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // The report names the cell and carries the exception's message.
  EXPECT_NE(errors.find("uptime_seconds"), std::string::npos) << errors;
  EXPECT_NE(errors.find("holder failed"), std::string::npos) << errors;

  // A later use on the runtime thread ends that thread too, without the value.
  bool reached = false;
  std::thread([&] {
    RuntimeThreadScope runtime_thread;
    try {
      // A broken cell ends the runtime thread again before the operation runs, so reached stays
      // false.
      runtime.uptime_seconds().with_lock([&](std::uint64_t&) { reached = true; });
    } catch (const RuntimeThreadExit&) {
    }
  }).join();
  EXPECT_FALSE(reached);
  // The other cells go on working.
  runtime.status().store(RuntimeStatus::running);
  EXPECT_EQ(runtime.status().load(), RuntimeStatus::running);
}

TEST(NativeRuntimeCellDeathTest, BrokenCellIsFatalOnTheMainThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Off a runtime thread, using the broken cell exits the process with kFatalExitCode.
  EXPECT_EXIT(
      {
        NativeRuntime runtime = NativeRuntime::create();
        break_on_runtime_thread(runtime.uptime_seconds());
        runtime.uptime_seconds().load();
      },
      ::testing::ExitedWithCode(kFatalExitCode), "uptime_seconds lock is broken");
}

TEST(NativeRuntimeCellDeathTest, FailureUnderTheLockIsFatalOnTheMainThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A throw under the lock on the main thread is fatal at once, and the message names the status
  // lock.
  EXPECT_EXIT(
      {
        NativeRuntime runtime = NativeRuntime::create();
        runtime.status().with_lock([](RuntimeStatus&) { throw std::runtime_error("boom"); });
      },
      ::testing::ExitedWithCode(kFatalExitCode),
      "failed while holding the runtime's status lock: boom");
}

}  // namespace
}  // namespace tavro::runtime
