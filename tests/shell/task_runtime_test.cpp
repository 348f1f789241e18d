#include "shell/task_runtime.hpp"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace tavro::shell {
namespace {

std::size_t thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

TEST(TaskRuntime, ThreadsStartWithTheFirstTaskNotBefore) {
  const std::size_t before = thread_count();
  TaskRuntime runtime(3);
  EXPECT_EQ(thread_count(), before) << "threads started by the constructor";

  std::promise<void> ran;
  runtime.spawn([&ran] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_GE(thread_count(), before + 3);
  runtime.stop();
  EXPECT_EQ(thread_count(), before);
}

TEST(TaskRuntime, StoppedBeforeUseStartsNothingAndDropsTasks) {
  const std::size_t before = thread_count();
  TaskRuntime runtime(2);
  runtime.stop();
  std::atomic<bool> ran = false;
  runtime.spawn([&ran] { ran = true; });
  runtime.spawn([]() -> asio::awaitable<void> { co_return; }());
  EXPECT_FALSE(runtime.executor());
  EXPECT_EQ(thread_count(), before);
  EXPECT_FALSE(ran);
}

// What a task lets escape is reported where the task ends, whether it ended at once or after
// waiting: on one worker, before the next task in line runs; and the worker goes on.
// A network exchange keeps the executor of the task that waits for it and posts its answer
// there whenever it ends, which may be after the runtime is gone.
TEST(TaskRuntime, CompletionsArrivingAfterTheRuntimeEndedAreDropped) {
  asio::any_io_executor kept;
  std::optional<asio::executor_work_guard<asio::any_io_executor>> work;
  {
    TaskRuntime runtime(2);
    kept = runtime.executor();
    work.emplace(kept);
  }
  bool ran = false;
  asio::post(kept, [&ran] { ran = true; });
  work.reset();
  kept = asio::any_io_executor();
  EXPECT_FALSE(ran);
}

// A timer's completion is dispatched on a worker and resumes the task there at once; the
// task then queues more work on the same executor.
TEST(TaskRuntime, ATaskResumedByATimerCanQueueMoreWork) {
  TaskRuntime runtime(2);
  std::promise<void> done;
  runtime.spawn([](std::promise<void>& done) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) {
      asio::steady_timer timer(executor, std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
      co_await asio::post(executor, asio::use_awaitable);
    }
    done.set_value();
  }(done));
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(TaskRuntime, ExceptionEscapingATaskIsReportedBeforeTheNextTaskRuns) {
  TaskRuntime runtime(1);
  testing::internal::CaptureStderr();
  runtime.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("ended at once");
    co_return;
  }());
  std::promise<void> first;
  runtime.spawn([&first] { first.set_value(); });
  ASSERT_EQ(first.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  runtime.spawn([]() -> asio::awaitable<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("ended after waiting");
  }());
  std::promise<void> second;
  // Queued behind the waiting task's resumption.
  runtime.spawn([&runtime, &second] { runtime.spawn([&second] { second.set_value(); }); });
  ASSERT_EQ(second.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("task ended with an exception: ended at once"), std::string::npos) << err;
  EXPECT_NE(err.find("task ended with an exception: ended after waiting"), std::string::npos)
      << err;

  // The worker is still there for more.
  std::promise<void> after;
  runtime.spawn([&after] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A task command hands its maker over: the maker and the task it makes run on the same worker,
// never on the caller's thread; a maker that throws is reported like a task; after stop() the
// maker is dropped unrun, and what it holds is released.
TEST(TaskRuntime, ATaskMadeOnItsWorkerIsMadeAndRunThere) {
  TaskRuntime runtime(2);
  std::promise<std::pair<std::thread::id, std::thread::id>> ran;
  runtime.spawn_made([&ran] {
    const std::thread::id maker = std::this_thread::get_id();
    return [](std::promise<std::pair<std::thread::id, std::thread::id>>& ran,
              std::thread::id maker) -> asio::awaitable<void> {
      ran.set_value({maker, std::this_thread::get_id()});
      co_return;
    }(ran, maker);
  });
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [maker, task] = future.get();
  EXPECT_EQ(maker, task);
  EXPECT_NE(maker, std::this_thread::get_id());

  testing::internal::CaptureStderr();
  runtime.spawn_made([]() -> asio::awaitable<void> { throw std::runtime_error("no task made"); });
  std::promise<void> after;
  runtime.spawn([&after] { after.set_value(); });
  ASSERT_EQ(after.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  runtime.stop();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("task ended with an exception: no task made"), std::string::npos) << err;

  auto held = std::make_shared<int>(7);
  bool made = false;
  runtime.spawn_made([held, &made]() -> asio::awaitable<void> {
    made = true;
    co_return;
  });
  EXPECT_FALSE(made);
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace tavro::shell
