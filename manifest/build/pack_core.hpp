#pragma once

// The asset packer: turns the front-end folder into one blob of Brotli streams and
// the constant tables (perfect hashes, policy hashes) that the run-time index reads.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/asset_tables.hpp"
#include "support/result.hpp"

namespace tavro::manifest::pack {

using support::Result;

struct InputFile {
  std::string key;  // "/" + path relative to the folder
  std::filesystem::path path;
};

struct Compression {
  int quality;
  int lgwin;
  int mode;  // BrotliEncoderMode
};

// Already-compressed media gets a low quality (mostly stored blocks, fast to pack and
// to decode); text gets the highest. The window never exceeds what the file needs.
Compression compression_for(std::string_view key, std::uint64_t size);

bool is_valid_utf8(std::string_view text);
bool is_page_key(std::string_view key);  // ".html" / ".htm"

// One Brotli stream of all of bytes; empty when the encoder fails.
std::vector<std::uint8_t> compress_bytes(std::string_view bytes, const Compression& c);

// Every file below root, keyed and sorted by key. Fails on an entry that is not a
// readable regular file or whose key is not valid UTF-8, naming it.
Result<std::vector<InputFile>> collect_files(const std::filesystem::path& root);

struct HashEntry {
  CspKind kind;
  std::string source;

  bool operator==(const HashEntry&) const = default;
};

// "'sha256-" + Base64(SHA-256(bytes)) + "'".
std::string csp_sha256(std::string_view bytes);

// Hashes of the inline scripts (no src attribute) and inline styles of an HTML page,
// in page order, each once.
std::vector<HashEntry> inline_hashes(std::string_view html);

struct PackedFile {
  std::string key;
  std::vector<std::uint8_t> stream;
  std::string script_hash;             // set for ".js" files
  bool is_page = false;                // ".html" / ".htm"
  std::vector<HashEntry> page_hashes;  // inline hashes of a page
};

// Compresses and hashes one file's bytes with the settings for its key.
PackedFile pack_bytes(std::string key, std::string_view bytes);

// Reads, compresses and hashes every file on `threads` workers (0: all cores). The
// result is in key order and does not depend on the number of workers.
Result<std::vector<PackedFile>> pack_files(const std::vector<InputFile>& files,
                                           unsigned threads = 0);

struct Chd {
  std::uint64_t seed = 0;
  std::vector<ChdPair> pairs;
  std::vector<std::uint32_t> order;  // order[slot] = index of the key placed there
};

// A minimal perfect hash over distinct keys (about five keys per bucket).
Result<Chd> build_chd(const std::vector<std::string_view>& keys);

struct Outputs {
  std::vector<std::uint8_t> blob;
  std::string assembly;  // <name>.S, pulls the blob in with .incbin
  std::string source;    // <name>.cpp, the tables
  std::string header;    // <name>.hpp, declares the tables
};

// `name` is the C++ name of the tables; with `embedded` the source also defines
// AssetIndex::embedded() over them.
Result<Outputs> generate(const std::vector<PackedFile>& files, const std::string& name,
                         bool embedded);

// Writes <name>.bin, .S, .cpp and .hpp into dir, each through a temporary file.
Result<void> write_outputs(const std::filesystem::path& dir, const std::string& name,
                           const Outputs& outputs);

}  // namespace tavro::manifest::pack
