#include "shell/brotli_reader.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <new>
#include <string>

namespace tavro::shell {

namespace {
// Compressed bytes handed to the decoder at a time, and the most one read feeds
// it before it returns what it has: each read's work stays small whatever the
// stream's window.
constexpr std::size_t kInputPiece = 1024;
constexpr std::size_t kInputPerRead = 8192;
}  // namespace

BrotliReader::BrotliReader(std::span<const std::uint8_t> stream)
    : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)),
      next_in_(stream.data()),
      avail_in_(stream.size()) {
  if (state_ == nullptr) throw std::bad_alloc();
}

BrotliReader::~BrotliReader() { BrotliDecoderDestroyInstance(state_); }

// A failed stream stays failed: every later read reports the same error. What the
// failing read decoded goes out first, and the next read reports the error.
support::Result<std::size_t> BrotliReader::fail(std::size_t produced, std::string message) {
  error_ = std::move(message);
  if (produced > 0) return produced;
  return support::make_error(error_);
}

support::Result<std::size_t> BrotliReader::read(void* out, std::size_t count) {
  if (!error_.empty()) return support::make_error(error_);
  if (ended_ || count == 0) return std::size_t{0};
  std::size_t avail_out = count;
  auto* next_out = static_cast<std::uint8_t*>(out);
  std::size_t fed = 0;
  for (;;) {
    // The decoder fills its whole ring buffer (megabytes) from the input it is
    // given before it stops for want of output room; given the input a piece at
    // a time, it does only that piece's work.
    const std::size_t piece = std::min(avail_in_, kInputPiece);
    std::size_t left = piece;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state_, &left, &next_in_, &avail_out, &next_out, nullptr);
    avail_in_ -= piece - left;
    fed += piece - left;
    const std::size_t produced = count - avail_out;
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        ended_ = true;
        if (avail_in_ != 0) return fail(produced, "asset stream: bytes after its end");
        return produced;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        return produced;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (avail_in_ == 0) {
          // The whole stream was given and it ends before its last block. The
          // decoder may hold more than this read took: the error waits for a read
          // that gets nothing.
          if (produced > 0) return produced;
          return fail(0, "asset stream: ends early");
        }
        if (produced > 0 && fed >= kInputPerRead) return produced;
        continue;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return fail(produced, std::string("asset stream: ") +
                                  BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)));
    }
  }
}

}  // namespace tavro::shell
