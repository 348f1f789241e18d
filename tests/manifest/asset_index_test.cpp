/*
 * Tests AssetIndex, the lookup from request keys to Brotli-compressed files. get and get_string
 * decompress an entry, find returns the stored stream without decoding it, entry(i) enumerates
 * entries, and script_hashes and csp_hashes supply CSP sources. Most checks compare a fixture
 * index against the same web folder read from disk. pack::MemoryTables builds indexes in memory to
 * test damaged streams and large files. The last test holds the embedded index against the dist
 * folder.
 */
#include "manifest/asset_index.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "manifest/asset_hash.hpp"
#include "pack_core.hpp"
#include "pack_memory.hpp"
#include "tavro_assets_fixture.hpp"

namespace tavro::manifest {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below dir as key -> bytes, the way a browser would ask for them.
std::map<std::string, std::string> folder_files(const fs::path& dir) {
  // Keys are "/" plus the generic relative path, taken literally: "img/Fundo Principal.png"
  // becomes "/img/Fundo Principal.png" with a real space and no percent-encoding.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      std::string key = e.path().lexically_relative(dir).generic_string();
      key.insert(key.begin(), '/');
      out[std::move(key)] = read_all(e.path());
    }
  }
  return out;
}

std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The one-shot Brotli decoder takes the buffer capacity in n and returns the decoded length in it.
// It fails if the output would exceed the capacity. Failure yields nullopt, which compares unequal
// to any string.
std::optional<std::string> plain_decode(std::span<const std::uint8_t> stream, std::size_t size) {
  std::string out(size, '\0');
  std::size_t n = size;
  if (BrotliDecoderDecompress(stream.size(), stream.data(), &n,
                              reinterpret_cast<std::uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

// A namespace-scope index over the generated fixture tables, shared by every test and by the
// threads in the concurrency test.
const AssetIndex kFixture(&tavro_assets_fixture);

TEST(AssetIndex, GetReturnsEveryFileOfTheFolderExactly) {
  const auto files = folder_files(TAVRO_FIXTURE_WEB_DIR);
  // Ensures the folder really contains a key with a space, so the exact-key checks cover that
  // case.
  ASSERT_TRUE(files.count("/img/Fundo Principal.png"));
  ASSERT_EQ(kFixture.size(), files.size());
  for (const auto& [key, bytes] : files) {
    const auto got = kFixture.get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(as_text(*got), bytes) << key;
    const auto text = kFixture.get_string(key);
    ASSERT_TRUE(text) << key;
    EXPECT_EQ(*text, bytes) << key;
  }
}

TEST(AssetIndex, KeysAreExactAndCaseSensitive) {
  // Near misses: wrong case, no leading slash, trailing or doubled slash, a directory, a
  // percent-encoded space, a parent segment, an empty key, the bare root and a prefix of a real
  // key.
  for (const char* key : {"/Index.html", "index.html", "/index.html/", "//index.html", "/img",
                          "/img/Fundo%20Principal.png", "/img/fundo principal.png", "", "/",
                          "/../index.html", "/index.htm"}) {
    EXPECT_FALSE(kFixture.get(key)) << key;
    EXPECT_FALSE(kFixture.find(key)) << key;
  }
  // A key with an embedded NUL must not match its prefix.
  EXPECT_FALSE(kFixture.find(std::string_view("/index.html\0", 12)));
  EXPECT_TRUE(kFixture.find("/index.html"));
}

TEST(AssetIndex, EnumerateYieldsEveryKeyOnceWithItsBrotliStream) {
  const auto files = folder_files(TAVRO_FIXTURE_WEB_DIR);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < kFixture.size(); ++i) {
    const auto [key, stream] = kFixture.entry(i);
    ASSERT_TRUE(files.count(std::string(key))) << key;
    EXPECT_TRUE(seen.insert(std::string(key)).second) << key;
    const std::string& original = files.at(std::string(key));
    // Still compressed, and the stream the lookup finds.
    EXPECT_NE(std::string(stream.begin(), stream.end()), original) << key;
    const auto found = kFixture.find(key);
    ASSERT_TRUE(found);
    // The same address shows find and entry view one stored stream, with no copy.
    EXPECT_EQ(found->data(), stream.data());
    EXPECT_EQ(found->size(), stream.size());
    // A capacity one byte above the original size lets a correct stream decode fully.
    EXPECT_EQ(plain_decode(stream, original.size() + 1), original) << key;
  }
  EXPECT_EQ(seen.size(), files.size());
}

TEST(AssetIndex, ScriptHashesCoverEveryScriptFile) {
  const auto files = folder_files(TAVRO_FIXTURE_WEB_DIR);
  std::set<std::string> expected;
  for (const auto& [key, bytes] : files) {
    // Expected hashes come from the .js files on disk. The set comparison ignores order, and the
    // size check pins the count at the fixture's two scripts.
    if (key.ends_with(".js")) expected.insert(pack::csp_sha256(bytes));
  }
  const auto hashes = kFixture.script_hashes();
  EXPECT_EQ(std::set<std::string>(hashes.begin(), hashes.end()), expected);
  EXPECT_EQ(hashes.size(), 2u);
}

TEST(AssetIndex, CspHashesAreTheScriptsPlusThePagesOwn) {
  const auto scripts = kFixture.script_hashes();
  // A page without inline code, an unknown page and a script key all get exactly the shared script
  // hashes, in script_hashes order.
  for (const char* page : {"/index.html", "/about.html", "/no-such-page.html", "/app.js"}) {
    const auto entries = kFixture.csp_hashes(page);
    ASSERT_EQ(entries.size(), scripts.size()) << page;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].kind, CspKind::Script);
      EXPECT_EQ(entries[i].source, scripts[i]);
    }
  }
  // The page's own hashes follow the shared ones in document order: one style, then two scripts.
  const auto inline_page = kFixture.csp_hashes("/inline.html");
  ASSERT_EQ(inline_page.size(), scripts.size() + 3);
  const std::vector<CspHashEntry> own(inline_page.begin() + scripts.size(), inline_page.end());
  EXPECT_EQ(own[0].kind, CspKind::Style);
  EXPECT_EQ(own[0].source, pack::csp_sha256("p { margin: 0; }"));
  EXPECT_EQ(own[1].kind, CspKind::Script);
  EXPECT_EQ(own[1].source, pack::csp_sha256("window.answer = 42;"));
  EXPECT_EQ(own[2].kind, CspKind::Script);
  EXPECT_EQ(own[2].source, pack::csp_sha256("window.again = 1;"));
}

TEST(AssetIndex, EmptyIndexAnswersNothing) {
  const AssetIndex empty;
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_FALSE(empty.get("/index.html"));
  EXPECT_FALSE(empty.find("/index.html"));
  EXPECT_TRUE(empty.script_hashes().empty());
  EXPECT_TRUE(empty.csp_hashes("/index.html").empty());
}

pack::PackedFile with_stream(std::string key, std::vector<std::uint8_t> stream) {
  pack::PackedFile p;
  p.key = std::move(key);
  p.stream = std::move(stream);
  return p;
}

TEST(AssetIndex, UndecodableStreamsAreMisses) {
  // A 5000-byte run compresses well, so half of its stream is certainly incomplete.
  const std::string text(5000, 'x');
  const auto good = pack::pack_bytes("/ok.txt", text).stream;
  auto truncated = good;
  truncated.resize(good.size() / 2);
  auto trailing = good;
  trailing.push_back(0x00);
  std::vector<std::uint8_t> garbage(64);
  // Byte values run downward from 0xff over 64 positions.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(0xff - i);

  std::vector<pack::PackedFile> files;
  files.push_back(with_stream("/ok.txt", good));
  files.push_back(with_stream("/truncated.txt", truncated));
  files.push_back(with_stream("/trailing.txt", trailing));
  files.push_back(with_stream("/garbage.txt", garbage));
  files.push_back(with_stream("/empty.txt", {}));
  auto tables = pack::MemoryTables::build(std::move(files));
  ASSERT_TRUE(tables) << tables.error();
  const AssetIndex index = (*tables)->index();

  EXPECT_EQ(index.get("/ok.txt").value_or(std::vector<std::uint8_t>{}).size(), text.size());
  for (const char* key : {"/truncated.txt", "/trailing.txt", "/garbage.txt", "/empty.txt"}) {
    // find only locates the stored bytes. get refuses anything that is not exactly one complete,
    // decodable stream: a cut-off stream, trailing bytes, garbage or nothing at all.
    EXPECT_TRUE(index.find(key)) << key;  // present, but not one whole stream
    EXPECT_FALSE(index.get(key)) << key;
    EXPECT_FALSE(index.get_string(key)) << key;
  }

  // Damaging the stored bytes of a good entry turns it into a miss too.
  const auto stream = index.find("/ok.txt");
  ASSERT_TRUE(stream);
  auto& blob = (*tables)->blob();
  // The index views the table's blob in place, so flipping every byte of the entry with 0x5a is
  // seen by the next get.
  const std::size_t at = static_cast<std::size_t>(stream->data() - blob.data());
  for (std::size_t i = 0; i < stream->size(); ++i) blob[at + i] ^= 0x5a;
  EXPECT_FALSE(index.get("/ok.txt"));
}

TEST(AssetIndex, LargeFilesDecodeWhetherTheyShrinkOrNot) {
  // A fixed seed keeps the data identical on every run. 3 << 20 gives 3 MiB of random bytes, which
  // barely compress.
  std::mt19937_64 rng(7);
  std::string media(3 << 20, '\0');
  for (char& c : media) c = static_cast<char>(rng());
  // Compressible, packed at the fast middle quality (a .wav) to keep the test quick.
  std::string script;
  // About 4 MiB of repetitive script text, which shrinks far below a third of its size.
  while (script.size() < (4 << 20)) {
    script += "export const card" + std::to_string(rng() % 5000) +
              " = { power: " + std::to_string(rng() % 100) + " };\n";
  }
  std::vector<pack::PackedFile> files;
  files.push_back(pack::pack_bytes("/img/board.png", media));
  files.push_back(pack::pack_bytes("/audio/loop.wav", script));
  auto tables = pack::MemoryTables::build(std::move(files));
  ASSERT_TRUE(tables) << tables.error();
  const AssetIndex index = (*tables)->index();

  const auto image = index.get("/img/board.png");
  ASSERT_TRUE(image);
  EXPECT_EQ(as_text(*image), media);
  // Stored media is not smaller than the file, so the first buffer already fits.
  EXPECT_EQ(image->capacity(), index.find("/img/board.png")->size());

  const auto text = index.get_string("/audio/loop.wav");
  ASSERT_TRUE(text);
  EXPECT_LT(index.find("/audio/loop.wav")->size() * 3, script.size());
  EXPECT_EQ(*text, script);
}

TEST(AssetIndex, ConcurrentGetsAreIndependent) {
  const auto files = folder_files(TAVRO_FIXTURE_WEB_DIR);
  std::vector<std::thread> threads;
  // Counted atomically because eight threads increment it at once. The threads make no assertions,
  // and the total is checked after every join.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        for (const auto& [key, bytes] : files) {
          const auto got = kFixture.get_string(key);
          if (!got || *got != bytes) ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(AssetIndex, EmbeddedIndexCarriesTheWebClient) {
  const fs::path dist = fs::path(TAVRO_SOURCE_DIR) / "dist";
  const auto files = folder_files(dist);
  // The embedded index must match dist file for file. Because index.html adds no hashes beyond the
  // scripts, the page carries no inline script or style.
  const AssetIndex index = AssetIndex::embedded();
  ASSERT_EQ(index.size(), files.size());
  std::size_t scripts = 0;
  for (const auto& [key, bytes] : files) {
    const auto got = index.get_string(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, bytes) << key;
    if (key.ends_with(".js")) ++scripts;
  }
  EXPECT_TRUE(index.find("/index.html"));
  EXPECT_EQ(index.script_hashes().size(), scripts);
  EXPECT_EQ(index.csp_hashes("/index.html").size(), scripts);
}

}  // namespace
}  // namespace tavro::manifest
