#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace tavro::shell {

// The asynchronous runtime of command tasks: a fixed pool of worker threads that
// runs any number of tasks; a coroutine task that waits holds no thread.
class TaskRuntime {
 public:
  explicit TaskRuntime(unsigned threads = 0);  // 0: one per core, at least two
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Neither waits for the task; after stop() both drop the task.
  void spawn(asio::awaitable<void> task);
  // Any callable, move-only ones too (a task owns its responder).
  template <class F>
  requires std::is_invocable_v<F&>
  void spawn(F job) {
    std::lock_guard lock(mutex_);
    if (!pool_) return;
    asio::post(pool_->get_executor(), [job = std::move(job)]() mutable {
      try {
        job();
      } catch (...) {
        report_escaped_exception();
      }
    });
  }
  asio::any_io_executor executor();

  // Stops the workers, joins them and destroys every unfinished task.
  void stop();

 private:
  static void report_escaped_exception();
  std::mutex mutex_;
  std::unique_ptr<asio::thread_pool> pool_;
};

}  // namespace tavro::shell
