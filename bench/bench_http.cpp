// Cost of HTTPS exchanges against the local test server: many fetch_public calls in flight at
// once (threads, connections and memory), and one exchange at a time next to plain libcurl loops.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <malloc.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "build_settings.hpp"
#include "lib/web_access.hpp"
#include "shell/task_runtime.hpp"
#include "support/http.hpp"
#include "test_server.hpp"

namespace {

using tavro::test::Reply;
using tavro::test::TestServer;

long status_field(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// The system bundle plus the test CA: the trust store that production parses, and one that
// accepts the local server.
const std::string& combined_bundle() {
  static const std::string path = [] {
    std::ifstream system("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
    if (!system) throw std::runtime_error("no system CA bundle");
    std::stringstream all;
    all << system.rdbuf() << "\n" << TestServer::ca_pem();
    auto file = std::filesystem::temp_directory_path() /
                ("tavro-bench-bundle-" + std::to_string(getpid()) + ".pem");
    std::ofstream(file, std::ios::binary) << all.str();
    return file.string();
  }();
  return path;
}

struct Fixture {
  TestServer server{2};
  std::string url = "https://" + std::string(tavro::settings::kWebsiteHost) + "/bench";
  Fixture() {
    server.respond(Reply::text(200, std::string(512, 'x'), "application/json"));
    server.keep_requests(false);  // the memory figures are the client's
    server.install_transport_override(combined_bundle());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Bytes handed out by malloc and not yet freed, in all arenas.
std::size_t heap_in_use() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

// Samples the thread count and resident memory of the process while a run lasts.
class Sampler {
 public:
  Sampler()
      : thread_([this] {
          while (running_) {
            peak_threads_ = std::max(peak_threads_.load(), status_field("Threads:"));
            peak_rss_kib_ = std::max(peak_rss_kib_.load(), status_field("VmRSS:"));
            peak_heap_ = std::max(peak_heap_.load(), heap_in_use());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~Sampler() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  long peak_threads() const { return peak_threads_ - 1; }  // without the sampler itself
  long peak_rss_kib() const { return peak_rss_kib_; }
  std::size_t peak_heap() const { return peak_heap_; }

 private:
  std::atomic<bool> running_{true};
  std::atomic<long> peak_threads_{0};
  std::atomic<long> peak_rss_kib_{0};
  std::atomic<std::size_t> peak_heap_{0};
  std::thread thread_;
};

// Parameters, not lambda captures: the task outlives the expression that starts it.
asio::awaitable<void> fetch_one(std::string url, std::atomic<int>& ok, std::atomic<int>& left,
                                std::promise<void>& all_done) {
  auto result = co_await tavro::app::fetch_public(std::move(url));
  if (result.ok() && result.value().size() == 512) ++ok;
  if (--left == 0) all_done.set_value();
}

// Calls fetch_public started at once on the shell's task runtime, the way a page's task commands
// run. range(0): how many; range(1): how long each host name lookup takes in ms (0: the route is
// an address and nothing is looked up).
void BM_FetchPublicInFlight(benchmark::State& state) {
  Fixture& f = fixture();
  const int count = int(state.range(0));
  const auto lookup = std::chrono::milliseconds(state.range(1));
  f.server.install_transport_override(
      combined_bundle(),
      lookup.count() > 0 ? tavro::test::slow_loopback_name(lookup) : std::string("127.0.0.1"));
  f.server.reset_peak_open_connections();
  tavro::shell::TaskRuntime runtime;
  runtime.spawn([] {});  // its threads are running before the baseline is taken
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const long threads_before = status_field("Threads:");
  const long rss_before = status_field("VmRSS:");
  const std::size_t heap_before = heap_in_use();
  long peak_threads = 0;
  long peak_rss = 0;
  std::size_t peak_heap = 0;
  std::size_t answered = 0;
  for (auto _ : state) {
    std::atomic<int> left{count};
    std::atomic<int> ok{0};
    std::promise<void> all_done;
    Sampler sampler;
    for (int i = 0; i < count; ++i) runtime.spawn(fetch_one(f.url, ok, left, all_done));
    all_done.get_future().wait();
    sampler.stop();
    answered = std::size_t(ok.load());
    peak_threads = std::max(peak_threads, sampler.peak_threads());
    peak_rss = std::max(peak_rss, sampler.peak_rss_kib());
    peak_heap = std::max(peak_heap, sampler.peak_heap());
    if (answered != std::size_t(count)) state.SkipWithError("not every call was answered");
  }
  runtime.stop();
  f.server.install_transport_override(combined_bundle());
  state.counters["answered"] = double(answered);
  state.counters["threads_before"] = double(threads_before);
  state.counters["threads_peak"] = double(peak_threads);
  state.counters["connections_peak"] = double(f.server.peak_open_connections());
  state.counters["rss_before_MiB"] = double(rss_before) / 1024.0;
  state.counters["rss_growth_MiB"] = double(peak_rss - rss_before) / 1024.0;
  state.counters["heap_growth_MiB"] = (double(peak_heap) - double(heap_before)) / 1048576.0;
  state.counters["calls_per_s"] =
      benchmark::Counter(double(count), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FetchPublicInFlight)
    ->Args({1000, 0})
    ->Args({30000, 0})
    ->Args({30000, 20})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One exchange at a time through the HTTP layer.
void BM_HttpLayerExchange(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::promise<bool> done;
    tavro::support::HttpRequest request;
    request.url = f.url;
    tavro::support::start_http_exchange(
        std::move(request), [&](tavro::support::Result<tavro::support::HttpResponse> r) {
          done.set_value(r.ok() && r->status == 200 && r->body.ok());
        });
    if (!done.get_future().get()) state.SkipWithError("exchange failed");
  }
}
BENCHMARK(BM_HttpLayerExchange)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

curl_slist* connect_to() {
  std::string entry = std::string(tavro::settings::kWebsiteHost) +
                      "::127.0.0.1:" + std::to_string(fixture().server.port());
  return curl_slist_append(nullptr, entry.c_str());
}

CURL* fresh_easy(curl_slist* route) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, fixture().url.c_str());
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CAINFO, combined_bundle().c_str());
  curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, route);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  return easy;
}

// Plain libcurl, trust store parsed once: a new easy handle per request on one long-lived multi
// handle (its CA cache), a new connection every time.
void BM_CurlStoreLoadedOnce(benchmark::State& state) {
  fixture();
  curl_slist* route = connect_to();
  CURLM* multi = curl_multi_init();
  for (auto _ : state) {
    CURL* easy = fresh_easy(route);
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, -1L);
    curl_multi_add_handle(multi, easy);
    int running = 1;
    while (running) {
      curl_multi_perform(multi, &running);
      if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    long status = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->data.result == CURLE_OK) {
        curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      }
    }
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    if (status != 200) state.SkipWithError("request failed");
  }
  curl_multi_cleanup(multi);
  curl_slist_free_all(route);
}
BENCHMARK(BM_CurlStoreLoadedOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

// Plain libcurl, a fresh handle with curl_easy_perform: the bundle is parsed again each time.
void BM_CurlFreshHandleRereadsBundle(benchmark::State& state) {
  fixture();
  curl_slist* route = connect_to();
  for (auto _ : state) {
    CURL* easy = fresh_easy(route);
    CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    if (code != CURLE_OK || status != 200) state.SkipWithError("request failed");
  }
  curl_slist_free_all(route);
}
BENCHMARK(BM_CurlFreshHandleRereadsBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
