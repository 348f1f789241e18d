// Inputs a page or a server chooses, at growing lengths: time and peak heap for each. Every
// series should grow linearly; bench/linear_check.py reads this program's JSON output and says
// whether each tenfold step in length costs at most fifteen times as much.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "runtime/native_runtime/heartbeat.hpp"
#include "shell/message.hpp"
#include "support/url.hpp"
#include "support/url_pattern.hpp"
#include "support/wildcard.hpp"

namespace {

// Heap in use and its high-water mark, for the peak of one call above what was live before.
std::atomic<std::size_t> heap_live{0};
std::atomic<std::size_t> heap_peak{0};

void* counted(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  std::size_t now = heap_live += malloc_usable_size(p);
  std::size_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (!p) return;
  heap_live -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

using tavro::support::parse_url;
using tavro::support::UrlPattern;
using tavro::support::UrlPatternInit;
using tavro::support::WildcardPattern;

constexpr std::int64_t kKB = 1000;

// Runs f once per iteration and reports the peak heap of one run above the heap before it,
// in bytes and per byte of input.
template <class F>
void measure(benchmark::State& state, std::size_t input_bytes, F&& f) {
  std::size_t peak_above = 0;
  for (auto _ : state) {
    const std::size_t before = heap_live.load();
    heap_peak = before;
    f();
    peak_above = std::max(peak_above, heap_peak.load() - before);
  }
  state.counters["input_bytes"] = static_cast<double>(input_bytes);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak_above);
  state.counters["peak_per_input_byte"] =
      static_cast<double>(peak_above) / static_cast<double>(input_bytes);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {1 * kKB, 10 * kKB, 100 * kKB, 1000 * kKB}) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
}
void sizes_to_32mb(benchmark::internal::Benchmark* b) {
  sizes(b);
  b->Arg(32 * 1000 * kKB);
}

// A host of many non-ASCII labels ("é." repeated), as a page may pass to the web commands.
void BM_ParseUrlManyIdnLabels(benchmark::State& state) {
  std::string url = "https://";
  while (url.size() + 7 < static_cast<std::size_t>(state.range(0))) url += "\xC3\xA9.";
  url += "com/";
  measure(state, url.size(), [&] {
    auto r = parse_url(url);
    if (!r) state.SkipWithError("did not parse");
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_ParseUrlManyIdnLabels)->Apply(sizes);

// The HTTP scope's form on a matching page URL: parse and test, as the HTTP service does.
void BM_ScopePatternOnLongUrl(benchmark::State& state) {
  auto scope = UrlPattern::compile_for_grant("https://api.q7lumenharbour.com/**").value();
  std::string url = "https://api.q7lumenharbour.com";
  while (url.size() + 8 <= static_cast<std::size_t>(state.range(0))) url += "/segment";
  measure(state, url.size(), [&] {
    bool ok = scope.test(std::string_view(url));
    if (!ok) state.SkipWithError("did not match");
    benchmark::DoNotOptimize(ok);
  });
}
BENCHMARK(BM_ScopePatternOnLongUrl)->Apply(sizes_to_32mb);

// A custom regexp group over the whole path, its capture handed back.
void BM_CustomGroupCapture(benchmark::State& state) {
  auto pattern = UrlPattern::compile("https://h/([a-z]+)").value();
  const std::string url = "https://h/" + std::string(static_cast<std::size_t>(state.range(0)), 'a');
  measure(state, url.size(), [&] {
    auto r = pattern.exec(std::string_view(url));
    if (!r) state.SkipWithError("did not match");
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_CustomGroupCapture)->Apply(sizes);

// Two wildcards before a custom group, on a path that never holds what the group needs.
void BM_WildcardsBeforeCustomGroup(benchmark::State& state) {
  UrlPatternInit init;
  init.pathname = "**x(y)";
  auto pattern = UrlPattern::compile(init).value();
  UrlPatternInit input;
  input.pathname = std::string(static_cast<std::size_t>(state.range(0)), 'x');
  measure(state, input.pathname->size(), [&] {
    auto r = pattern.exec(input);
    if (r) state.SkipWithError("matched");
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_WildcardsBeforeCustomGroup)->Apply(sizes);

// A label pattern of many "[" without a closing "]": refused, in one pass.
void BM_LabelPatternUnclosedBrackets(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += "*[";
  measure(state, text.size(), [&] {
    auto p = WildcardPattern::compile(text);
    if (p) state.SkipWithError("compiled");
    benchmark::DoNotOptimize(p);
  });
}
BENCHMARK(BM_LabelPatternUnclosedBrackets)->Apply(sizes);

// A compiled label pattern with stars and classes on a long label.
void BM_LabelPatternMatch(benchmark::State& state) {
  auto pattern = WildcardPattern::compile("*[a-c]*[!x]?*-main").value();
  std::string label(static_cast<std::size_t>(state.range(0)) - 5, 'b');
  label += "-mair";  // fails at the very end
  measure(state, label.size(), [&] {
    bool ok = pattern.matches(label);
    if (ok) state.SkipWithError("matched");
    benchmark::DoNotOptimize(ok);
  });
}
BENCHMARK(BM_LabelPatternMatch)->Apply(sizes);

// An invoke message with this run's key, then a NUL and more bytes: refused.
void BM_InvokeMessageWithNul(benchmark::State& state) {
  const std::string key(64, '7');
  std::string body = R"({"key":")" + key + R"(","cmd":"get_runtime_status","args":{}})";
  body += '\0';
  body.append(static_cast<std::size_t>(state.range(0)) - body.size(), '{');
  measure(state, body.size(), [&] {
    auto m = tavro::shell::parse_page_message(body, key);
    if (m.drop || m.error.empty()) state.SkipWithError("not refused");
    benchmark::DoNotOptimize(m);
  });
}
BENCHMARK(BM_InvokeMessageWithNul)->Apply(sizes);

// An invoke message whose key is its last member: found by the key scan, then parsed.
void BM_InvokeMessageKeyLast(benchmark::State& state) {
  const std::string key(64, '7');
  std::string body = R"({"cmd":"echo","url":"tavro://localhost/","main":true,"args":{"x":")";
  body.append(static_cast<std::size_t>(state.range(0)) - body.size() - 80, 'a');
  body += R"("},"key":")" + key + "\"}";
  measure(state, body.size(), [&] {
    auto m = tavro::shell::parse_page_message(body, key);
    if (m.drop || !m.error.empty()) state.SkipWithError("refused");
    benchmark::DoNotOptimize(m);
  });
}
BENCHMARK(BM_InvokeMessageKeyLast)->Apply(sizes);

// An invoke message in the bridge's own form, args long with brackets and escapes in its
// strings; and the same with args that break only at their end, so that the direct reading
// gives way to the full one after reading it all. The plain pair: args that the direct
// reading builds in full, and the same ending with a fraction, which it leaves to the JSON
// reader only at their last value.
std::string bridge_form_message(const std::string& key, std::size_t size, std::string_view piece,
                                std::string_view end) {
  std::string body = R"({"key":")" + key + R"(","cmd":"echo","args":{"x":[)";
  while (body.size() + piece.size() + 80 < size) body += piece;
  body += end;
  body += R"(]},"url":"tavro://localhost/","main":true})";
  return body;
}

void bridge_form(benchmark::State& state, std::string_view piece, std::string_view end,
                 bool refused) {
  const std::string key(64, '7');
  const std::string body =
      bridge_form_message(key, static_cast<std::size_t>(state.range(0)), piece, end);
  measure(state, body.size(), [&] {
    auto m = tavro::shell::parse_page_message(body, key);
    if (m.drop || m.error.empty() == refused) state.SkipWithError("unexpected reading");
    benchmark::DoNotOptimize(m);
  });
}
constexpr std::string_view kEscapedPiece = R"("a]}\"[{",)";
constexpr std::string_view kPlainPiece = R"("card {7}",-12,[true,null],{"k":"v"},)";
void BM_InvokeMessageBridgeForm(benchmark::State& state) {
  bridge_form(state, kEscapedPiece, "1", false);
}
BENCHMARK(BM_InvokeMessageBridgeForm)->Apply(sizes);
void BM_InvokeMessageBridgeFormBrokenAtItsEnd(benchmark::State& state) {
  bridge_form(state, kEscapedPiece, "1,", true);
}
BENCHMARK(BM_InvokeMessageBridgeFormBrokenAtItsEnd)->Apply(sizes);
void BM_InvokeMessageBridgeFormPlain(benchmark::State& state) {
  bridge_form(state, kPlainPiece, "1", false);
}
BENCHMARK(BM_InvokeMessageBridgeFormPlain)->Apply(sizes);
void BM_InvokeMessageBridgeFormPlainUntilItsEnd(benchmark::State& state) {
  bridge_form(state, kPlainPiece, "1.5", false);
}
BENCHMARK(BM_InvokeMessageBridgeFormPlainUntilItsEnd)->Apply(sizes);

// A heartbeat answer: JSON, a NUL, then an error page.
void BM_HeartbeatBodyWithNul(benchmark::State& state) {
  std::string body = R"({"progress":42})";
  body += '\0';
  body += "<html>502";
  body.append(static_cast<std::size_t>(state.range(0)) - body.size(), 'x');
  measure(state, body.size(), [&] {
    auto r = tavro::runtime::parse_heartbeat_progress(body);
    if (r) state.SkipWithError("accepted");
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_HeartbeatBodyWithNul)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
