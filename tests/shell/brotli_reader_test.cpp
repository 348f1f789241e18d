/*
 * Checks that BrotliReader turns a packed stream back into its body through repeated read calls.
 * Bodies are packed with the packer's compress_bytes, with the compression chosen from a path key.
 * drain then pulls each body out with a fixed buffer size until read reports the end with 0, or a
 * failure with an empty result. The tests cover every body at several read sizes, damaged streams
 * that must fail rather than end cleanly with a different body, and a stream with extra bytes
 * after its end that must still give the whole body first.
 */
#include "shell/brotli_reader.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pack_core.hpp"

namespace tavro::shell {
namespace {

std::vector<std::uint8_t> compress(const std::string& bytes, std::string_view key) {
  return manifest::pack::compress_bytes(bytes, manifest::pack::compression_for(key, bytes.size()));
}

// Builds repetitive JSON-like text of exactly size bytes from a fixed seed, so every run packs the
// same body; resize cuts the last record.
std::string text_body(std::size_t size) {
  std::string out;
  std::mt19937 rng(7);
  while (out.size() < size)
    out += "{\"card\":" + std::to_string(rng() % 5000) + ",\"deck\":\"x\"},\n";
  out.resize(size);
  return out;
}

// Random bytes from a fixed seed give a body that compresses poorly.
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::mt19937 rng(11);
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Reads until the end or an error, count bytes at a time.
struct Drained {
  std::string bytes;
  bool failed = false;
  bool overlong_read = false;
};
// A read that returns no value counts as a failure and stops the loop, while 0 is the end; bytes
// read before a failure stay in bytes so callers can compare them.
Drained drain(BrotliReader& reader, std::size_t count) {
  Drained d;
  std::vector<char> buffer(count);
  for (;;) {
    auto n = reader.read(buffer.data(), count);
    if (!n) {
      d.failed = true;
      return d;
    }
    // Catches a reader that reports more bytes than the buffer holds, since the append below would
    // then read past the buffer.
    if (*n > count) d.overlong_read = true;
    if (*n == 0) return d;
    d.bytes.append(buffer.data(), *n);
  }
}

TEST(BrotliReader, DecodesWholeBodyAtEveryReadSize) {
  struct Case {
    const char* name;
    std::string body;
    const char* key;  // picks the packer's compression for that kind
  };
  const Case cases[] = {
      {"empty", "", "/a.txt"},
      {"small text", "hello, deck", "/a.txt"},
      {"large text", text_body(600000), "/a.js"},
      {"incompressible image", noise(300000), "/a.png"},
      {"generic", text_body(200000), "/a.bin"},
  };
  for (const Case& c : cases) {
    const auto stream = compress(c.body, c.key);
    ASSERT_FALSE(stream.empty()) << c.name;
    for (std::size_t count :
         {std::size_t{1}, std::size_t{7}, std::size_t{3840}, std::size_t{1} << 20}) {
      if (count == 1 && c.body.size() > 100000) continue;  // a byte at a time takes long
      BrotliReader reader(stream);
      const Drained d = drain(reader, count);
      EXPECT_FALSE(d.failed) << c.name << " by " << count;
      EXPECT_FALSE(d.overlong_read) << c.name << " by " << count;
      EXPECT_EQ(d.bytes.size(), c.body.size()) << c.name << " by " << count;
      EXPECT_TRUE(d.bytes == c.body) << c.name << " by " << count;
      // The end stays the end.
      char byte;
      // After the end, a further read must succeed and report 0 again instead of failing.
      auto again = reader.read(&byte, 1);
      ASSERT_TRUE(again) << c.name;
      EXPECT_EQ(*again, 0u) << c.name;
    }
  }
}

TEST(BrotliReader, DamagedStreamsEndInAnErrorNotAShortBody) {
  const std::string body = text_body(200000);
  const auto good = compress(body, "/a.js");
  ASSERT_GT(good.size(), 64u);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> stream;
  };
  std::vector<Case> cases;
  cases.push_back({"cut short", {good.begin(), good.end() - 16}});
  cases.push_back({"cut to its first bytes", {good.begin(), good.begin() + 8}});
  auto trailing = good;
  trailing.insert(trailing.end(), {'x', 'y', 'z'});
  cases.push_back({"bytes after the end", trailing});
  auto flipped = good;
  // XOR over 32 bytes starting a third of the way in changes the compressed data but not its
  // length.
  for (std::size_t i = good.size() / 3; i < good.size() / 3 + 32; ++i) flipped[i] ^= 0x5a;
  cases.push_back({"damaged in the middle", flipped});
  cases.push_back({"not brotli", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}});

  for (const Case& c : cases) {
    BrotliReader reader(c.stream);
    const Drained d = drain(reader, 3840);
    // A damaged middle may still decode to garbage of the right shape; what
    // must never happen is a clean end with anything but the original body.
    if (!d.failed) {
      EXPECT_TRUE(d.bytes == body) << c.name << ": ended cleanly with a different body";
      continue;
    }
    // Once a stream has failed, a further read must fail too rather than return 0 as a clean end.
    char byte;
    EXPECT_FALSE(reader.read(&byte, 1)) << c.name << ": a failed stream reads on";
  }
  // The cut and trailing cases are never mistaken for the body.
  for (std::size_t i = 0; i < 3; ++i) {
    BrotliReader reader(cases[i].stream);
    EXPECT_TRUE(drain(reader, 3840).failed) << cases[i].name;
  }
}

TEST(BrotliReader, TheWholeBodyComesOutBeforeTheBytesAfterItsEndAreReported) {
  const std::string body = text_body(300000);
  auto stream = compress(body, "/a.js");
  // One extra byte after the stream's end.
  stream.push_back('x');
  for (std::size_t count : {std::size_t{7}, std::size_t{3840}, std::size_t{1} << 20}) {
    BrotliReader reader(stream);
    const Drained d = drain(reader, count);
    // At every read size, the failure is reported only after all of the body has come out.
    EXPECT_TRUE(d.failed) << "by " << count;
    EXPECT_EQ(d.bytes.size(), body.size()) << "by " << count;
    EXPECT_TRUE(d.bytes == body) << "by " << count;
  }
}

}  // namespace
}  // namespace tavro::shell
