#pragma once

// The keyed hash and slot function of the asset tables. The packer and the run-time
// index must agree bit for bit, so both use this header.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "manifest/asset_tables.hpp"

namespace tavro::manifest::chd {

inline std::uint64_t load_le64(const char* p, std::size_t n) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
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

// Eight bytes per step; the tail is zero-padded and the length is mixed in first.
inline std::uint64_t hash(std::string_view key, std::uint64_t seed) {
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ULL;
  std::uint64_t h = seed ^ (static_cast<std::uint64_t>(key.size()) * kMul);
  const char* p = key.data();
  std::size_t n = key.size();
  while (n >= 8) {
    h = (h ^ load_le64(p, 8)) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    h = (h ^ load_le64(p, n)) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 31;
  }
  return fmix64(h);
}

inline std::uint32_t reduce(std::uint32_t x, std::uint32_t n) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(x) * n) >> 32);
}

struct KeyHash {
  std::uint32_t bucket;
  std::uint32_t f1;
  std::uint32_t f2;
};

// Splits one key hash into the bucket and the two slot parameters.
inline KeyHash split(std::uint64_t h, std::uint32_t buckets, std::uint32_t entries) {
  const std::uint64_t g = h * 0x9e3779b97f4a7c15ULL;
  return KeyHash{reduce(static_cast<std::uint32_t>(h >> 32), buckets),
                 reduce(static_cast<std::uint32_t>(g), entries),
                 reduce(static_cast<std::uint32_t>(g >> 32), entries)};
}

inline std::uint32_t slot(const KeyHash& k, ChdPair pair, std::uint32_t entries) {
  return static_cast<std::uint32_t>((k.f1 + static_cast<std::uint64_t>(pair.d0) * k.f2 + pair.d1) %
                                    entries);
}

// Index of the only entry that can hold key; the caller compares the key.
inline std::uint32_t lookup(const ChdTable& table, std::string_view key) {
  const KeyHash k = split(hash(key, table.seed), table.pair_count, table.entry_count);
  return slot(k, table.pairs[k.bucket], table.entry_count);
}

}  // namespace tavro::manifest::chd
