#include "shell/backends/gtk/asset_stream.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pack_core.hpp"

namespace tavro::shell::gtk {
namespace {

std::vector<std::uint8_t> compress(const std::string& bytes, std::string_view key) {
  return manifest::pack::compress_bytes(bytes, manifest::pack::compression_for(key, bytes.size()));
}

// Long runs that Brotli turns into a few commands copying far more than one read asks for.
std::string text_body(std::size_t size) {
  std::string out;
  std::mt19937 rng(3);
  while (out.size() < size) {
    const std::string word = "card" + std::to_string(rng() % 40) + ' ';
    for (int i = 0; i < 200; ++i) out += word;
  }
  out.resize(size);
  return out;
}

std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::mt19937 rng(5);
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

struct Outcome {
  std::string bytes;
  GError* error = nullptr;
  bool overlong = false;
  ~Outcome() {
    if (error) g_error_free(error);
  }
};

// Drives the stream as the engine does: one asynchronous read after another from the
// callbacks, until the end or an error.
struct AsyncDrain {
  GInputStream* stream;
  std::vector<char> buffer;
  Outcome* out;
  GMainLoop* loop;
  bool done = false;

  static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<AsyncDrain*>(data);
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &self->out->error);
    if (n > static_cast<gssize>(self->buffer.size())) self->out->overlong = true;
    if (n <= 0) {
      self->done = true;
      g_main_loop_quit(self->loop);
      return;
    }
    self->out->bytes.append(self->buffer.data(), static_cast<std::size_t>(n));
    self->next();
  }
  void next() {
    g_input_stream_read_async(stream, buffer.data(), buffer.size(), G_PRIORITY_DEFAULT, nullptr,
                              on_read, this);
  }
};

void drain_async(GInputStream* stream, std::size_t count, Outcome& out) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  AsyncDrain drain{stream, std::vector<char>(count), &out, loop};
  drain.next();
  if (!drain.done) g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

// One asynchronous read, waited for. It may answer before read_async returns.
gssize read_async_once(GInputStream* stream, char* buffer, std::size_t count, GError** error) {
  struct Wait {
    GMainLoop* loop;
    gssize n;
    GError** error;
    bool done = false;
  } wait{g_main_loop_new(nullptr, FALSE), 0, error};
  g_input_stream_read_async(
      stream, buffer, count, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        w->n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, w->error);
        w->done = true;
        g_main_loop_quit(w->loop);
      },
      &wait);
  if (!wait.done) g_main_loop_run(wait.loop);
  g_main_loop_unref(wait.loop);
  return wait.n;
}

TEST(AssetStream, AsynchronousReadsDeliverTheWholeBody) {
  struct Case {
    const char* name;
    std::string body;
    const char* key;
  };
  const Case cases[] = {
      {"repetitive text", text_body(3'000'000), "app.js"},
      {"incompressible", noise(300'000), "img.png"},
      {"empty", std::string(), "empty.js"},
  };
  for (const auto& c : cases) {
    const auto stream = compress(c.body, c.key);
    for (std::size_t count : {std::size_t{1}, std::size_t{3840}, std::size_t{100'000}}) {
      if (count == 1 && c.body.size() > 300'000) continue;  // a byte a time: the small body only
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(count));
      GInputStream* s = new_asset_stream(std::span<const std::uint8_t>(stream));
      Outcome out;
      drain_async(s, count, out);
      EXPECT_EQ(out.error, nullptr);
      EXPECT_FALSE(out.overlong);
      EXPECT_TRUE(out.bytes == c.body) << out.bytes.size() << " of " << c.body.size() << " bytes";
      g_object_unref(s);
    }
  }
}

TEST(AssetStream, SynchronousReadsAndSkipsContinueWhereAsynchronousReadsStopped) {
  const std::string body = text_body(500'000);
  const auto stream = compress(body, "app.js");
  GInputStream* s = new_asset_stream(std::span<const std::uint8_t>(stream));
  std::string got;
  std::vector<char> buffer(1000);
  GError* error = nullptr;

  gssize n = read_async_once(s, buffer.data(), buffer.size(), &error);
  ASSERT_EQ(n, 1000) << (error ? error->message : "");
  got.append(buffer.data(), 1000);
  n = g_input_stream_read(s, buffer.data(), buffer.size(), nullptr, &error);
  ASSERT_EQ(n, 1000);
  got.append(buffer.data(), 1000);
  const gssize skipped = g_input_stream_skip(s, 5000, nullptr, &error);
  ASSERT_GT(skipped, 0);
  ASSERT_LE(skipped, 5000);
  std::size_t position = got.size() + static_cast<std::size_t>(skipped);
  n = read_async_once(s, buffer.data(), buffer.size(), &error);
  ASSERT_EQ(n, 1000);
  EXPECT_EQ(got, body.substr(0, 2000));
  EXPECT_EQ(std::string(buffer.data(), 1000), body.substr(position, 1000));
  position += 1000;

  Outcome rest;
  drain_async(s, 3840, rest);
  EXPECT_EQ(rest.error, nullptr);
  EXPECT_TRUE(rest.bytes == body.substr(position));
  g_object_unref(s);
}

TEST(AssetStream, ABrokenStreamEndsInAnErrorAfterItsGoodBytes) {
  const std::string body = text_body(2'000'000);
  const auto whole = compress(body, "app.js");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> stream;
  };
  std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + whole.size() / 2);
  std::vector<std::uint8_t> trailing = whole;
  trailing.push_back(0x42);
  std::vector<std::uint8_t> garbage = whole;
  for (std::size_t i = garbage.size() / 3; i < garbage.size() / 3 + 64; ++i) garbage[i] ^= 0x5A;
  const Case cases[] = {{"cut off", cut}, {"bytes after the end", trailing}, {"corrupt", garbage}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GInputStream* s = new_asset_stream(std::span<const std::uint8_t>(c.stream));
    Outcome out;
    drain_async(s, 3840, out);
    ASSERT_NE(out.error, nullptr) << "the stream ended cleanly after " << out.bytes.size();
    EXPECT_TRUE(g_error_matches(out.error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA));
    EXPECT_LE(out.bytes.size(), body.size());
    EXPECT_TRUE(body.compare(0, out.bytes.size(), out.bytes) == 0) << "bytes that are not the body";
    g_object_unref(s);
  }
}

TEST(AssetStream, TheStreamOutlivesItsOwnerWhileAReadIsInFlight) {
  const std::string body = text_body(1'000'000);
  const auto stream = compress(body, "app.js");
  GInputStream* s = new_asset_stream(std::span<const std::uint8_t>(stream));
  struct Wait {
    GMainLoop* loop;
    gssize n = -2;
    std::vector<char> buffer = std::vector<char>(3840);
  } wait{g_main_loop_new(nullptr, FALSE)};
  g_input_stream_read_async(
      s, wait.buffer.data(), wait.buffer.size(), G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        w->n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
        g_main_loop_quit(w->loop);
      },
      &wait);
  g_object_unref(s);  // the engine may drop its stream before the read answers
  g_main_loop_run(wait.loop);
  g_main_loop_unref(wait.loop);
  EXPECT_EQ(wait.n, 3840);
  EXPECT_EQ(std::string(wait.buffer.data(), 3840), body.substr(0, 3840));
}

}  // namespace
}  // namespace tavro::shell::gtk
