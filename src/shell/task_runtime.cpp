#include "shell/task_runtime.hpp"

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/blocking.hpp>
#include <asio/post.hpp>
#include <cstdio>
#include <exception>
#include <thread>

namespace tavro::shell {

namespace {
// File writes are rare and short; a few threads are enough to keep one slow file from
// holding up the next.
constexpr std::size_t kBlockingThreads = 4;

// Runs a function at once on the calling thread. A spawned task's completion only reports
// an exception that escaped the task: run where the task ended, it needs no trip through the
// pool, which would wake an idle worker for nothing after every task that ends without
// having waited.
struct InPlace {
  template <class F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }
  InPlace require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  friend bool operator==(const InPlace&, const InPlace&) noexcept { return true; }
  friend bool operator!=(const InPlace&, const InPlace&) noexcept { return false; }
};

void report_escaped(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task ended with an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "task ended with an exception\n");
  }
}
}  // namespace

TaskRuntime::TaskRuntime(unsigned threads)
    : threads_(threads != 0 ? threads : std::max(2u, std::thread::hardware_concurrency())) {}

asio::thread_pool* TaskRuntime::started_pool() {
  if (stopped_) return nullptr;
  if (!pool_) pool_ = std::make_unique<asio::thread_pool>(threads_);
  return pool_.get();
}

TaskRuntime::~TaskRuntime() { stop(); }

void TaskRuntime::spawn(asio::awaitable<void> task) {
  std::lock_guard lock(mutex_);
  asio::thread_pool* pool = started_pool();
  if (pool == nullptr) return;
  asio::co_spawn(pool->get_executor(), std::move(task),
                 asio::bind_executor(InPlace{}, [](std::exception_ptr e) { report_escaped(e); }));
}

void TaskRuntime::report_escaped_exception() { report_escaped(std::current_exception()); }

asio::any_io_executor TaskRuntime::executor() {
  std::lock_guard lock(mutex_);
  asio::thread_pool* pool = started_pool();
  return pool ? asio::any_io_executor(pool->get_executor()) : asio::any_io_executor();
}

asio::any_io_executor TaskRuntime::blocking_executor() {
  std::lock_guard lock(mutex_);
  if (stopped_) return asio::any_io_executor();
  if (!blocking_pool_) blocking_pool_ = std::make_unique<asio::thread_pool>(kBlockingThreads);
  return asio::any_io_executor(blocking_pool_->get_executor());
}

void TaskRuntime::stop() {
  std::unique_ptr<asio::thread_pool> pool;
  std::unique_ptr<asio::thread_pool> blocking;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    pool.swap(pool_);
    blocking.swap(blocking_pool_);
  }
  // Both stop before either is destroyed: a blocking job that is still running posts its
  // result back to the task pool, which must outlive it.
  if (pool) pool->stop();
  if (blocking) blocking->stop();
  if (blocking) blocking->join();
  if (pool) pool->join();
  blocking.reset();
  pool.reset();
}

}  // namespace tavro::shell
