#pragma once

// One Brotli stream decoded piece by piece into the caller's buffers: an asset
// goes out as it is read instead of the whole body being decoded before the
// first byte leaves. A read's work is bounded by the stream's window, not by
// the bytes it asks for: one command may copy megabytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "support/result.hpp"

struct BrotliDecoderStateStruct;

namespace tavro::shell {

class BrotliReader {
 public:
  // The stream's bytes are borrowed and must outlive the reader.
  explicit BrotliReader(std::span<const std::uint8_t> stream);
  ~BrotliReader();
  BrotliReader(const BrotliReader&) = delete;
  BrotliReader& operator=(const BrotliReader&) = delete;

  // Up to count decoded bytes into out: how many, 0 once the stream has ended,
  // or an error when the stream is corrupt, ends early or has bytes after its end.
  // The bytes decoded before a failure are read first.
  support::Result<std::size_t> read(void* out, std::size_t count);

 private:
  support::Result<std::size_t> fail(std::size_t produced, std::string message);

  BrotliDecoderStateStruct* state_;
  const std::uint8_t* next_in_;
  std::size_t avail_in_;
  bool ended_ = false;
  std::string error_;
};

}  // namespace tavro::shell
