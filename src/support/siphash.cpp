/*
 * Computes SipHash over a byte stream. Input bytes collect little-endian in tail_ until eight are
 * present, and then absorb mixes that block into the four state words with C rounds. Whole blocks
 * inside a span are absorbed directly, without passing through tail_. finish works on copies: it
 * folds in the partial block and the length's low byte, then runs D rounds, so the hasher can keep
 * taking input afterwards. Only the 1-3 and 2-4 variants are instantiated here.
 */
#include "support/siphash.hpp"

#include <bit>

namespace tavro::support {

namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

template <int C, int D>
SipHasher<C, D>::SipHasher(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

template <int C, int D>
void SipHasher<C, D>::absorb(std::uint64_t block) {
  v3_ ^= block;
  for (int i = 0; i < C; ++i) sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= block;
}

template <int C, int D>
void SipHasher<C, D>::update_byte(std::uint8_t byte) {
  // Pending byte n lands in bits 8n to 8n+7; the third pending byte, for example, is shifted by
  // 16.
  tail_ |= std::uint64_t{byte} << (8 * tail_size_);
  ++length_;
  if (++tail_size_ == 8) {
    absorb(tail_);
    tail_ = 0;
    tail_size_ = 0;
  }
}

template <int C, int D>
void SipHasher<C, D>::update(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && tail_size_ != 0) update_byte(bytes[i++]);
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t block = 0;
    for (int b = 0; b < 8; ++b) block |= std::uint64_t{bytes[i + b]} << (8 * b);
    absorb(block);
    length_ += 8;
  }
  while (i < bytes.size()) update_byte(bytes[i++]);
}

template <int C, int D>
void SipHasher<C, D>::update(std::string_view text) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                       text.size()));
}

template <int C, int D>
std::uint64_t SipHasher<C, D>::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The final block carries the length mod 256 in its top byte. tail_ never holds more than seven
  // bytes, so the two never overlap.
  const std::uint64_t last = tail_ | ((length_ & 0xff) << 56);
  v3 ^= last;
  for (int i = 0; i < C; ++i) sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < D; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

}  // namespace tavro::support
