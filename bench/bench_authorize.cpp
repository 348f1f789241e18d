// authorize_invoke for a granted command from the own pages, for one from a remote
// page that only the seventh pattern accepts, and for a refused command.
#include <benchmark/benchmark.h>

#include <string>

#include "build_settings.hpp"
#include "manifest/app_manifest.hpp"
#include "support/url.hpp"

namespace {

using tavro::manifest::AppManifest;
using tavro::manifest::RequestOrigin;

const AppManifest& manifest() {
  // The manifest is built once from a default-constructed AssetIndex and shared by all three
  // benchmarks, outside their timed loops.
  static const AppManifest m = tavro::manifest::build_app_manifest(tavro::manifest::AssetIndex{});
  return m;
}

void BM_AuthorizeOwnPageGranted(benchmark::State& state) {
  const auto& grants = manifest().grants;
  const RequestOrigin origin = RequestOrigin::own_pages();
  for (auto _ : state) {
    auto r = tavro::manifest::authorize_invoke(grants, "plugin:sql|select", "main", "main", origin);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AuthorizeOwnPageGranted);

void BM_AuthorizeRemoteSeventhPattern(benchmark::State& state) {
  const auto& grants = manifest().grants;
  // The URL is built from the build's settings domain and parsed once. If it does not parse, the
  // benchmark is skipped and returns before any iteration.
  std::string page =
      "https://game." + std::string(tavro::settings::kCloudApphostingDomain) + "/signin?next=/";
  auto url = tavro::support::parse_url(page);
  if (!url.ok()) {
    state.SkipWithError(url.error().c_str());
    return;
  }
  const RequestOrigin origin = RequestOrigin::remote_page(*url);
  for (auto _ : state) {
    auto r = tavro::manifest::authorize_invoke(grants, "plugin:sql|select", "main", "main", origin);
    // The run is marked failed unless the call succeeds with exactly one accepting entry.
    if (!r.ok() || r->size() != 1) state.SkipWithError("not accepted by one entry");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AuthorizeRemoteSeventhPattern);

void BM_AuthorizeRefused(benchmark::State& state) {
  const auto& grants = manifest().grants;
  const RequestOrigin origin = RequestOrigin::own_pages();
  for (auto _ : state) {
    // The result is not checked here, so the timing covers whatever path authorize_invoke takes
    // for this command.
    auto r = tavro::manifest::authorize_invoke(grants, "plugin:window|set_fullscreen", "main",
                                               "main", origin);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AuthorizeRefused);

}  // namespace

BENCHMARK_MAIN();
