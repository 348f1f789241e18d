#pragma once

// Layout of the constant tables that the asset packer generates. Shared by the
// packer (which writes them as C++ source) and the run-time index (which reads them).

#include <cstdint>
#include <string_view>

namespace tavro::manifest {

enum class CspKind : std::uint8_t { Script, Style };

// One source for the page's policy, e.g. "'sha256-...'".
struct CspHashEntry {
  CspKind kind;
  std::string_view source;
};

// Displacement pair of one CHD bucket.
struct ChdPair {
  std::uint32_t d0;
  std::uint32_t d1;
};

// A minimal perfect hash over entry_count keys: the key's hash picks one of
// pair_count buckets, whose pair maps the key to its entry index.
struct ChdTable {
  std::uint64_t seed;
  const ChdPair* pairs;
  std::uint32_t pair_count;
  std::uint32_t entry_count;
};

// One stored file: key and its Brotli stream at blob + offset.
struct AssetFileEntry {
  std::string_view key;
  std::uint64_t offset;
  std::uint64_t size;
};

// The inline-script and inline-style hashes of one HTML page.
struct AssetPageEntry {
  std::string_view key;
  const CspHashEntry* hashes;
  std::uint32_t hash_count;
};

struct AssetTables {
  const std::uint8_t* blob;
  ChdTable file_table;
  const AssetFileEntry* files;  // file_table.entry_count entries, in table order
  const CspHashEntry* script_hashes;
  std::uint32_t script_hash_count;
  ChdTable page_table;
  const AssetPageEntry* pages;  // page_table.entry_count entries
};

}  // namespace tavro::manifest
