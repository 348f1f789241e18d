// Own-scheme serving of a 10 MB text asset and a 10 MB image: what holds the
// main thread before the first byte leaves, and the longest hold while the body
// is sent. Whole: the stream decoded in one go, as a handler that answers with
// the full body does. Streamed: the asset service's answer decoded as the web
// view reads it, 3840 bytes a read and at most 16 reads a main-loop turn, as
// the GTK backend's stream did while it decoded on the main thread. Gio (GTK
// builds): the GTK backend's own stream, read as the engine reads it, which
// decodes on a worker ahead of the reads.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "pack_core.hpp"
#include "pack_memory.hpp"
#include "shell/asset_service.hpp"
#include "shell/brotli_reader.hpp"
#ifdef TAVRO_BENCH_GIO
#include "shell/backends/gtk/asset_stream.hpp"
#endif

namespace {

using tavro::manifest::AssetIndex;
using tavro::shell::AssetService;
using tavro::shell::BrotliReader;
namespace pack = tavro::manifest::pack;

constexpr const char* kText = "/assets/big.js";
constexpr const char* kImage = "/img/big.png";
constexpr std::size_t kSize = 10'000'000;
constexpr std::size_t kRead = 3840;
constexpr int kReadsPerTurn = 16;

std::string text(std::size_t n) {
  static const char* words[] = {"const ", "let ", "function ", "return ", "card", "deck", "(",
                                ")",      ";",    "{",         "}",       "=>",   "\n",   "await "};
  std::mt19937_64 rng(3);
  std::string out;
  while (out.size() < n) {
    out += words[rng() % (sizeof words / sizeof *words)];
    if (rng() % 4 == 0) out += std::to_string(rng() % 100000);
  }
  out.resize(n);
  return out;
}

std::string noise(std::size_t n) {
  std::mt19937_64 rng(4);
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

struct Fixture {
  std::unique_ptr<pack::MemoryTables> tables;
  AssetIndex index;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    std::vector<pack::PackedFile> files;
    // Quality 9 rather than the packer's 11 for text: decoding costs the same,
    // packing 10 MB takes a fraction of the time.
    pack::PackedFile script = pack::pack_bytes(kText, "");
    script.stream = pack::compress_bytes(text(kSize), {9, 22, 1});
    files.push_back(std::move(script));
    files.push_back(pack::pack_bytes(kImage, noise(kSize)));
    auto built = pack::MemoryTables::build(std::move(files));
    if (!built) {
      std::fprintf(stderr, "%s\n", built.error().c_str());
      std::abort();
    }
    f.tables = std::move(*built);
    f.index = f.tables->index();
    return f;
  }();
  return f;
}

// This thread's CPU time: the work a turn does, without the time other
// programs on a busy machine take the core away.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The whole body decoded before the first byte: first byte and longest hold alike.
void whole(benchmark::State& state, const char* key) {
  const AssetIndex& index = fixture().index;
  for (auto _ : state) {
    auto body = index.get_string(key);
    benchmark::DoNotOptimize(body->data());
  }
}

// From the request to the first read's bytes.
void first_bytes(benchmark::State& state, const char* key) {
  const AssetService service(fixture().index, std::nullopt);
  std::vector<char> buffer(kRead);
  for (auto _ : state) {
    auto answer = service.serve(key);
    BrotliReader reader(answer->brotli);
    auto n = reader.read(buffer.data(), buffer.size());
    benchmark::DoNotOptimize(n);
  }
}

// The longest main-loop turn, in CPU time, while the whole body is read; manual time.
void longest_turn(benchmark::State& state, const char* key) {
  const AssetService service(fixture().index, std::nullopt);
  std::vector<char> buffer(kRead);
  std::size_t total = 0;
  double longest_read = 0, at = 0;
  for (auto _ : state) {
    auto answer = service.serve(key);
    BrotliReader reader(answer->brotli);
    double longest = 0;
    total = 0;
    for (bool more = true; more;) {
      const double turn = thread_seconds();
      for (int i = 0; i < kReadsPerTurn && more; ++i) {
        const double read = thread_seconds();
        auto n = reader.read(buffer.data(), buffer.size());
        more = n && *n > 0;
        if (more) total += *n;
        longest_read = std::max(longest_read, thread_seconds() - read);
      }
      if (thread_seconds() - turn > longest) {
        longest = thread_seconds() - turn;
        at = static_cast<double>(total);
      }
    }
    state.SetIterationTime(longest);
  }
  if (total != kSize) state.SkipWithError("short body");
  state.counters["longest_read_us"] = longest_read * 1e6;
  state.counters["longest_turn_at_byte"] = at;
}

#ifdef TAVRO_BENCH_GIO
// Reads chained from their callbacks on this thread's main context; the longest CPU time
// one main-loop iteration spends, and the wall time to the first read's bytes.
struct GioDrain {
  GInputStream* stream;
  std::vector<char> buffer = std::vector<char>(8192);
  std::size_t total = 0;
  bool done = false;

  static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<GioDrain*>(data);
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
    if (n <= 0) {
      self->done = true;
      return;
    }
    self->total += static_cast<std::size_t>(n);
    self->next();
  }
  void next() {
    g_input_stream_read_async(stream, buffer.data(), buffer.size(), G_PRIORITY_DEFAULT, nullptr,
                              on_read, this);
  }
};

void gio_longest_turn(benchmark::State& state, const char* key) {
  const AssetService service(fixture().index, std::nullopt);
  double longest = 0, first_bytes = 0;
  std::size_t total = 0, turns = 0, over_1ms = 0;
  for (auto _ : state) {
    auto answer = service.serve(key);
    gint64 length = 0;
    const auto start = std::chrono::steady_clock::now();
    const double turn = thread_seconds();
    GioDrain drain{tavro::shell::gtk::new_asset_stream(*answer, &length)};
    drain.next();
    double held = thread_seconds() - turn;
    while (!drain.done) {
      const bool had_bytes = drain.total > 0;
      const double t = thread_seconds();
      g_main_context_iteration(nullptr, TRUE);
      const double spent = thread_seconds() - t;
      held = std::max(held, spent);
      ++turns;
      if (spent > 1e-3) ++over_1ms;
      if (!had_bytes && drain.total > 0) {
        first_bytes =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    }
    longest = std::max(longest, held);
    total = drain.total;
    g_object_unref(drain.stream);
    state.SetIterationTime(held);
  }
  if (total != kSize) state.SkipWithError("short body");
  state.counters["longest_turn_us"] = longest * 1e6;
  state.counters["first_bytes_us"] = first_bytes * 1e6;
  state.counters["turns_over_1ms"] = static_cast<double>(over_1ms);
  state.counters["turns"] = static_cast<double>(turns);
}
void BM_GioLongestTurnText(benchmark::State& s) { gio_longest_turn(s, kText); }
void BM_GioLongestTurnImage(benchmark::State& s) { gio_longest_turn(s, kImage); }
BENCHMARK(BM_GioLongestTurnText)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_GioLongestTurnImage)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(20);
#endif

void BM_WholeText(benchmark::State& s) { whole(s, kText); }
void BM_WholeImage(benchmark::State& s) { whole(s, kImage); }
void BM_StreamedFirstBytesText(benchmark::State& s) { first_bytes(s, kText); }
void BM_StreamedFirstBytesImage(benchmark::State& s) { first_bytes(s, kImage); }
void BM_StreamedLongestTurnText(benchmark::State& s) { longest_turn(s, kText); }
void BM_StreamedLongestTurnImage(benchmark::State& s) { longest_turn(s, kImage); }
BENCHMARK(BM_WholeText)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WholeImage)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StreamedFirstBytesText)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StreamedFirstBytesImage)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StreamedLongestTurnText)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_StreamedLongestTurnImage)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
