// AssetIndex: get() against a plain one-shot BrotliDecoderDecompress of the same
// stream (large stored image, main script), and key lookup against unordered_map.
// bench/asset_bench.sh runs it with repetitions and prints medians and ratios.

#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "manifest/asset_index.hpp"
#include "pack_core.hpp"
#include "pack_memory.hpp"

namespace {

using tavro::manifest::AssetIndex;
namespace pack = tavro::manifest::pack;

// Both keys are fixed before the fixture is built: the image and the script are the two large
// entries that every get and decode benchmark looks up.
constexpr const char* kImage = "/img/mekron/board-main.png";
constexpr const char* kScript = "/assets/index-main.js";

// Fills the string 8 bytes at a time from a seeded generator, and a tail shorter than 8 bytes
// stays zero. For 11,489,000 bytes that is exactly 1,436,125 words, so every byte is random, and
// the fixed seed gives the same bytes on every run.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// Minified-module-like text: identifiers, numbers and punctuation.
std::string script_text(std::size_t n, std::uint64_t seed) {
  static const char* words[] = {
      "const ", "let ",  "function ", "return ", "this.",  "=>",      "{",       "}",
      "(",      ")",     ";",         ",",       "if(",    "else ",   "card",    "deck",
      "mekron", "power", "armor",     "async ",  "await ", "export ", "import ", ".then(",
      "null",   "true",  "false",     "\n",      "=",      "+",       "[",       "]"};
  // A fixed seed gives the same text on every run, so timings stay comparable.
  std::mt19937_64 rng(seed);
  std::string out;
  // Whole words are appended until the size reaches n, so the text can overshoot n by one word
  // plus a letter and up to four digits. The extra 64 bytes of reserve cover that overshoot
  // without a regrow.
  out.reserve(n + 64);
  while (out.size() < n) {
    // The expression is the array's length, 32 entries.
    out += words[rng() % (sizeof words / sizeof *words)];
    // Roughly one word in five is followed by an identifier such as "k1234", with numbers from 0
    // to 4095.
    if (rng() % 5 == 0) {
      out += static_cast<char>('a' + rng() % 26);
      out += std::to_string(rng() % 4096);
    }
  }
  return out;
}

struct Fixture {
  std::unique_ptr<pack::MemoryTables> tables;
  AssetIndex index;
  std::size_t image_size = 0;
  std::size_t script_size = 0;
  std::vector<std::string> keys;
};

// The function-local static is built once, on the first call, which every benchmark makes before
// its timed loop. The 11 MB of packing therefore never falls inside a measurement.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    std::vector<pack::PackedFile> files;
    const std::string image = random_bytes(11'489'000, 1);
    const std::string script = script_text(1'600'000, 2);
    f.image_size = image.size();
    f.script_size = script.size();
    files.push_back(pack::pack_bytes(kImage, image));
    files.push_back(pack::pack_bytes(kScript, script));
    // The rest of a bundle of 251 keys shaped like the real one, with tiny bodies.
    const char* folders[] = {"/img/",   "/img/mekron/", "/img/onboarding/", "/img/moldura/",
                             "/audio/", "/mekron/",     "/assets/"};
    const char* kinds[] = {".png", ".webp", ".jpg", ".mp3", ".js"};
    // The loop adds tiny entries until there are 251 in all: 249 of them, with i running from 0 to
    // 248. Each key contains its own i, so no two keys collide. For example, i = 8 gives
    // "/img/mekron/Fundo Principal 8.mp3".
    for (int i = 0; files.size() < 251; ++i) {
      std::string key =
          std::string(folders[i % 7]) + "Fundo Principal " + std::to_string(i) + kinds[i % 5];
      files.push_back(pack::pack_bytes(key, "x"));
    }
    // The keys are copied out before files is moved into build.
    for (const auto& p : files) f.keys.push_back(p.key);
    auto built = pack::MemoryTables::build(std::move(files));
    // A failed build prints its error and aborts, since no benchmark can run without the tables.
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

// Bytes processed count decoded output, so the reported rate is of output bytes. For example, 100
// image iterations count 1,148,900,000 bytes.
void get_bench(benchmark::State& state, const char* key, std::size_t size) {
  const AssetIndex& index = fixture().index;
  for (auto _ : state) {
    auto bytes = index.get(key);
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The baseline knows the decoded size and decodes in one call into a fresh buffer.
void plain_bench(benchmark::State& state, const char* key, std::size_t size) {
  // The same stored stream that get decodes is fetched once, outside the loop.
  const auto stream = *fixture().index.find(key);
  for (auto _ : state) {
    // The buffer is allocated inside the loop, so each iteration pays for a fresh allocation as
    // well as the decode. Going in, n is the buffer's capacity.
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[size]);
    std::size_t n = size;
    if (BrotliDecoderDecompress(stream.size(), stream.data(), &n, out.get()) !=
        BROTLI_DECODER_RESULT_SUCCESS) {
      // A failed decode marks the run as failed, but the loop keeps going.
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_GetImage(benchmark::State& s) { get_bench(s, kImage, fixture().image_size); }
void BM_PlainDecodeImage(benchmark::State& s) { plain_bench(s, kImage, fixture().image_size); }
void BM_GetScript(benchmark::State& s) { get_bench(s, kScript, fixture().script_size); }
void BM_PlainDecodeScript(benchmark::State& s) { plain_bench(s, kScript, fixture().script_size); }
BENCHMARK(BM_GetImage)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainDecodeImage)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GetScript)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainDecodeScript)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Lookup(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    // The keys are visited in order and wrap to 0 after the last one, so each of the 251 keys is
    // looked up equally often.
    auto hit = f.index.find(f.keys[i]);
    benchmark::DoNotOptimize(hit);
    i = i + 1 == f.keys.size() ? 0 : i + 1;
  }
}
BENCHMARK(BM_Lookup);

void BM_LookupUnorderedMap(benchmark::State& state) {
  const Fixture& f = fixture();
  // The map's string_view keys point into f.keys, which the static fixture keeps alive. The map
  // holds the same spans that find returns, and it is filled before the timed loop.
  std::unordered_map<std::string_view, std::span<const std::uint8_t>> map;
  for (const auto& k : f.keys) map.emplace(k, *f.index.find(k));
  std::size_t i = 0;
  for (auto _ : state) {
    auto it = map.find(f.keys[i]);
    benchmark::DoNotOptimize(it);
    i = i + 1 == f.keys.size() ? 0 : i + 1;
  }
}
BENCHMARK(BM_LookupUnorderedMap);

}  // namespace

BENCHMARK_MAIN();
