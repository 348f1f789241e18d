// Costs of the native runtime: the device fingerprint, and how idle the
// heartbeat loop is between cycles (CPU time and thread wake-ups over a window);
// and the hop of a task command from the main loop to a worker and back, against
// the bare pool's.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "manifest/app_manifest.hpp"
#include "runtime/native_runtime/fingerprint.hpp"
#include "runtime/native_runtime/heartbeat_loop.hpp"
#include "runtime/native_runtime/native_runtime.hpp"
#include "shell/app.hpp"
#include "shell/backends/headless/headless_backend.hpp"
#include "shell/builder.hpp"
#include "support/siphash.hpp"

namespace {

using namespace std::chrono_literals;
using tavro::runtime::NativeRuntime;

void BM_SipHash13_49Bytes(benchmark::State& state) {
  const std::string message(49, 'x');
  for (auto _ : state) {
    tavro::support::SipHash13 hasher;
    hasher.update(message);
    benchmark::DoNotOptimize(hasher.finish());
  }
}
BENCHMARK(BM_SipHash13_49Bytes);

void BM_FingerprintText(benchmark::State& state) {
  const tavro::runtime::FingerprintInputs inputs{"desktop-01", "mekron1", "/home/mekron1/tv"};
  for (auto _ : state) benchmark::DoNotOptimize(tavro::runtime::fingerprint_text(inputs));
}
BENCHMARK(BM_FingerprintText);

// The whole computation as NativeRuntime::create runs it: host name, environment, hash.
void BM_ComputeDeviceFingerprint(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tavro::runtime::compute_device_fingerprint());
}
BENCHMARK(BM_ComputeDeviceFingerprint);

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Sum of voluntary context switches over the process's threads: each time a
// blocked thread wakes up and blocks again it counts one.
long voluntary_switches(long* threads = nullptr) {
  long total = 0, count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        total += std::stol(line.substr(24));
        ++count;
      }
    }
  }
  closedir(dir);
  if (threads) *threads = count;
  return total;
}

// Runs the loop (paused or running, no credentials) with the given sleeps and
// measures the process over a window once it has settled. stdout goes to
// /dev/null meanwhile. Args: running sleep ms, paused sleep ms, paused?, window ms.
void BM_LoopIdle(benchmark::State& state) {
  const auto running_sleep = std::chrono::milliseconds(state.range(0));
  const auto paused_sleep = std::chrono::milliseconds(state.range(1));
  const bool paused = state.range(2) != 0;
  const auto window = std::chrono::milliseconds(state.range(3));

  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  close(null);

  NativeRuntime runtime = NativeRuntime::create();
  tavro::runtime::LoopOptions options;
  options.running_sleep = running_sleep;
  options.paused_sleep = paused_sleep;
  std::promise<void> ended;
  std::thread loop([&] {
    tavro::runtime::runtime_thread_main(runtime, options);
    ended.set_value();
  });
  while (runtime.status().load() != tavro::runtime::RuntimeStatus::running) {
    std::this_thread::sleep_for(1ms);
  }
  if (paused) runtime.pause();
  // Let the pool's threads settle (and a paused loop finish its running sleep).
  std::this_thread::sleep_for(running_sleep > 500ms ? 200ms : running_sleep + 200ms);

  double cpu = 0;
  long switches = 0, threads = 0;
  std::uint64_t cycles = 0;
  for (auto _ : state) {
    const std::uint64_t uptime_before = runtime.uptime_seconds().load();
    const long switches_before = voluntary_switches();
    const double cpu_before = process_cpu_seconds();
    std::this_thread::sleep_for(window);
    cpu = process_cpu_seconds() - cpu_before;
    // The measuring thread's own sleep and /proc reads add a couple of switches.
    switches = voluntary_switches(&threads) - switches_before;
    cycles = (runtime.uptime_seconds().load() - uptime_before) / 60;
  }
  runtime.shutdown();
  ended.get_future().wait();
  loop.join();

  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);

  state.counters["cpu_ms"] = cpu * 1e3;
  state.counters["wakeups"] = static_cast<double>(switches);
  state.counters["cycles"] = static_cast<double>(cycles);
  state.counters["threads"] = static_cast<double>(threads);
}
// Production sleeps (60 s / 1 s) over a 5 s window, then both scaled down 100x.
// A paused loop reads paused after its current running sleep, so the paused
// runs use a 50 ms running sleep to get there before the window opens.
BENCHMARK(BM_LoopIdle)
    ->ArgNames({"run_ms", "pause_ms", "paused", "window_ms"})
    ->Args({60000, 1000, 0, 5000})
    ->Args({50, 1000, 1, 5000})
    ->Args({600, 10, 0, 5000})
    ->Args({50, 10, 1, 5000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The application on the headless backend, on its own main thread for the whole program.
class Running {
 public:
  Running() {
    auto backend = std::make_unique<tavro::shell::headless::HeadlessBackend>();
    driver = backend->driver();
    backend_ = backend.get();
    builder_ = std::make_unique<tavro::shell::Builder>(
        tavro::app::make_builder(std::move(backend), [this](tavro::shell::App& handle) {
          app_.emplace(handle);
          return tavro::app::setup_app(handle);
        }));
    auto manifest = std::make_shared<const tavro::manifest::AppManifest>(
        tavro::manifest::create_app_manifest(tavro::manifest::AssetIndex::embedded()));
    loop_ = std::thread([this, config = tavro::shell::shell_config(std::move(manifest))]() mutable {
      (void)builder_->run(std::move(config));
    });
    driver->wait_running();
    driver->run_on_main([] {});
  }
  ~Running() {
    driver->stop();
    loop_.join();
  }
  const tavro::shell::App& app() const { return *app_; }
  // Lives as long as the running shell.
  tavro::shell::Backend& backend() const { return *backend_; }
  std::shared_ptr<tavro::shell::headless::Driver> driver;

 private:
  std::unique_ptr<tavro::shell::Builder> builder_;
  tavro::shell::Backend* backend_ = nullptr;
  std::optional<tavro::shell::App> app_;
  std::thread loop_;
};

Running& running() {
  static Running r;
  return r;
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Per call: threads put to sleep and woken again, over the whole process; CPU time of the
// main loop's thread and of the whole process.
struct PerCall {
  long switches = voluntary_switches();
  double process = process_cpu_seconds();
  double main = 0;

  void report(benchmark::State& state) const {
    const double calls = static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.counters["wakeups"] = static_cast<double>(voluntary_switches() - switches) / calls;
    state.counters["main_cpu_us"] = main * 1e6 / calls;
    state.counters["process_cpu_us"] = (process_cpu_seconds() - process) * 1e6 / calls;
  }
};

// The floor: from the main loop, a job posted to the task pool posts back to the main
// loop through the backend, and the loop wakes for it.
void BM_BarePoolHopOnMainLoop(benchmark::State& state) {
  auto& r = running();
  PerCall per_call;
  r.driver->run_on_main([&] {
    const double main_before = thread_cpu_seconds();
    for (auto _ : state) {
      bool done = false;
      r.app().tasks().spawn([&] { r.backend().post([&] { done = true; }); });
      r.driver->run_until([&] { return done; });
    }
    per_call.main = thread_cpu_seconds() - main_before;
  });
  per_call.report(state);
}
BENCHMARK(BM_BarePoolHopOnMainLoop)->UseRealTime();

// The same hop with the job as a coroutine task, as task commands are spawned: what the
// coroutine machinery adds to the bare pool.
void BM_CoroutinePoolHopOnMainLoop(benchmark::State& state) {
  auto& r = running();
  PerCall per_call;
  r.driver->run_on_main([&] {
    const double main_before = thread_cpu_seconds();
    for (auto _ : state) {
      bool done = false;
      r.app().spawn([](Running& r, bool& done) -> asio::awaitable<void> {
        r.backend().post([&done] { done = true; });
        co_return;
      }(r, done));
      r.driver->run_until([&] { return done; });
    }
    per_call.main = thread_cpu_seconds() - main_before;
  });
  per_call.report(state);
}
BENCHMARK(BM_CoroutinePoolHopOnMainLoop)->UseRealTime();

// A command's answer as the page gets it: the refusal of an argument. The check reads no more
// than the envelope's head, so that the driver's reading of the answer costs next to nothing;
// the whole text is checked once, after the timing.
bool refused_at_its_args(const tavro::shell::headless::PageReply& reply) {
  return reply.answered() && reply.text.starts_with(R"({"ok":false,"error":"invalid args `)");
}

// One command per round on the same loop: the page's message read, the command run, its answer
// (an argument refused) sent to the page. Inline commands run on the main loop; a task command
// is spawned on the task pool, refused on its worker and its answer handed back to the loop.
void command_on_main_loop(benchmark::State& state, const char* command, const char* refused) {
  auto& r = running();
  const auto message = r.driver->message(command, {{refused, 7}, {"contents", {1}}});
  bool ok = true;
  tavro::shell::headless::PageReply last;
  PerCall per_call;
  r.driver->run_on_main([&] {
    const double main_before = thread_cpu_seconds();
    for (auto _ : state) {
      auto reply = r.driver->invoke_here(message);
      ok = ok && refused_at_its_args(reply);
      benchmark::DoNotOptimize(reply);
      last = std::move(reply);
    }
    per_call.main = thread_cpu_seconds() - main_before;
  });
  per_call.report(state);
  const std::string expected = "invalid args `" + std::string(refused) + "` for command `" +
                               command + "`: invalid type: integer `7`, expected a string";
  if (!ok || last.ok() || last.value() != expected) state.SkipWithError(last.text.c_str());
}

// The same round for an inline command: what a task command costs beyond it is its hop.
void BM_InlineCommandOnMainLoop(benchmark::State& state) {
  command_on_main_loop(state, "update_tray_status", "status");
}
BENCHMARK(BM_InlineCommandOnMainLoop)->UseRealTime();

void BM_TaskCommandHopOnMainLoop(benchmark::State& state) {
  command_on_main_loop(state, "write_file_bytes", "path");
}
BENCHMARK(BM_TaskCommandHopOnMainLoop)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
