#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace tavro::shell {

// The asynchronous runtime of command tasks: a fixed pool of worker threads that
// runs any number of tasks; a coroutine task that waits holds no thread. The
// threads start with the first task, not with the runtime: start-up stays
// single-threaded until a command needs them.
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
    asio::thread_pool* pool = started_pool();
    if (pool == nullptr) return;
    asio::post(pool->get_executor(), [job = std::move(job)]() mutable {
      try {
        job();
      } catch (...) {
        report_escaped_exception();
      }
    });
  }
  // The task made by make() on the worker that runs it, for a caller that holds what the task
  // is made of: the caller only queues the maker, and the task's frames are allocated, used and
  // released on one thread.
  template <class F>
  requires std::is_invocable_r_v<asio::awaitable<void>, F&> void spawn_made(F make) {
    std::lock_guard lock(mutex_);
    asio::thread_pool* pool = started_pool();
    if (pool == nullptr) return;
    asio::post(pool->get_executor(),
               [life = life_, executor = pool->get_executor(), make = std::move(make)]() mutable {
                 try {
                   start_here(std::move(life), executor, make());
                 } catch (...) {
                   report_escaped_exception();
                 }
               });
  }
  asio::any_io_executor executor();

  // Runs a blocking job (disk I/O) on a small pool of its own and resumes the awaiting task on
  // its executor with the job's result: a slow or stuck file never holds a worker that other
  // tasks, network completions among them, need. After stop() the job runs inline.
  template <class F>
  requires std::is_invocable_v<F&> asio::awaitable<std::invoke_result_t<F&>> blocking(F job) {
    using R = std::invoke_result_t<F&>;
    asio::any_io_executor io = blocking_executor();
    if (!io) co_return job();
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [io](auto handler, F job) {
          auto work = asio::make_work_guard(handler);
          asio::post(io, [handler = std::move(handler), work = std::move(work),
                          job = std::move(job)]() mutable {
            R result = job();
            auto back = work.get_executor();
            asio::post(back, [handler = std::move(handler), result = std::move(result)]() mutable {
              std::move(handler)(std::move(result));
            });
            work.reset();
          });
        },
        asio::use_awaitable, std::move(job));
  }

  // Stops the workers, joins them and destroys every unfinished task.
  void stop();

  struct PoolLife;

 private:
  static void report_escaped_exception();
  // On one of the pool's workers: the task runs here until it first waits.
  static void start_here(std::shared_ptr<PoolLife> life, asio::thread_pool::executor_type executor,
                         asio::awaitable<void> task);
  asio::any_io_executor blocking_executor();
  // The pool, started on first use; nullptr once stopped. Called with mutex_ held.
  asio::thread_pool* started_pool();
  std::mutex mutex_;
  unsigned threads_;
  bool stopped_ = false;
  std::unique_ptr<asio::thread_pool> pool_;
  std::unique_ptr<asio::thread_pool> blocking_pool_;
  std::shared_ptr<PoolLife> life_;
};

}  // namespace tavro::shell
