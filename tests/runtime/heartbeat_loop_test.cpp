/*
 * Tests runtime_thread_main by running it on a LoopThread with short sleeps, answering heartbeats
 * from FakeExchange's script and reading what the loop writes to standard output through
 * StdoutCapture. Each test starts the loop on a runtime it holds, waits for a given output line,
 * then calls shutdown on that runtime and waits for the thread to end before it restores output
 * and checks the lines. The uptime step does not depend on the sleep length: each running cycle
 * adds 60 and logs "Uptime: <n>s", so tests expect exact values such as 60s, 120s and 180s even
 * with 20 ms sleeps. When both credentials are present, each cycle then logs one "Heartbeat sent"
 * or "Heartbeat failed" line.
 */
#include "runtime/native_runtime/heartbeat_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <csignal>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "runtime/native_runtime/log.hpp"
#include "stdout_capture.hpp"

namespace tavro::runtime {
namespace {

using namespace std::chrono_literals;
using testing::StdoutCapture;

const std::string kPrefix = "[Tavro Native Runtime] ";

// Prepends the prefix so expectations compare whole output lines, e.g. line("Uptime: 60s") is the
// full line the loop writes.
std::string line(const std::string& text) { return kPrefix + text; }

// A heartbeat exchange that records its calls and answers from a script.
struct FakeExchange {
  // Arguments of one sender invocation, appended in call order so tests can inspect the first
  // call.
  struct Call {
    std::string token, session_id, fingerprint;
  };
  // Guards calls and answers: the sender runs on the loop thread while the test thread reads;
  // tests that read calls directly take this lock themselves.
  std::mutex mutex;
  std::vector<Call> calls;
  // Scripted results, consumed front first, one per call; once empty, each call succeeds with
  // 42.0, which the loop logs as "Progress: 42.00%".
  std::deque<support::Result<double>> answers;

  // The returned lambda captures this, so the exchange must outlive every loop given the sender;
  // the tests end each loop inside the test body, before the fixture member is destroyed.
  HeartbeatSender sender() {
    return [this](std::string token, std::string session_id,
                  std::string fingerprint) -> asio::awaitable<support::Result<double>> {
      // The lock covers the whole body; there is no co_await before co_return, so it is never held
      // across a suspension.
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back({token, session_id, fingerprint});
      if (answers.empty()) co_return 42.0;
      support::Result<double> answer = answers.front();
      answers.pop_front();
      co_return answer;
    };
  }
  // Locked read so tests can poll the count while the loop is still sending.
  std::size_t call_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
};

// Runs runtime_thread_main on its own thread with short sleeps.
class LoopThread {
 public:
  // Defaults are a 100 ms running sleep and a 10 ms paused sleep. The runtime is copied into the
  // thread, and the tests rely on shutdown called on the original ending this loop.
  LoopThread(const NativeRuntime& runtime, HeartbeatSender send,
             std::chrono::milliseconds running_sleep = 100ms,
             std::chrono::milliseconds paused_sleep = 10ms) {
    LoopOptions options;
    options.running_sleep = running_sleep;
    options.paused_sleep = paused_sleep;
    options.send = std::move(send);
    // The future is taken before the thread starts, so ended_within can be called at once.
    ended_ = done_.get_future();
    // mutable lets the lambda move its copies of runtime and options into runtime_thread_main.
    thread_ = std::thread([this, runtime, options]() mutable {
      runtime_thread_main(std::move(runtime), std::move(options));
      // Set only after runtime_thread_main returns, so ended_within reports the loop's real end
      // rather than the thread's start.
      done_.set_value();
    });
  }
  // Joins, so a LoopThread leaving scope waits until runtime_thread_main has returned.
  ~LoopThread() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits without joining; true once the thread has set done_.
  bool ended_within(std::chrono::milliseconds timeout) {
    return ended_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  std::promise<void> done_;
  std::future<void> ended_;
  // Declared last, so it is destroyed first; the destructor has joined it by then, and done_ is
  // still alive for its set_value.
  std::thread thread_;
};

// Returns lines.size() when the line is absent, so callers check presence with ASSERT_LT(index,
// lines.size()).
std::size_t index_of(const std::vector<std::string>& lines, const std::string& wanted) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == wanted) return i;
  }
  return lines.size();
}

std::size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::size_t n = 0;
  // rfind(prefix, 0) == 0 is a starts-with test; the bool adds 0 or 1 to n.
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

class HeartbeatLoopTest : public ::testing::Test {
 protected:
  // Stops the loop and waits for its thread to end.
  void stop(LoopThread& loop) {
    // Shutdown ends the loop at its next check; 10 s bounds the wait so a hung loop fails the test
    // instead of blocking.
    runtime_.shutdown();
    ASSERT_TRUE(loop.ended_within(10s));
  }

  NativeRuntime runtime_ = NativeRuntime::create();
  FakeExchange exchange_;
};

TEST_F(HeartbeatLoopTest, WithoutCredentialsCountsUptimeAndSendsNothing) {
  runtime_.pause();  // overwritten with running by the loop's first step
  StdoutCapture capture;
  // 20 ms running sleep: three cycles take about 60 ms.
  LoopThread loop(runtime_, exchange_.sender(), 20ms);
  EXPECT_TRUE(capture.wait_for_line(line("Uptime: 180s")));
  stop(loop);
  capture.restore();

  const auto lines = capture.lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], line("Runtime started (asio)"));
  EXPECT_EQ(lines[1], line("Uptime: 60s"));
  EXPECT_EQ(lines[2], line("Uptime: 120s"));
  EXPECT_EQ(lines[3], line("Uptime: 180s"));
  EXPECT_EQ(lines.back(), line("Runtime shutting down"));
  // Every line between the start and shutdown lines must be the next uptime step: line i reads
  // 60*i, e.g. i = 3 gives "Uptime: 180s", so no cycle was skipped or repeated.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i], line("Uptime: " + std::to_string(60 * i) + "s"));
  }
  // Neither credential was set, so the sender is never invoked.
  EXPECT_EQ(exchange_.call_count(), 0u);
  // The final uptime equals 60 times the number of uptime lines, which is lines.size() minus the
  // start and shutdown lines: 6 lines give 4 steps and 240.
  EXPECT_EQ(runtime_.uptime_seconds().load(), 60 * (lines.size() - 2));
  EXPECT_EQ(runtime_.status().load(), RuntimeStatus::shutting_down);
}

TEST_F(HeartbeatLoopTest, CredentialsSetDuringASleepAreUsedByTheNextCycle) {
  StdoutCapture capture;
  // A 150 ms sleep leaves time for set_auth to land between two cycles.
  LoopThread loop(runtime_, exchange_.sender(), 150ms);
  ASSERT_TRUE(capture.wait_for_line(line("Uptime: 60s")));
  runtime_.set_auth("token-1", "session-1");
  EXPECT_TRUE(capture.wait_for_line(line("Heartbeat sent. Progress: 42.00%")));
  stop(loop);
  capture.restore();

  const auto lines = capture.lines();
  const std::size_t sent = index_of(lines, line("Heartbeat sent. Progress: 42.00%"));
  ASSERT_LT(sent, lines.size());
  // set_auth writes its line after releasing the cells, so the loop may have
  // read them (and logged its Uptime line) before that line appears.
  const std::size_t configured = index_of(lines, line("Auth configured for native heartbeat"));
  EXPECT_LT(configured, sent);
  // The line before "Heartbeat sent" must be that cycle's Uptime line; when the auth line was
  // logged in between, step over it. Example: [started, Uptime 60, Uptime 120, Auth configured,
  // Heartbeat sent] gives before = 3 = configured, so it moves to 2, "Uptime: 120s".
  std::size_t before = sent - 1;
  if (before == configured) --before;
  EXPECT_EQ(lines[before].rfind(line("Uptime: "), 0), 0u) << lines[before];
  std::lock_guard<std::mutex> lock(exchange_.mutex);
  ASSERT_FALSE(exchange_.calls.empty());
  EXPECT_EQ(exchange_.calls[0].token, "token-1");
  EXPECT_EQ(exchange_.calls[0].session_id, "session-1");
  // The fingerprint sent is the one stored in the runtime's device_fingerprint cell.
  EXPECT_EQ(exchange_.calls[0].fingerprint, runtime_.device_fingerprint().load());
  // One heartbeat per running cycle, after its Uptime line.
  EXPECT_EQ(count_prefix(lines, line("Heartbeat sent")), exchange_.calls.size());
}

TEST_F(HeartbeatLoopTest, OneCredentialAloneSendsNothing) {
  // Runs once with only the token present and once with only the session id present.
  for (const bool token_only : {true, false}) {
    NativeRuntime runtime = NativeRuntime::create();
    (token_only ? runtime.auth_token() : runtime.session_id()).store(std::string("only-one"));
    StdoutCapture capture;
    LoopThread loop(runtime, exchange_.sender(), 10ms);
    // Four cycles pass, each of which would have sent had one credential been enough.
    EXPECT_TRUE(capture.wait_for_line(line("Uptime: 240s")));
    runtime.shutdown();
    ASSERT_TRUE(loop.ended_within(10s));
    capture.restore();
    // The "Heartbeat" prefix covers both sent and failed lines.
    EXPECT_EQ(count_prefix(capture.lines(), line("Heartbeat")), 0u);
  }
  // exchange_ is shared by both runs, so zero here covers both.
  EXPECT_EQ(exchange_.call_count(), 0u);
}

TEST_F(HeartbeatLoopTest, EmptyCredentialsAreSent) {
  // Empty strings still count as present credentials: the heartbeat is sent with them.
  runtime_.set_auth("", "");
  StdoutCapture capture;
  LoopThread loop(runtime_, exchange_.sender());
  EXPECT_TRUE(capture.wait_for_line(line("Heartbeat sent. Progress: 42.00%")));
  stop(loop);
  capture.restore();
  std::lock_guard<std::mutex> lock(exchange_.mutex);
  ASSERT_FALSE(exchange_.calls.empty());
  EXPECT_EQ(exchange_.calls[0].token, "");
  EXPECT_EQ(exchange_.calls[0].session_id, "");
}

TEST_F(HeartbeatLoopTest, PausedLoopDoesNothingAndResumesWithinAPausedSleep) {
  runtime_.set_auth("t", "s");
  StdoutCapture capture;
  // 100 ms running sleep, 10 ms paused sleep: resuming must not wait for a running sleep.
  LoopThread loop(runtime_, exchange_.sender(), 100ms, 10ms);
  ASSERT_TRUE(capture.wait_for_line(line("Heartbeat sent. Progress: 42.00%")));
  runtime_.pause();

  // Once the current sleep is over nothing more happens: no uptime, no line.
  std::this_thread::sleep_for(300ms);
  // Snapshot taken once the running sleep under way at pause time has surely ended; the second 300
  // ms must change nothing.
  const std::uint64_t uptime = runtime_.uptime_seconds().load();
  const std::size_t calls = exchange_.call_count();
  const std::size_t line_count = capture.lines().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runtime_.uptime_seconds().load(), uptime);
  EXPECT_EQ(exchange_.call_count(), calls);
  EXPECT_EQ(capture.lines().size(), line_count);

  const auto resumed_at = std::chrono::steady_clock::now();
  runtime_.resume();
  // Resuming adds exactly one step to the paused value, e.g. 60 becomes "Uptime: 120s": the pause
  // neither counted nor dropped a cycle.
  const std::string next = line("Uptime: " + std::to_string(uptime + 60) + "s");
  EXPECT_TRUE(capture.wait_for_line(next, 5s));
  const auto waited = std::chrono::steady_clock::now() - resumed_at;
  // Waits until a line follows next, so that cycle's heartbeat line is written before shutdown.
  EXPECT_TRUE(capture.wait_for(
      [&](const auto& lines) { return index_of(lines, next) + 1 < lines.size(); }));
  stop(loop);
  capture.restore();

  const auto lines = capture.lines();
  const std::size_t resumed = index_of(lines, line("Runtime resumed"));
  ASSERT_LT(resumed, lines.size());
  // Resume's own line comes directly before the resumed cycle's uptime and heartbeat lines.
  EXPECT_EQ(lines[resumed + 1], next);
  EXPECT_EQ(lines[resumed + 2], line("Heartbeat sent. Progress: 42.00%"));
  // The paused loop checks every 10 ms, far less than one running sleep.
  EXPECT_LT(waited, 100ms * 5);
}

TEST_F(HeartbeatLoopTest, ShutdownWhilePausedEndsTheThread) {
  StdoutCapture capture;
  // 20 ms running sleep and 10 ms paused sleep.
  LoopThread loop(runtime_, exchange_.sender(), 20ms, 10ms);
  ASSERT_TRUE(capture.wait_for_line(line("Uptime: 60s")));
  runtime_.pause();
  std::this_thread::sleep_for(200ms);  // past the running sleep: the loop is paused now
  const std::size_t paused_lines = capture.lines().size();
  std::this_thread::sleep_for(100ms);
  // No line appears while paused.
  EXPECT_EQ(capture.lines().size(), paused_lines);
  runtime_.shutdown();
  EXPECT_TRUE(loop.ended_within(5s));
  capture.restore();
  const auto lines = capture.lines();
  // Shutdown adds exactly one line, the loop's shutting-down line, after the paused stretch.
  ASSERT_EQ(lines.size(), paused_lines + 1);
  EXPECT_EQ(lines.back(), line("Runtime shutting down"));
  EXPECT_LT(index_of(lines, line("Runtime paused")), paused_lines);
}

TEST_F(HeartbeatLoopTest, FailedHeartbeatIsLoggedAndTheNextCycleFollows) {
  // Scripted order: cycles one and two fail with these messages, cycle three succeeds with 7.5,
  // logged as "7.50%".
  exchange_.answers.push_back(support::make_error("Network error: connection refused"));
  exchange_.answers.push_back(support::make_error("HTTP 401: denied"));
  exchange_.answers.push_back(7.5);
  runtime_.set_auth("t", "s");
  StdoutCapture capture;
  LoopThread loop(runtime_, exchange_.sender(), 20ms);
  ASSERT_TRUE(capture.wait_for_line(line("Heartbeat sent. Progress: 7.50%")));
  stop(loop);
  capture.restore();

  const auto lines = capture.lines();
  ASSERT_GE(lines.size(), 7u);
  const std::vector<std::string> expected = {
      line("Runtime started (asio)"),
      line("Uptime: 60s"),
      line("Heartbeat failed: Network error: connection refused"),
      line("Uptime: 120s"),
      line("Heartbeat failed: HTTP 401: denied"),
      line("Uptime: 180s"),
      line("Heartbeat sent. Progress: 7.50%"),
  };
  // A failed heartbeat does not end the loop: each Uptime line is followed by that cycle's result,
  // failure or success.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7), expected);
  EXPECT_EQ(runtime_.status().load(), RuntimeStatus::shutting_down);
}

TEST_F(HeartbeatLoopTest, BrokenCellEndsOnlyTheRuntimeThread) {
  // Breaks the uptime cell on a separate thread marked by RuntimeThreadScope: the throwing
  // operation there raises RuntimeThreadExit, caught here, and leaves the cell broken for later
  // users.
  std::thread([this] {
    RuntimeThreadScope runtime_thread;
    try {
      runtime_.uptime_seconds().with_lock(
          [](std::uint64_t&) -> int { throw std::runtime_error("holder failed"); });
    } catch (const RuntimeThreadExit&) {
    }
  }).join();

  StdoutCapture capture;
  ::testing::internal::CaptureStderr();
  // The loop's thread is a runtime thread, so the broken cell ends it instead of the process.
  LoopThread loop(runtime_, exchange_.sender(), 20ms);
  EXPECT_TRUE(loop.ended_within(10s));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  capture.restore();

  // Only the start line is written: the loop ends at its first use of the uptime cell, before any
  // Uptime line.
  EXPECT_EQ(capture.lines(), std::vector<std::string>{line("Runtime started (asio)")});
  EXPECT_NE(errors.find("uptime_seconds lock is broken"), std::string::npos) << errors;
  // The process goes on and the other cells still work.
  runtime_.resume();
  EXPECT_EQ(runtime_.status().load(), RuntimeStatus::running);
}

// A closed, full or broken standard output drops the lines; the runtime goes on.
TEST_F(HeartbeatLoopTest, UnwritableStandardOutputNeverStopsTheRuntime) {
  // With SIGPIPE ignored, writing to a pipe with no reader fails with an error instead of killing
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  enum class Sink { closed, full, broken_pipe };
  // Three sinks: descriptor 1 closed, /dev/full (each write fails for lack of space), and a pipe
  // whose read end is closed.
  for (const Sink sink : {Sink::closed, Sink::full, Sink::broken_pipe}) {
    NativeRuntime runtime = NativeRuntime::create();
    runtime.set_auth("t", "s");
    // Flushes the stdio buffer before swapping descriptor 1, so earlier buffered output does not
    // go to the broken sink.
    std::fflush(stdout);
    // Duplicate of the real standard output, put back after the loop ends.
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    if (sink == Sink::closed) {
      ::close(STDOUT_FILENO);
    } else if (sink == Sink::full) {
      const int full = ::open("/dev/full", O_WRONLY);
      ASSERT_GE(full, 0);
      ::dup2(full, STDOUT_FILENO);
      ::close(full);
    } else {
      int ends[2];
      ASSERT_EQ(::pipe(ends), 0);
      ::close(ends[0]);
      ::dup2(ends[1], STDOUT_FILENO);
      ::close(ends[1]);
    }

    // exchange_ is shared by all three sinks, so each run compares against the count before it.
    const std::size_t before = exchange_.call_count();
    {
      LoopThread loop(runtime, exchange_.sender(), 5ms, 5ms);
      // Polls for up to about 1 s (200 × 5 ms) until three cycles have run.
      for (int i = 0; i < 200 && runtime.uptime_seconds().load() < 180; ++i) {
        std::this_thread::sleep_for(5ms);
      }
      // Pause and resume both write lines, which must also fail without harm.
      runtime.pause();
      runtime.resume();
      const std::uint64_t resumed_at = runtime.uptime_seconds().load();
      // Waits for at least one cycle after the resume.
      for (int i = 0; i < 200 && runtime.uptime_seconds().load() <= resumed_at; ++i) {
        std::this_thread::sleep_for(5ms);
      }
      runtime.shutdown();
      EXPECT_TRUE(loop.ended_within(10s));
      ::dup2(saved, STDOUT_FILENO);
      ::close(saved);
      EXPECT_GT(runtime.uptime_seconds().load(), resumed_at);
      // Three cycles ran before the pause, so the resume came at 180 or later.
      EXPECT_GE(resumed_at, 180u);
    }
    // Heartbeats were still sent although every log line failed to write.
    EXPECT_GT(exchange_.call_count(), before);
  }
}

// Expects exactly two decimals rounded from the stored double: exact ties go to the even digit
// (0.125 gives 0.12, 0.375 gives 0.38), 2.675 is stored slightly below its decimal so gives 2.67,
// 99.999 carries to 100.00, -0.0 keeps its sign and 1e20 is written in full, without an exponent.
TEST(FormatProgressTest, ExactlyTwoDecimalsRoundedFromTheBinaryValue) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{42, "42.00"},       {0, "0.00"},
                        {7.5, "7.50"},       {0.125, "0.12"},
                        {0.375, "0.38"},     {2.675, "2.67"},
                        {-0.0, "-0.00"},     {99.999, "100.00"},
                        {-3.14159, "-3.14"}, {1e20, "100000000000000000000.00"}};
  for (const Case& c : cases) EXPECT_EQ(format_progress(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace tavro::runtime
