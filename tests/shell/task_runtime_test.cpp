#include "shell/task_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>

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

}  // namespace
}  // namespace tavro::shell
