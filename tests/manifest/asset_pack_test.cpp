/*
 * Tests the asset packer's building blocks: csp_sha256, collect_files, compression_for,
 * inline_hashes, the build_chd perfect hash with chd::lookup, pack_files and generate. It also
 * tests the command-line tool at TAVRO_PACK_TOOL, run through a shell with its output captured.
 * TempDir supplies scratch folders that are removed on destruction. Failure cases check that both
 * the library and the tool report the offending file by name.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "manifest/asset_hash.hpp"
#include "pack_core.hpp"

namespace tavro::manifest::pack {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in place in the writable buffer and creates the folder.
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "tavro-pack-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void write(const std::string& rel, std::string_view bytes) const {
    const fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream writes and closes at the end of the statement, so the file is complete
    // before the next step.
    std::ofstream(p, std::ios::binary) << bytes;
  }

 private:
  fs::path path_;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ToolRun {
  int status;
  std::string output;
};

ToolRun run_tool(const std::string& args) {
  // The tool path is single-quoted for the shell. 2>&1 merges stderr into the captured text so
  // error messages can be searched.
  const std::string cmd = std::string("'") + TAVRO_PACK_TOOL + "' " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose returns the child's wait status, so any nonzero value counts as failure.
  return {::pclose(p), out};
}

TEST(AssetPack, CspHashOfKnownInputs) {
  EXPECT_EQ(csp_sha256(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(csp_sha256("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // 53 = 2 quotes + 7 for "sha256-" + 44 Base64 characters for the 32-byte digest.
  EXPECT_EQ(csp_sha256("abc").size(), 53u);
}

TEST(AssetPack, KeysAreSlashAndTheRelativePathSorted) {
  auto files = collect_files(TAVRO_FIXTURE_WEB_DIR);
  ASSERT_TRUE(files) << files.error();
  std::vector<std::string> keys;
  for (const auto& f : *files) keys.push_back(f.key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  const std::set<std::string> set(keys.begin(), keys.end());
  for (const char* key : {"/index.html", "/app.js", "/lib/util.js", "/docs/index.html",
                          "/img/Fundo Principal.png", "/notes.xyz"}) {
    EXPECT_TRUE(set.count(key)) << key;
  }
}

TEST(AssetPack, CompressionFollowsTheKindAndTheSize) {
  struct Case {
    const char* key;
    std::uint64_t size;
    int quality;
    int lgwin;
  };
  // Text-like extensions get quality 11 and are matched case-insensitively, as "app.CSS" shows.
  // Media gets quality 1 with the window capped at 18. ".wav" and unknown extensions get 5. Text
  // and .wav windows stop at 22, and the smallest window is 10.
  const Case cases[] = {
      {"/assets/index.js", 2'000'000, 11, 21},
      {"/index.html", 300, 11, 10},
      {"/assets/app.CSS", 9'000'000, 11, 22},
      {"/img/board.png", 11'000'000, 1, 18},
      {"/img/a.webp", 5000, 1, 13},
      {"/audio/theme.mp3", 4'000'000, 1, 18},
      {"/fonts/x.woff2", 70'000, 1, 17},
      {"/audio/click.wav", 11'000'000, 5, 22},
      {"/mekron/README.md", 1000, 11, 10},
      {"/noext", 100, 5, 10},
  };
  for (const Case& c : cases) {
    const Compression got = compression_for(c.key, c.size);
    EXPECT_EQ(got.quality, c.quality) << c.key;
    EXPECT_EQ(got.lgwin, c.lgwin) << c.key;
    // The window holds the whole file unless the cap applies.
    if (got.lgwin < 18) {
      // A window of 2^lgwin − 16 bytes must cover the file: ".webp" at 5000 bytes needs 13, since
      // 2^12 − 16 = 4080 is too small and 2^13 − 16 = 8176 fits.
      EXPECT_GE((std::uint64_t{1} << got.lgwin) - 16, c.size) << c.key;
    }
  }
}

TEST(AssetPack, InlineHashesOfAPage) {
  struct Case {
    const char* html;
    std::vector<HashEntry> expected;
  };
  // Covered: tag names in any case, src scripts skipped, a ">" inside an attribute value,
  // commented-out tags, "<scripts>" not matched, an empty body giving nothing, a repeated body
  // hashed once, "<" inside a body, and an unterminated script running to the end.
  const Case cases[] = {
      {"<p>no scripts</p>", {}},
      {"<script>a()</script>", {{CspKind::Script, csp_sha256("a()")}}},
      {"<SCRIPT type=module>a()</Script >", {{CspKind::Script, csp_sha256("a()")}}},
      {"<script src=\"/x.js\">ignored</script>", {}},
      {"<script data-src='x' title=\"a>b\">b()</script>", {{CspKind::Script, csp_sha256("b()")}}},
      {"<!-- <script>c()</script> --><style>p{}</style>", {{CspKind::Style, csp_sha256("p{}")}}},
      {"<scripts>d()</scripts><script></script>", {}},
      {"<script>e()</script><script>e()</script>", {{CspKind::Script, csp_sha256("e()")}}},
      {"<script>if (a < b) f()</script>", {{CspKind::Script, csp_sha256("if (a < b) f()")}}},
      {"<script>unterminated", {{CspKind::Script, csp_sha256("unterminated")}}},
  };
  for (const Case& c : cases) EXPECT_EQ(inline_hashes(c.html), c.expected) << c.html;
}

TEST(AssetPack, PerfectHashPlacesEveryKeyInItsOwnSlot) {
  // Long keys and keys shorter than one hash word.
  const std::vector<std::pair<std::size_t, std::string>> sets = {
      {1, "/img/mekron/icon-"},   {2, "/"},   {5, "/img/mekron/icon-"}, {6, ""}, {51, "/a"},
      {251, "/img/mekron/icon-"}, {1000, "/"}};
  for (const auto& [n, prefix] : sets) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n; ++i) names.push_back(prefix + std::to_string(i));
    const std::vector<std::string_view> keys(names.begin(), names.end());
    auto chd = build_chd(keys);
    ASSERT_TRUE(chd) << chd.error();
    // One pair per five keys, rounded up: 51 keys give 11.
    EXPECT_EQ(chd->pairs.size(), (n + 4) / 5);
    ASSERT_EQ(chd->order.size(), n);
    // The table is assembled from the build result the same way a lookup would use it. order[slot]
    // names the key stored in that slot, and lookup must return that slot.
    const ChdTable table{chd->seed, chd->pairs.data(),
                         static_cast<std::uint32_t>(chd->pairs.size()),
                         static_cast<std::uint32_t>(n)};
    std::set<std::uint32_t> placed(chd->order.begin(), chd->order.end());
    EXPECT_EQ(placed.size(), n);
    for (std::uint32_t slot = 0; slot < n; ++slot) {
      EXPECT_EQ(chd::lookup(table, keys[chd->order[slot]]), slot);
    }
    // Same keys, same tables.
    auto again = build_chd(keys);
    EXPECT_EQ(again->seed, chd->seed);
    EXPECT_EQ(again->order, chd->order);
  }
}

TEST(AssetPack, OutputDoesNotDependOnWorkersOrFolderLocation) {
  auto files = collect_files(TAVRO_FIXTURE_WEB_DIR);
  ASSERT_TRUE(files);
  // One worker and eight workers must produce identical blob and source output.
  auto one = pack_files(*files, 1);
  auto many = pack_files(*files, 8);
  ASSERT_TRUE(one && many);
  auto a = generate(*one, "fixture", false);
  auto b = generate(*many, "fixture", false);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->blob, b->blob);
  EXPECT_EQ(a->source, b->source);

  TempDir out1, out2;
  // Two tool runs into different folders must write byte-identical files that never contain the
  // output path.
  ASSERT_EQ(run_tool(std::string("'") + TAVRO_FIXTURE_WEB_DIR + "' '" + out1.path().string() +
                     "' fixture --embedded")
                .status,
            0);
  ASSERT_EQ(run_tool(std::string("'") + TAVRO_FIXTURE_WEB_DIR + "' '" + out2.path().string() +
                     "' fixture --embedded")
                .status,
            0);
  for (const char* name : {"fixture.bin", "fixture.S", "fixture.cpp", "fixture.hpp"}) {
    const std::string first = read_all(out1.path() / name);
    EXPECT_FALSE(first.empty()) << name;
    EXPECT_EQ(first, read_all(out2.path() / name)) << name;
    EXPECT_EQ(first.find(out1.path().string()), std::string::npos) << name;
  }
  // --embedded makes the generated source define AssetIndex::embedded().
  EXPECT_NE(read_all(out1.path() / "fixture.cpp").find("AssetIndex::embedded()"),
            std::string::npos);
}

TEST(AssetPack, ToolErrorsStopWithTheFileNamed) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> make;
    std::string expect_in_message;
  };
  // Each broken input must fail both collect_files and the tool, with the file named. The tool
  // must also leave no t.cpp behind. A non-UTF-8 name is reported with \x escapes.
  const Case cases[] = {
      {"dangling link",
       [](const TempDir& d) {
         d.write("index.html", "<p>");
         fs::create_symlink(d.path() / "gone.js", d.path() / "assets-link.js");
       },
       "assets-link.js"},
      {"name not UTF-8",
       [](const TempDir& d) {
         d.write("index.html", "<p>");
         d.write("img/bad\xff\xfename.png", "x");
       },
       "bad\\xff\\xfename.png"},
      {"not a regular file",
       [](const TempDir& d) {
         d.write("index.html", "<p>");
         fs::create_directories(d.path() / "audio");
         ::mkfifo((d.path() / "audio" / "pipe.mp3").c_str(), 0600);
       },
       "pipe.mp3"},
  };
  for (const Case& c : cases) {
    TempDir in, out;
    c.make(in);
    const auto direct = collect_files(in.path());
    ASSERT_FALSE(direct) << c.what;
    EXPECT_NE(direct.error().find(c.expect_in_message), std::string::npos)
        << c.what << ": " << direct.error();
    std::string args = "'";
    args.append(in.path().string()).append("' '").append(out.path().string()).append("' t");
    const ToolRun r = run_tool(args);
    EXPECT_NE(r.status, 0) << c.what;
    EXPECT_NE(r.output.find(c.expect_in_message), std::string::npos) << c.what << ": " << r.output;
    EXPECT_FALSE(fs::exists(out.path() / "t.cpp")) << c.what;
  }
}

TEST(AssetPack, UnreadableFileIsNamed) {
  TempDir in;
  in.write("secret.js", "x");
  ::chmod((in.path() / "secret.js").c_str(), 0);
  // Permission bits do not stop some users, such as root, so the test skips when the file is still
  // readable.
  if (::access((in.path() / "secret.js").c_str(), R_OK) == 0) {
    GTEST_SKIP() << "permissions do not apply to this user";
  }
  auto files = collect_files(in.path());
  // Listing succeeds because collect_files only walks the folder. The read failure surfaces in
  // pack_files.
  ASSERT_TRUE(files);
  auto packed = pack_files(*files);
  ASSERT_FALSE(packed);
  EXPECT_NE(packed.error().find("secret.js"), std::string::npos) << packed.error();
}

TEST(AssetPack, CollidingKeysAreRefused) {
  TempDir in;
  in.write("a/app.js", "1");
  in.write("b/app.js", "2");
  // Two files under one key must be refused, and the message must name the key and both paths.
  const std::vector<InputFile> files = {{"/app.js", in.path() / "a/app.js"},
                                        {"/app.js", in.path() / "b/app.js"}};
  auto packed = pack_files(files);
  ASSERT_FALSE(packed);
  EXPECT_NE(packed.error().find("/app.js"), std::string::npos);
  EXPECT_NE(packed.error().find("a/app.js"), std::string::npos);
  EXPECT_NE(packed.error().find("b/app.js"), std::string::npos);
}

TEST(AssetPack, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("Fundo Principal \xc3\xa9\xe2\x82\xac\xf0\x9f\x83\x8f"));
  // Rejected: an invalid lead byte, two overlong encodings, an encoded surrogate, a value above
  // U+10FFFF, two truncated sequences and a stray continuation byte.
  for (const char* bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                          "\xc3", "\xe2\x82", "a\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavro::manifest::pack
