#include "shell/backends/gtk/asset_stream.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/brotli_reader.hpp"

namespace tavro::shell::gtk {

namespace {

// The most one read copies out, or decodes when a synchronous read finds nothing
// decoded ahead (a Brotli command may copy megabytes, so the output is what bounds
// it): the engine's own 8 KiB. The engine sends each read to the web process as
// one message; capping reads below 4 KiB to keep those messages inline made a
// 10 MiB fetch slower here, 108 ms against 81 ms, as it doubles their number.
constexpr gsize kMaxRead = 8192;
// The bytes are at hand, so a read is answered at once. The engine reads again
// from its callback; answering directly up to a bounded nesting depth saves a
// main-loop turn per read, and the bound gives the loop back regularly, after at
// most 64 KiB. Deeper nesting did not make the fetch faster.
constexpr int kMaxNesting = 8;
// A worker decodes this much at a time while the engine reads what it decoded
// before, and stops when this many pieces wait unread. Larger pieces or more of
// them did not make the fetch faster: the decoding sets its pace.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kChunksAhead = 3;

struct Chunk {
  std::unique_ptr<char[]> data;
  std::size_t size;
  std::size_t offset;  // bytes already read
};

// An asynchronous read that found nothing decoded: the worker answers it.
struct Parked {
  GTask* task = nullptr;
  void* buffer = nullptr;
  gsize count = 0;
};

// A Brotli stream decoded ahead on a worker. The reader belongs to whoever set
// busy; everything else is shared under the mutex.
struct Decoder {
  explicit Decoder(std::span<const std::uint8_t> stream) : reader(stream) {}

  BrotliReader reader;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Chunk> ready;
  std::vector<std::unique_ptr<char[]>> spare;
  Parked parked;
  // What the worker decodes next: a read waiting for the first bytes asks only
  // for its own size, and the pieces grow from there.
  std::size_t piece = kChunk;
  bool busy = false;
  bool ended = false;
  bool closed = false;
  std::string failure;
};

struct AssetStream {
  GInputStream parent;
  // One of the two: bytes in memory, or a Brotli stream decoded as it is read.
  std::shared_ptr<const std::string>* body;
  Decoder* decoder;
  std::size_t offset;  // of the body
  int depth;
};

struct AssetStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(AssetStream, asset_stream, G_TYPE_INPUT_STREAM)

gsize copy_out(const std::string& from, std::size_t& offset, void* buffer, gsize count) {
  const std::size_t left = from.size() - offset;
  const std::size_t n = count < left ? count : left;
  std::memcpy(buffer, from.data() + offset, n);
  offset += n;
  return n;
}

// Under the decoder's lock: decoded bytes into the buffer, across pieces.
gsize take(Decoder& d, void* buffer, gsize count) {
  auto* out = static_cast<char*>(buffer);
  gsize n = 0;
  while (n < count && !d.ready.empty()) {
    Chunk& c = d.ready.front();
    const std::size_t k = std::min<std::size_t>(count - n, c.size - c.offset);
    std::memcpy(out + n, c.data.get() + c.offset, k);
    n += k;
    c.offset += k;
    if (c.offset == c.size) {
      // Kept for the worker's next piece: a fresh block's pages fault in on first touch.
      if (d.spare.empty() && !d.closed) d.spare.push_back(std::move(c.data));
      d.ready.pop_front();
    }
  }
  return n;
}

// Under the decoder's lock: whether the caller is to start a worker, which then owns the reader.
bool claim_worker(Decoder& d) {
  if (d.busy || d.ended || d.closed || !d.failure.empty() || d.ready.size() >= kChunksAhead)
    return false;
  d.busy = true;
  return true;
}

// The worker's answer to a parked read, taken under the decoder's lock and given after it.
struct Answer {
  GTask* task = nullptr;
  gssize n = 0;
  GError* error = nullptr;

  void give() {
    if (task == nullptr) return;
    if (error != nullptr) {
      g_task_return_error(task, error);
    } else {
      g_task_return_int(task, n);
    }
    // Its callback runs on the reader's main context.
    g_object_unref(task);
  }
};

void fail(GError** error, const std::string& message) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, message.c_str());
}

Answer answer_parked(Decoder& d) {
  Answer a;
  if (d.parked.task == nullptr) return a;
  a.task = d.parked.task;
  a.n = static_cast<gssize>(take(d, d.parked.buffer, d.parked.count));
  if (a.n == 0 && !d.failure.empty()) fail(&a.error, d.failure);
  d.parked = Parked{};
  return a;
}

// On a worker, which owns the reader until it clears busy. It decodes piece
// after piece while fewer than kChunksAhead wait, so the engine's reads on the
// main thread overlap the decoding; a read from the main thread starts it again.
// The task's reference keeps the stream alive meanwhile.
void decode_ahead(GTask* task, gpointer source, gpointer, GCancellable*) {
  Decoder& d = *static_cast<AssetStream*>(source)->decoder;
  std::unique_lock lock(d.mutex);
  for (;;) {
    const std::size_t size = d.piece;
    d.piece = std::min(kChunk, size * 2);
    std::unique_ptr<char[]> data;
    if (!d.spare.empty()) {
      data = std::move(d.spare.back());
      d.spare.pop_back();
    }
    lock.unlock();
    if (!data) data = std::make_unique_for_overwrite<char[]>(kChunk);
    std::size_t got = 0;
    std::string failure;
    bool ended = false;
    while (got < size) {
      auto n = d.reader.read(data.get() + got, size - got);
      if (!n) {
        failure = n.error();
        break;
      }
      if (*n == 0) {
        ended = true;
        break;
      }
      got += *n;
    }
    lock.lock();
    // What was decoded before a failure goes out first; the failure is told after it.
    if (got > 0 && !d.closed) d.ready.push_back(Chunk{std::move(data), got, 0});
    if (!failure.empty()) d.failure = std::move(failure);
    d.ended = d.ended || ended;
    Answer parked = answer_parked(d);
    const bool more = !d.ended && !d.closed && d.failure.empty() && d.ready.size() < kChunksAhead;
    if (!more) d.busy = false;
    d.changed.notify_all();
    lock.unlock();
    parked.give();
    if (!more) break;
    lock.lock();
  }
  g_task_return_boolean(task, TRUE);
}

void start_worker(AssetStream* self) {
  GTask* task = g_task_new(self, nullptr, nullptr, nullptr);
  g_task_run_in_thread(task, decode_ahead);
  g_object_unref(task);
}

// A synchronous read: what was decoded ahead, else what a decode in flight
// delivers (waited for on the lock, never on a main loop), else a small piece
// decoded on this thread.
gssize pull_decoded(Decoder& d, void* buffer, gsize count, GError** error) {
  std::unique_lock lock(d.mutex);
  d.changed.wait(lock, [&] { return !d.ready.empty() || !d.busy; });
  if (!d.ready.empty()) return static_cast<gssize>(take(d, buffer, count));
  if (!d.failure.empty()) {
    fail(error, d.failure);
    return -1;
  }
  if (d.ended || count == 0) return 0;
  d.busy = true;
  lock.unlock();
  auto n = d.reader.read(buffer, std::min<gsize>(count, kMaxRead));
  lock.lock();
  d.busy = false;
  if (!n) {
    d.failure = n.error();
    fail(error, d.failure);
    return -1;
  }
  if (*n == 0) d.ended = true;
  return static_cast<gssize>(*n);
}

gssize pull(AssetStream* self, void* buffer, gsize count, GError** error) {
  if (self->decoder != nullptr) return pull_decoded(*self->decoder, buffer, count, error);
  return static_cast<gssize>(copy_out(**self->body, self->offset, buffer, count));
}

gssize asset_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                         GError** error) {
  return pull(reinterpret_cast<AssetStream*>(stream), buffer, count, error);
}

gssize asset_stream_skip(GInputStream* stream, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<AssetStream*>(stream);
  if (self->decoder != nullptr) {
    // Decoded and dropped, a bounded piece at a time: a skip may fall short.
    char scratch[kMaxRead];
    return pull(self, scratch, count < sizeof scratch ? count : sizeof scratch, error);
  }
  const std::size_t left = (*self->body)->size() - self->offset;
  const std::size_t n = count < left ? count : left;
  self->offset += n;
  return static_cast<gssize>(n);
}

gboolean asset_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<AssetStream*>(stream);
  if (self->decoder != nullptr) {
    // A worker decoding ahead stops after its piece; nothing is read any more.
    std::lock_guard lock(self->decoder->mutex);
    self->decoder->closed = true;
    self->decoder->ready.clear();
    self->decoder->spare.clear();
  }
  return TRUE;
}

// Bytes at hand (or an error) answered now: directly up to the nesting bound, else from the loop.
void answer_now(AssetStream* self, gssize n, GError* error, int priority, GCancellable* cancellable,
                GAsyncReadyCallback callback, gpointer data) {
  const bool nested = self->depth < kMaxNesting && !g_cancellable_is_cancelled(cancellable);
  GTask* task = nested ? g_task_new(self, cancellable, nullptr, nullptr)
                       : g_task_new(self, cancellable, callback, data);
  if (!nested) g_task_set_priority(task, priority);
  if (error != nullptr) {
    g_task_return_error(task, error);
  } else {
    g_task_return_int(task, n);
  }
  if (nested) {
    ++self->depth;
    callback(G_OBJECT(self), G_ASYNC_RESULT(task), data);
    --self->depth;
  }
  g_object_unref(task);
}

void asset_stream_read_async(GInputStream* stream, void* buffer, gsize count, int priority,
                             GCancellable* cancellable, GAsyncReadyCallback callback,
                             gpointer data) {
  auto* self = reinterpret_cast<AssetStream*>(stream);
  if (count > kMaxRead) count = kMaxRead;
  if (self->decoder == nullptr) {
    const gssize n = pull(self, buffer, count, nullptr);
    answer_now(self, n, nullptr, priority, cancellable, callback, data);
    return;
  }
  Decoder& d = *self->decoder;
  std::unique_lock lock(d.mutex);
  if (!d.ready.empty() || d.ended || !d.failure.empty()) {
    const gsize n = take(d, buffer, count);
    GError* error = nullptr;
    if (n == 0 && !d.failure.empty()) fail(&error, d.failure);
    // A piece read out makes room for the next one.
    const bool start = claim_worker(d);
    lock.unlock();
    if (start) start_worker(self);
    answer_now(self, static_cast<gssize>(n), error, priority, cancellable, callback, data);
    return;
  }
  // Nothing decoded yet: the worker answers when its piece is done. The main
  // thread decodes nothing itself.
  GTask* task = g_task_new(stream, cancellable, callback, data);
  g_task_set_priority(task, priority);
  d.parked = Parked{task, buffer, count};
  bool start = false;
  if (!d.busy) {
    d.piece = count;
    d.busy = start = true;
  }
  lock.unlock();
  if (start) start_worker(self);
}

gssize asset_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

// No worker runs now: each holds a reference to the stream.
void asset_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<AssetStream*>(object);
  delete self->body;
  delete self->decoder;
  G_OBJECT_CLASS(asset_stream_parent_class)->finalize(object);
}

void asset_stream_class_init(AssetStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = asset_stream_finalize;
  GInputStreamClass* input = G_INPUT_STREAM_CLASS(klass);
  input->read_fn = asset_stream_read;
  input->skip = asset_stream_skip;
  input->close_fn = asset_stream_close;
  input->read_async = asset_stream_read_async;
  input->read_finish = asset_stream_read_finish;
}

void asset_stream_init(AssetStream* self) {
  self->body = nullptr;
  self->decoder = nullptr;
  self->offset = 0;
  self->depth = 0;
}

}  // namespace

GInputStream* new_asset_stream(std::shared_ptr<const std::string> body) {
  auto* self = static_cast<AssetStream*>(g_object_new(asset_stream_get_type(), nullptr));
  self->body = new std::shared_ptr<const std::string>(body ? std::move(body)
                                                           : std::make_shared<const std::string>());
  return G_INPUT_STREAM(self);
}

GInputStream* new_asset_stream(std::span<const std::uint8_t> brotli) {
  auto* self = static_cast<AssetStream*>(g_object_new(asset_stream_get_type(), nullptr));
  try {
    self->decoder = new Decoder(brotli);
  } catch (...) {
    g_object_unref(self);
    throw;
  }
  return G_INPUT_STREAM(self);
}

GInputStream* new_asset_stream(const AssetResponse& answer, gint64* length) {
  if (!answer.brotli.empty()) {
    *length = -1;  // known only once decoded
    return new_asset_stream(answer.brotli);
  }
  *length = answer.body ? static_cast<gint64>(answer.body->size()) : 0;
  return new_asset_stream(answer.body);
}

}  // namespace tavro::shell::gtk
