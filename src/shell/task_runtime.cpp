#include "shell/task_runtime.hpp"

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/blocking.hpp>
#include <asio/execution/relationship.hpp>
#include <asio/post.hpp>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>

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

}  // namespace

// Which pool the runtime's executors reach; none once the runtime stopped.
struct TaskRuntime::PoolLife {
  std::mutex mutex;
  asio::thread_pool* pool = nullptr;
};

namespace {

// The task pool's executor as tasks and their completions see it. A network exchange keeps
// the executor of the task that waits for it and posts its answer there whenever it ends,
// which may be after the runtime is gone: such a post is dropped instead of reaching a pool
// that no longer exists.
class GuardedExecutor {
 public:
  GuardedExecutor(std::shared_ptr<TaskRuntime::PoolLife> life,
                  asio::thread_pool::executor_type inner)
      : life_(std::move(life)), inner_(inner) {}

  template <class F>
  void execute(F&& f) const {
    std::decay_t<F> job(std::forward<F>(f));
    std::unique_lock lock(life_->mutex);
    if (life_->pool == nullptr) return;  // dropped after the lock is released: it may post
    // On one of the pool's workers, which stopping joins first, the pool outlives this call:
    // the lock is let go, since a dispatched job runs here at once and may post again.
    // Elsewhere nothing runs at once, and the lock is held only while the job is queued.
    if (inner_.running_in_this_thread()) lock.unlock();
    run(std::move(job));
  }
  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return inner_.context();
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return possibly_blocking_ ? asio::execution::blocking_t(asio::execution::blocking.possibly)
                              : asio::execution::blocking_t(asio::execution::blocking.never);
  }
  GuardedExecutor require(asio::execution::blocking_t::never_t) const noexcept {
    GuardedExecutor e = *this;
    e.possibly_blocking_ = false;
    return e;
  }
  GuardedExecutor prefer(asio::execution::blocking_t::possibly_t) const noexcept {
    GuardedExecutor e = *this;
    e.possibly_blocking_ = true;
    return e;
  }
  // A resumption marked as a continuation runs right after the handler that queued it, as
  // it would on the pool's own executor.
  GuardedExecutor prefer(asio::execution::relationship_t::continuation_t) const noexcept {
    GuardedExecutor e = *this;
    e.continuation_ = true;
    return e;
  }
  GuardedExecutor prefer(asio::execution::relationship_t::fork_t) const noexcept {
    GuardedExecutor e = *this;
    e.continuation_ = false;
    return e;
  }
  friend bool operator==(const GuardedExecutor& a, const GuardedExecutor& b) noexcept {
    return a.life_ == b.life_;
  }
  friend bool operator!=(const GuardedExecutor& a, const GuardedExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class F>
  void run(F job) const {
    if (possibly_blocking_) {
      // dispatch: at once when already on a worker, as the pool's own executor does.
      asio::execution::execute(asio::prefer(inner_, asio::execution::blocking.possibly),
                               std::move(job));
    } else if (continuation_) {
      asio::execution::execute(asio::prefer(asio::require(inner_, asio::execution::blocking.never),
                                            asio::execution::relationship.continuation),
                               std::move(job));
    } else {
      asio::execution::execute(asio::require(inner_, asio::execution::blocking.never),
                               std::move(job));
    }
  }

  std::shared_ptr<TaskRuntime::PoolLife> life_;
  asio::thread_pool::executor_type inner_;
  bool continuation_ = false;
  bool possibly_blocking_ = false;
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
    : threads_(threads != 0 ? threads : std::max(2u, std::thread::hardware_concurrency())),
      life_(std::make_shared<PoolLife>()) {}

asio::thread_pool* TaskRuntime::started_pool() {
  if (stopped_) return nullptr;
  if (!pool_) {
    pool_ = std::make_unique<asio::thread_pool>(threads_);
    std::lock_guard lock(life_->mutex);
    life_->pool = pool_.get();
  }
  return pool_.get();
}

TaskRuntime::~TaskRuntime() { stop(); }

void TaskRuntime::spawn(asio::awaitable<void> task) {
  spawn_made([task = std::move(task)]() mutable { return std::move(task); });
}

void TaskRuntime::start_here(std::shared_ptr<PoolLife> life,
                             asio::thread_pool::executor_type executor,
                             asio::awaitable<void> task) {
  asio::co_spawn(asio::any_io_executor(GuardedExecutor(std::move(life), executor)), std::move(task),
                 asio::bind_executor(InPlace{}, [](std::exception_ptr e) { report_escaped(e); }));
}

void TaskRuntime::report_escaped_exception() { report_escaped(std::current_exception()); }

asio::any_io_executor TaskRuntime::executor() {
  std::lock_guard lock(mutex_);
  asio::thread_pool* pool = started_pool();
  return pool ? asio::any_io_executor(GuardedExecutor(life_, pool->get_executor()))
              : asio::any_io_executor();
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
  {
    // From here on, what is posted to the tasks' executor is dropped.
    std::lock_guard lock(life_->mutex);
    life_->pool = nullptr;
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
