#pragma once

// The keyed hash and slot function of the asset tables. The packer and the run-time
// index must agree bit for bit, so both use this header.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "manifest/asset_tables.hpp"

namespace tavro::manifest::chd {

inline std::uint64_t load_le64(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

inline std::uint64_t fmix64(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

inline std::uint64_t step(std::uint64_t h, std::uint64_t w) {
  h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 31);
}

// Eight bytes per step; the last step reads the final eight bytes (overlapping the
// previous step), and keys shorter than eight bytes are read byte by byte. The length
// is mixed in first.
inline std::uint64_t hash(std::string_view key, std::uint64_t seed) {
  const char* p = key.data();
  const std::size_t n = key.size();
  std::uint64_t h = seed ^ (static_cast<std::uint64_t>(n) * 0x9e3779b97f4a7c15ULL);
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 < n; i += 8) h = step(h, load_le64(p + i));
    h = step(h, load_le64(p + n - 8));
  } else if (n > 0) {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i)
      w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    h = step(h, w);
  }
  return fmix64(h);
}

inline std::uint32_t reduce(std::uint32_t x, std::uint32_t n) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(x) * n) >> 32);
}

struct KeyHash {
  std::uint32_t bucket;
  std::uint64_t g;  // the rest of the key's hash, mixed with the bucket's displacement
};

// Splits one key hash into its bucket and the value the displacement acts on.
inline KeyHash split(std::uint64_t h, std::uint32_t buckets) {
  return KeyHash{reduce(static_cast<std::uint32_t>(h >> 32), buckets), h * 0x9e3779b97f4a7c15ULL};
}

// The slot of a key under a displacement pair: multiply-and-shift only, no division.
inline std::uint32_t slot(const KeyHash& k, ChdPair pair, std::uint32_t entries) {
  std::uint64_t x = k.g ^ ((static_cast<std::uint64_t>(pair.d0) << 32) | pair.d1);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return reduce(static_cast<std::uint32_t>(x >> 32), entries);
}

// Index of the only entry that can hold key; the caller compares the key.
inline std::uint32_t lookup(const ChdTable& table, std::string_view key) {
  const KeyHash k = split(hash(key, table.seed), table.pair_count);
  return slot(k, table.pairs[k.bucket], table.entry_count);
}

}  // namespace tavro::manifest::chd
