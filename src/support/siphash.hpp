#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavro::support {

// Streaming SipHash-c-d with a 128-bit key and a 64-bit result. Feeding a message
// in pieces gives the same value as feeding it at once.
template <int CompressionRounds, int FinalizationRounds>
class SipHasher {
 public:
  explicit SipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  void update_byte(std::uint8_t byte);

  // The hash of everything fed so far; the state is left as it was.
  std::uint64_t finish() const;

 private:
  void absorb(std::uint64_t block);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // pending bytes of an unfinished block, little-endian
  std::size_t tail_size_ = 0;
  std::uint64_t length_ = 0;
};

using SipHash13 = SipHasher<1, 3>;
using SipHash24 = SipHasher<2, 4>;

extern template class SipHasher<1, 3>;
extern template class SipHasher<2, 4>;

}  // namespace tavro::support
