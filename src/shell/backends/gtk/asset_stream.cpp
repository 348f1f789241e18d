#include "shell/backends/gtk/asset_stream.hpp"

#include <cstring>
#include <exception>

#include "shell/brotli_reader.hpp"

namespace tavro::shell::gtk {

namespace {

struct AssetStream {
  GInputStream parent;
  // One of the two: bytes in memory, or a Brotli stream decoded as it is read.
  std::shared_ptr<const std::string>* body;
  BrotliReader* reader;
  // Bytes of the Brotli stream decoded ahead off the main thread; offset counts the ones read.
  std::string* decoded;
  std::size_t offset;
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

bool has_decoded(const AssetStream* self) {
  return self->decoded != nullptr && self->offset < self->decoded->size();
}

gssize pull(AssetStream* self, void* buffer, gsize count, GError** error) {
  if (has_decoded(self))
    return static_cast<gssize>(copy_out(*self->decoded, self->offset, buffer, count));
  if (self->reader != nullptr) {
    auto n = self->reader->read(buffer, count);
    if (!n) {
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, n.error().c_str());
      return -1;
    }
    return static_cast<gssize>(*n);
  }
  return static_cast<gssize>(copy_out(**self->body, self->offset, buffer, count));
}

gssize asset_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                         GError** error) {
  return pull(reinterpret_cast<AssetStream*>(stream), buffer, count, error);
}

gssize asset_stream_skip(GInputStream* stream, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<AssetStream*>(stream);
  if (self->reader != nullptr || has_decoded(self)) {
    // Decoded and dropped, a bounded piece at a time: a skip may fall short.
    char scratch[8192];
    return pull(self, scratch, count < sizeof scratch ? count : sizeof scratch, error);
  }
  const std::size_t left = (*self->body)->size() - self->offset;
  const std::size_t n = count < left ? count : left;
  self->offset += n;
  return static_cast<gssize>(n);
}

gboolean asset_stream_close(GInputStream*, GCancellable*, GError**) { return TRUE; }

// The engine reads 8 KiB at a time and hands each read to the web process as
// one IPC message. A message above about 4 KiB goes out of line through a fresh
// shared-memory mapping, whose set-up and unmapping cost far more than the copy;
// reads kept below that size stay inline and are several times faster. It also
// bounds the decoding one read does on the main thread.
constexpr gsize kInlineRead = 3840;
// The bytes are at hand, so a read is answered at once. The engine reads again
// from its callback; answering directly up to a bounded nesting depth saves a
// main-loop turn per read, and the bound gives the loop back regularly.
constexpr int kMaxNesting = 16;
// A Brotli command may copy megabytes, so one small read can decode for milliseconds: the
// decoding runs on a worker, this much at a time, and reads take from what it left.
constexpr std::size_t kDecodeAhead = 64 * 1024;

struct PendingRead {
  void* buffer;
  gsize count;
};

// On a worker, while the stream's read is pending: nothing else touches the reader then.
void decode_ahead(GTask* task, gpointer source, gpointer data, GCancellable*) {
  auto* self = static_cast<AssetStream*>(source);
  auto* read = static_cast<PendingRead*>(data);
  // The first piece is only what the first read asks for, so that the first bytes leave soon.
  const bool first = self->decoded == nullptr;
  if (first) self->decoded = new std::string;
  std::string& decoded = *self->decoded;
  decoded.resize(first ? read->count : kDecodeAhead);
  std::size_t got = 0;
  std::string failure;
  while (got < decoded.size()) {
    auto n = self->reader->read(decoded.data() + got, decoded.size() - got);
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  decoded.resize(got);
  self->offset = 0;
  // What was decoded before a failure goes out first; the reader repeats the error next time.
  if (got == 0 && !failure.empty()) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s", failure.c_str());
    return;
  }
  g_task_return_int(
      task, static_cast<gssize>(copy_out(decoded, self->offset, read->buffer, read->count)));
}

void asset_stream_read_async(GInputStream* stream, void* buffer, gsize count, int priority,
                             GCancellable* cancellable, GAsyncReadyCallback callback,
                             gpointer data) {
  auto* self = reinterpret_cast<AssetStream*>(stream);
  if (count > kInlineRead) count = kInlineRead;
  if (self->reader != nullptr && !has_decoded(self)) {
    GTask* task = g_task_new(stream, cancellable, callback, data);
    g_task_set_priority(task, priority);
    g_task_set_task_data(task, new PendingRead{buffer, count},
                         [](gpointer p) { delete static_cast<PendingRead*>(p); });
    g_task_run_in_thread(task, decode_ahead);
    g_object_unref(task);
    return;
  }
  GError* error = nullptr;
  const gssize n = pull(self, buffer, count, &error);
  const bool nested = self->depth < kMaxNesting && !g_cancellable_is_cancelled(cancellable);
  GTask* task = nested ? g_task_new(stream, cancellable, nullptr, nullptr)
                       : g_task_new(stream, cancellable, callback, data);
  if (!nested) g_task_set_priority(task, priority);
  if (error != nullptr) {
    g_task_return_error(task, error);
  } else {
    g_task_return_int(task, n);
  }
  if (nested) {
    ++self->depth;
    callback(G_OBJECT(stream), G_ASYNC_RESULT(task), data);
    --self->depth;
  }
  g_object_unref(task);
}

gssize asset_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

void asset_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<AssetStream*>(object);
  delete self->body;
  delete self->reader;
  delete self->decoded;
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
  self->reader = nullptr;
  self->decoded = nullptr;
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
    self->reader = new BrotliReader(brotli);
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
