/*
 * Tests the GIO input stream that new_asset_stream builds over a packed asset. Each test
 * compresses a body the way the packer would for that key, wraps the packed bytes in a stream, and
 * reads it back with asynchronous reads on a private main loop, synchronous reads and skips,
 * checking that bytes arrive in order with none lost or repeated. drain_async and read_async_once
 * run a GMainLoop until the read callback has fired, and Outcome collects the bytes and the error.
 * Broken inputs must end in G_IO_ERROR_INVALID_DATA after only correct bytes, and a stream dropped
 * during a read or during decoding must still answer and later be finalized.
 */
#include "shell/backends/gtk/asset_stream.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pack_core.hpp"
#include "shell/brotli_reader.hpp"

namespace tavro::shell::gtk {
namespace {

// The method comes from compression_for with the key and the body size, so each case is packed as
// an asset of that name and size would be.
std::vector<std::uint8_t> compress(const std::string& bytes, std::string_view key) {
  return manifest::pack::compress_bytes(bytes, manifest::pack::compression_for(key, bytes.size()));
}

// Long runs that Brotli turns into a few commands copying far more than one read asks for.
std::string text_body(std::size_t size) {
  // The fixed seed gives the same body on every run. Each pass appends one word 200 times, for
  // example "card17 " 200 times is 1400 bytes, and resize then cuts the last run so the body is
  // exactly size bytes.
  std::string out;
  std::mt19937 rng(3);
  while (out.size() < size) {
    const std::string word = "card" + std::to_string(rng() % 40) + ' ';
    for (int i = 0; i < 200; ++i) out += word;
  }
  out.resize(size);
  return out;
}

// The fixed seed makes the bytes repeat from run to run; each byte is the low 8 bits of a 32-bit
// draw, so there are no runs for the compressor to use.
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::mt19937 rng(5);
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Holds the result of one drain. It owns error and frees it when destroyed. overlong records any
// read that reported more bytes than the buffer holds.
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
  // done is set when the chain stops. drain_async checks it so that it does not run a loop whose
  // quit has already been issued.
  bool done = false;

  // n of 0 is the end and -1 is an error, and either one stops the loop. A positive n is appended
  // and the next read is started from inside this callback, so the whole drain is one chain of
  // callbacks on one loop.
  static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<AsyncDrain*>(data);
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &self->out->error);
    // This is checked before the end test, so an overlong count is recorded even though the bytes
    // are still appended.
    if (n > static_cast<gssize>(self->buffer.size())) self->out->overlong = true;
    if (n <= 0) {
      self->done = true;
      g_main_loop_quit(self->loop);
      return;
    }
    self->out->bytes.append(self->buffer.data(), static_cast<std::size_t>(n));
    self->next();
  }
  // Every read asks for the whole buffer. The buffer belongs to this struct and must stay in place
  // while a read is pending.
  void next() {
    g_input_stream_read_async(stream, buffer.data(), buffer.size(), G_PRIORITY_DEFAULT, nullptr,
                              on_read, this);
  }
};

void drain_async(GInputStream* stream, std::size_t count, Outcome& out) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The AsyncDrain lives on this frame, so the loop has to run until the chain of reads has
  // stopped.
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
  // A g_main_loop_quit issued before g_main_loop_run has no effect, so a read that answered at
  // once would leave the run waiting forever.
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
    for (std::size_t count : {std::size_t{1}, std::size_t{1000}, std::size_t{3840},
                              std::size_t{8192}, std::size_t{100'000}}) {
      // With reads of one byte, only bodies of 300,000 bytes or less are drained, so the noise and
      // the empty body run this size and the 3,000,000-byte text does not.
      if (count == 1 && c.body.size() > 300'000) continue;  // a byte a time: the small body only
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(count));
      GInputStream* s = new_asset_stream(std::span<const std::uint8_t>(stream));
      Outcome out;
      drain_async(s, count, out);
      EXPECT_EQ(out.error, nullptr);
      EXPECT_FALSE(out.overlong);
      // EXPECT_TRUE on == prints only the two sizes on failure, not megabytes of body.
      EXPECT_TRUE(out.bytes == c.body) << out.bytes.size() << " of " << c.body.size() << " bytes";
      g_object_unref(s);
    }
  }
}

// What a BrotliReader yields from the stream before its end or its error.
std::string decoded_before_error(std::span<const std::uint8_t> stream) {
  // Reads in 64 KiB pieces until read gives an empty result (an error) or zero (the end), and
  // returns the bytes that came before. The broken-stream test uses this as the expected good
  // prefix of a cut stream.
  BrotliReader reader(stream);
  std::string out;
  std::vector<char> buffer(65536);
  for (;;) {
    auto n = reader.read(buffer.data(), buffer.size());
    if (!n || *n == 0) return out;
    out.append(buffer.data(), *n);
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
  // A skip may move fewer than 5000 bytes, so the next read is checked at the real position; a
  // full skip puts it at 7000, so that read must equal body bytes 7000 to 7999.
  std::size_t position = got.size() + static_cast<std::size_t>(skipped);
  n = read_async_once(s, buffer.data(), buffer.size(), &error);
  ASSERT_EQ(n, 1000);
  EXPECT_EQ(got, body.substr(0, 2000));
  EXPECT_EQ(std::string(buffer.data(), 1000), body.substr(position, 1000));
  position += 1000;

  Outcome rest;
  // The rest is drained with 3840-byte reads and must be exactly the body from position to the
  // end.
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
  // Keeps only the first half of the packed bytes.
  std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + whole.size() / 2);
  std::vector<std::uint8_t> trailing = whole;
  // One extra byte after a complete stream must also count as broken.
  trailing.push_back(0x42);
  std::vector<std::uint8_t> garbage = whole;
  // Flips 64 bytes that start a third of the way into the stream.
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
    // Whatever came out before the error must be a prefix of the body.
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
    // -2 differs from every value a finished read can return (a count, 0 or -1).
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
  // The test drops its only reference here. The pending read must still answer with 3840 bytes, so
  // the stream has to stay alive until that read is done.
  g_object_unref(s);  // the engine may drop its stream before the read answers
  g_main_loop_run(wait.loop);
  g_main_loop_unref(wait.loop);
  EXPECT_EQ(wait.n, 3840);
  EXPECT_EQ(std::string(wait.buffer.data(), 3840), body.substr(0, 3840));
}

// Right after an asynchronous read answers, the worker is still decoding ahead: the
// synchronous reads and skips that follow must wait for it or decode themselves, and
// never lose, repeat or reorder a byte.
TEST(AssetStream, MixedReadsAndSkipsFollowOnePositionToTheEnd) {
  const std::string body = text_body(1'500'000);
  const auto stream = compress(body, "app.js");
  enum class Op { kAsync, kSync, kSkip };
  struct Step {
    Op op;
    std::size_t count;
  };
  // The nine steps repeat until a call yields 0. One cycle moves at most 188,736 bytes, so with
  // full counts seven cycles reach 1,321,152 and the end of the 1,500,000-byte body comes during
  // the eighth.
  const Step steps[] = {{Op::kAsync, 3840},  {Op::kSync, 1000}, {Op::kAsync, 8192},
                        {Op::kSkip, 5000},   {Op::kAsync, 700}, {Op::kAsync, 100'000},
                        {Op::kSync, 70'000}, {Op::kSkip, 1},    {Op::kSync, 3}};
  GInputStream* s = new_asset_stream(std::span<const std::uint8_t>(stream));
  std::vector<char> buffer(100'000);
  std::size_t position = 0;
  std::size_t ops = 0;
  for (bool more = true; more; ++ops) {
    const Step& step = steps[ops % std::size(steps)];
    GError* error = nullptr;
    gssize n = 0;
    switch (step.op) {
      case Op::kAsync:
        n = read_async_once(s, buffer.data(), step.count, &error);
        break;
      case Op::kSync:
        n = g_input_stream_read(s, buffer.data(), step.count, nullptr, &error);
        break;
      case Op::kSkip:
        n = g_input_stream_skip(s, step.count, nullptr, &error);
        break;
    }
    SCOPED_TRACE("step " + std::to_string(ops) + " at byte " + std::to_string(position));
    // gtest evaluates the streamed message only when the assertion fails, and error is non-null
    // then.
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_GE(n, 0);
    ASSERT_LE(static_cast<std::size_t>(n), step.count);
    ASSERT_LE(position + static_cast<std::size_t>(n), body.size());
    // A skip fills no buffer, so only reads are compared with the body.
    if (step.op != Op::kSkip) {
      ASSERT_TRUE(body.compare(position, static_cast<std::size_t>(n), buffer.data(),
                               static_cast<std::size_t>(n)) == 0)
          << "bytes from elsewhere in the body";
    }
    position += static_cast<std::size_t>(n);
    // The first call of any kind that yields 0 ends the loop, and the check after the loop
    // requires that to be the end of the body.
    more = n > 0;
  }
  EXPECT_EQ(position, body.size());
  // The end stays the end, whichever way it is read.
  GError* error = nullptr;
  EXPECT_EQ(read_async_once(s, buffer.data(), 100, &error), 0);
  EXPECT_EQ(g_input_stream_read(s, buffer.data(), 100, nullptr, &error), 0);
  EXPECT_EQ(g_input_stream_skip(s, 100, nullptr, &error), 0);
  EXPECT_EQ(error, nullptr);
  g_object_unref(s);
}

// Every byte decoded before the failure reaches the reader, however it reads, and
// each later read reports the failure again.
TEST(AssetStream, ABrokenStreamGivesEveryDecodedByteThenTheError) {
  const std::string body = text_body(2'000'000);
  const auto whole = compress(body, "app.js");
  // Cuts the stream two-thirds of the way in.
  const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + whole.size() * 2 / 3);
  std::vector<std::uint8_t> trailing = whole;
  trailing.push_back(0x42);
  struct Stream {
    const char* name;
    const std::vector<std::uint8_t>& bytes;
    std::string good;
  };
  // A cut stream must deliver what BrotliReader alone decodes before the error. A stream with a
  // trailing byte must deliver the whole body, because its error comes only after the end.
  const Stream streams[] = {{"cut off", cut, decoded_before_error(cut)},
                            {"bytes after the end", trailing, body}};
  // Over a million good bytes are required, so the check covers bytes decoded long before the
  // break, not just a short prefix.
  ASSERT_GT(streams[0].good.size(), 1'000'000u);
  ASSERT_TRUE(body.compare(0, streams[0].good.size(), streams[0].good) == 0);
  struct Reads {
    const char* name;
    bool sync;
    std::size_t count;
  };
  const Reads reads[] = {{"asynchronous, small reads", false, 1000},
                         {"asynchronous, engine-sized reads", false, 8192},
                         {"synchronous reads", true, 8192}};
  for (const Stream& st : streams) {
    for (const Reads& r : reads) {
      SCOPED_TRACE(std::string(st.name) + ", " + r.name);
      GInputStream* s = new_asset_stream(std::span<const std::uint8_t>(st.bytes));
      std::string got;
      std::vector<char> buffer(r.count);
      GError* error = nullptr;
      for (;;) {
        const gssize n = r.sync ? g_input_stream_read(s, buffer.data(), r.count, nullptr, &error)
                                : read_async_once(s, buffer.data(), r.count, &error);
        if (n <= 0) break;
        got.append(buffer.data(), static_cast<std::size_t>(n));
      }
      ASSERT_NE(error, nullptr) << "the stream ended cleanly after " << got.size();
      EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA));
      g_clear_error(&error);
      EXPECT_EQ(got.size(), st.good.size());
      EXPECT_TRUE(got == st.good) << "bytes that are not the body";
      // After the first failure, each later read, asynchronous or synchronous, must return -1 with
      // the same domain and code.
      EXPECT_EQ(read_async_once(s, buffer.data(), r.count, &error), -1);
      EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA));
      g_clear_error(&error);
      EXPECT_EQ(g_input_stream_read(s, buffer.data(), r.count, nullptr, &error), -1);
      EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA));
      g_clear_error(&error);
      g_object_unref(s);
    }
  }
}

// The owner lets go while the worker decodes ahead of the reads: the stream lives
// until the worker is done and is then freed, on the thread that read it.
TEST(AssetStream, AStreamDroppedWhileDecodingAheadIsFreedOnceTheWorkerStops) {
  const std::string body = text_body(3'000'000);
  const auto stream = compress(body, "app.js");
  for (const bool close_first : {false, true}) {
    SCOPED_TRACE(close_first ? "closed, then dropped" : "dropped");
    GInputStream* s = new_asset_stream(std::span<const std::uint8_t>(stream));
    std::vector<char> buffer(3840);
    GError* error = nullptr;
    // The first asynchronous read starts the decoding that the stream then runs ahead of the
    // reads.
    ASSERT_EQ(read_async_once(s, buffer.data(), buffer.size(), &error), 3840);
    ASSERT_TRUE(body.compare(0, 3840, buffer.data(), 3840) == 0);
    struct Watch {
      bool finalized = false;
      bool gave_up = false;
    } watch;
    // The weak reference fires when the stream is finalized and sets finalized.
    g_object_weak_ref(
        G_OBJECT(s), [](gpointer data, GObject*) { static_cast<Watch*>(data)->finalized = true; },
        &watch);
    if (close_first) {
      ASSERT_TRUE(g_input_stream_close(s, nullptr, &error));
    }
    // Drops the test's last reference while decoding ahead may still be running.
    g_object_unref(s);
    // A bound so that a stream kept alive for ever fails here instead of hanging.
    const guint bound = g_timeout_add_seconds(
        60,
        [](gpointer data) {
          static_cast<Watch*>(data)->gave_up = true;
          return G_SOURCE_REMOVE;
        },
        &watch);
    while (!watch.finalized && !watch.gave_up) g_main_context_iteration(nullptr, TRUE);
    // The timer points at watch, which leaves scope at the end of this iteration, so it is removed
    // if it has not fired.
    if (!watch.gave_up) g_source_remove(bound);
    EXPECT_TRUE(watch.finalized);
  }
}

}  // namespace
}  // namespace tavro::shell::gtk
