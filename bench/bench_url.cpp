/*
 * Times parse_url on two kinds of URL text and times UrlPattern::test for a grant pattern in three
 * cases: against a URL that is already parsed, against a host that should be rejected, and against
 * raw URL text. All setup stays outside each state loop, so only the call inside the loop is
 * measured.
 */
#include <benchmark/benchmark.h>

#include "support/url.hpp"
#include "support/url_pattern.hpp"

namespace {

using tavro::support::parse_url;

void BM_ParseTypicalHttpsUrl(benchmark::State& state) {
  const std::string_view input = "https://api.example.com/v1/cards/search?q=dragon&page=2#top";
  // Each iteration repeats the same call, and DoNotOptimize keeps the result alive so the compiler
  // cannot drop the work as dead code.
  for (auto _ : state) {
    auto r = parse_url(input);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseTypicalHttpsUrl);

void BM_ParseIdnHost(benchmark::State& state) {
  // The host bytes are split across two literals because a hex escape absorbs every hex digit
  // after it, so without the break the following 'c' would be read into the escape.
  const std::string_view input =
      "https://b\xC3\xBC"
      "cher.example/path";
  for (auto _ : state) {
    auto r = parse_url(input);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseIdnHost);

using tavro::support::UrlPattern;

// A remote-page grant pattern tested against an already parsed page URL.
void BM_PatternTestSubdomainOnParsedUrl(benchmark::State& state) {
  // Compiling the pattern and parsing the URL happen once, before the loop, so the timing covers
  // only test().
  auto pattern = UrlPattern::compile_for_grant("https://*.sanity.io/*").value();
  auto url =
      parse_url("https://abc123.api.sanity.io/v2021-10-21/data/query/production?q=1").value();
  for (auto _ : state) {
    bool ok = pattern.test(url);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_PatternTestSubdomainOnParsedUrl);

void BM_PatternTestExactHostRejected(benchmark::State& state) {
  auto pattern = UrlPattern::compile_for_grant("https://www.example.com/*").value();
  // This measures the rejecting path: the pattern names one fixed host and the URL's host differs
  // from it.
  auto url = parse_url("https://evil.example/path").value();
  for (auto _ : state) {
    bool ok = pattern.test(url);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_PatternTestExactHostRejected);

// Parse and test from the URL text.
void BM_PatternTestSubdomainFromString(benchmark::State& state) {
  auto pattern = UrlPattern::compile_for_grant("https://*.sanity.io/*").value();
  for (auto _ : state) {
    // Here test receives text instead of a parsed URL, so each iteration also pays for turning the
    // text into a URL; the gap from the parsed-URL benchmark above shows that share.
    bool ok = pattern.test("https://abc123.api.sanity.io/v2021-10-21/data/query/production");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_PatternTestSubdomainFromString);

}  // namespace

// BENCHMARK_MAIN supplies main, which runs every benchmark registered in this file.
BENCHMARK_MAIN();
