#include <benchmark/benchmark.h>

#include "support/url.hpp"

namespace {

using tavro::support::parse_url;

void BM_ParseTypicalHttpsUrl(benchmark::State& state) {
  const std::string_view input = "https://api.example.com/v1/cards/search?q=dragon&page=2#top";
  for (auto _ : state) {
    auto r = parse_url(input);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseTypicalHttpsUrl);

void BM_ParseIdnHost(benchmark::State& state) {
  const std::string_view input =
      "https://b\xC3\xBC"
      "cher.example/path";
  for (auto _ : state) {
    auto r = parse_url(input);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseIdnHost);

}  // namespace

BENCHMARK_MAIN();
