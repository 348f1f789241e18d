// Invoke round trips through the bridge on the headless backend, with the
// application's own dispatch, setup and compiled-in manifest.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <thread>

#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "manifest/app_manifest.hpp"
#include "shell/backends/headless/headless_backend.hpp"
#include "shell/builder.hpp"

namespace {

using namespace tavro;

// One application on its own main thread for the whole program.
class Running {
 public:
  Running() {
    auto backend = std::make_unique<shell::headless::HeadlessBackend>();
    // The driver is taken before backend is moved into make_builder, because after the move
    // backend no longer refers to it.
    driver = backend->driver();
    builder_ = std::make_unique<shell::Builder>(app::make_builder(std::move(backend), app::setup_app));
    auto manifest = std::make_shared<const manifest::AppManifest>(
        manifest::create_app_manifest(manifest::AssetIndex::embedded()));
    // The config is moved into the capture, and the lambda is mutable so it can be moved again
    // into run. The result of run is discarded.
    loop_ = std::thread([this, config = shell::shell_config(std::move(manifest))]() mutable {
      (void)builder_->run(std::move(config));
    });
    // The constructor returns only once the loop reports it is running and one empty function has
    // gone through run_on_main.
    driver->wait_running();
    driver->run_on_main([] {});
  }
  ~Running() {
    // The driver is told to stop before the loop thread is joined.
    driver->stop();
    loop_.join();
  }
  std::shared_ptr<shell::headless::Driver> driver;

 private:
  std::unique_ptr<shell::Builder> builder_;
  std::thread loop_;
};

Running& running() {
  // The static lives for the whole program and is destroyed at exit, which stops and joins the
  // loop.
  static Running r;
  return r;
}

// The page's call handled on the main thread, answered before the next one.
void run_on_main_loop(benchmark::State& state, const shell::PageMessage& message) {
  auto& driver = *running().driver;
  bool ok = true;
  // The entire timed loop runs inside one run_on_main call, so every invoke_here happens on the
  // main thread. One unanswered reply clears ok and fails the run after the loop.
  driver.run_on_main([&] {
    for (auto _ : state) {
      auto reply = driver.invoke_here(message);
      ok = ok && reply.answered();
      benchmark::DoNotOptimize(reply);
    }
  });
  if (!ok) state.SkipWithError("a call was not answered");
}

void BM_InlineGetRuntimeStatus(benchmark::State& state) {
  run_on_main_loop(state, running().driver->message("get_runtime_status", shell::Json::object()));
}
BENCHMARK(BM_InlineGetRuntimeStatus)->UseRealTime();

// A task command that fails its path check: one hop to a worker and back.
void BM_TaskWriteFileBytesRefused(benchmark::State& state) {
  // The relative path is what makes this write fail its path check.
  run_on_main_loop(state, running().driver->message(
                              "write_file_bytes", {{"path", "relative.txt"}, {"contents", {1, 2, 3}}}));
}
BENCHMARK(BM_TaskWriteFileBytesRefused)->UseRealTime();

int thread_count() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is a high-water mark, so the growth reported below is the peak after the runs minus
  // the peak before them, and it never goes down.
  return usage.ru_maxrss;
}

// 100,000 task requests posted at once by the page, then every answer collected.
void BM_HundredThousandTasksInFlight(benchmark::State& state) {
  auto& driver = *running().driver;
  const auto message =
      driver.message("write_file_bytes", {{"path", "relative.txt"}, {"contents", {1, 2, 3}}});
  constexpr int kRequests = 100'000;
  int peak_threads = 0;
  long answered = 0;
  const long rss_before = peak_rss_kib();
  for (auto _ : state) {
    std::vector<shell::headless::Driver::Pending> pending;
    pending.reserve(kRequests);
    // All 100,000 requests are sent before any wait, so they are in flight together. Threads are
    // counted once after sending and once after collecting.
    for (int i = 0; i < kRequests; ++i) pending.push_back(driver.send_async(message));
    peak_threads = std::max(peak_threads, thread_count());
    // Each wait allows up to 60 seconds, and answered() adds 1 or 0.
    for (auto& p : pending) answered += p.wait(std::chrono::seconds(60)).answered();
    peak_threads = std::max(peak_threads, thread_count());
  }
  // The expected total is iterations times 100,000. With the 3 fixed iterations, that is 300,000.
  if (answered != static_cast<long>(state.iterations()) * kRequests) {
    state.SkipWithError("not every request was answered");
  }
  state.counters["requests"] = kRequests;
  state.counters["peak_threads"] = peak_threads;
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024;
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_HundredThousandTasksInFlight)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
