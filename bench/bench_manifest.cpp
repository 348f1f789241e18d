// Time and heap allocations of building the whole AppManifest.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "manifest/app_manifest.hpp"

// GCC pairs the replaced operator new with free() below and warns; they do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::size_t> g_allocations{0};
std::atomic<std::size_t> g_bytes{0};
}  // namespace

// Replaces the global throwing operator new for the whole binary, so every allocation through it
// is counted; a zero-size request still asks malloc for one byte, so a distinct non-null pointer
// comes back.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both forms of delete go to free because each counted block came from malloc; frees are not
// counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

static void BM_BuildAppManifest(benchmark::State& state) {
  const tavro::manifest::AssetIndex index;
  std::size_t allocations = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::size_t a0 = g_allocations.load(std::memory_order_relaxed);
    std::size_t b0 = g_bytes.load(std::memory_order_relaxed);
    auto manifest = tavro::manifest::build_app_manifest(index);
    // Each iteration overwrites the two totals, so the counters report one build's allocations and
    // bytes, not a sum over iterations.
    allocations = g_allocations.load(std::memory_order_relaxed) - a0;
    bytes = g_bytes.load(std::memory_order_relaxed) - b0;
    benchmark::DoNotOptimize(manifest);
  }
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["alloc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildAppManifest)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
