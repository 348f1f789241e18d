/*
 * Answers asset queries against packer-generated constant tables. find hashes a key with the
 * shared CHD functions to the one entry that could hold it, then compares keys; get and get_string
 * Brotli-decode that entry's stream. The CSP queries return the global script hashes, followed by
 * the inline hashes of a matching HTML page. A null table pointer behaves as an empty index, and
 * an allocation failure while decoding aborts the process.
 */
#include "manifest/asset_index.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "manifest/asset_hash.hpp"

namespace tavro::manifest {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

[[noreturn]] void out_of_memory(std::size_t bytes) {
  std::fprintf(stderr, "memory allocation of %zu bytes failed\n", bytes);
  std::fflush(stderr);
  std::abort();
}

// Decodes one whole stream into a buffer whose first capacity is the stored length.
// The decoder hands out its ring buffer, so the bytes are copied once, as in the
// one-shot decoder; when the buffer must grow, the ratio seen so far sizes it.
template <class Buffer>
std::optional<Buffer> decode(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) out_of_memory(sizeof(void*));
  Buffer out;
  std::size_t requested = stream.size();
  try {
    out.reserve(requested);
    std::size_t avail_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    for (;;) {
      // An output size of zero with null output pointers keeps decoded bytes inside the decoder;
      // BrotliDecoderTakeOutput then hands them out.
      std::size_t avail_out = 0;
      const BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                                  &avail_out, nullptr, nullptr);
      std::size_t n = 0;
      const std::uint8_t* chunk = BrotliDecoderTakeOutput(state.get(), &n);
      if (n > 0) {
        if (out.size() + n > out.capacity()) {
          // Growth example: a 1000-byte stream with capacity 1000 that has consumed 200 bytes and
          // needs 3000 gives ratio 15 and want 15937. The cap of capacity*8 lowers that to 8000,
          // and requested becomes max(8000, 3000, 1500) = 8000.
          const std::size_t consumed = stream.size() - avail_in;
          const std::size_t need = out.size() + n;
          std::size_t want = need;
          if (consumed > 0) {
            const double ratio = static_cast<double>(need) / static_cast<double>(consumed);
            want = static_cast<std::size_t>(static_cast<double>(stream.size()) * ratio * 1.0625);
          }
          want = std::min(want, out.capacity() * 8);
          requested = std::max({want, need, out.capacity() + out.capacity() / 2});
          out.reserve(requested);
        }
        out.insert(out.end(), reinterpret_cast<const typename Buffer::value_type*>(chunk),
                   reinterpret_cast<const typename Buffer::value_type*>(chunk) + n);
      }
      if (r == BROTLI_DECODER_RESULT_SUCCESS) {
        // Bytes after the end of the stream mean the entry is not one stream.
        if (avail_in != 0) return std::nullopt;
        return out;
      }
      // The decoder's buffer filled before the stream ended; looping drains it again.
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
      // An error, or input that ends before the stream does.
      return std::nullopt;
    }
  } catch (const std::bad_alloc&) {
    // Allocation failures abort instead of returning nullopt, so nullopt from decode always means
    // a malformed stream.
    out_of_memory(requested);
  } catch (const std::length_error&) {
    out_of_memory(requested);
  }
}

}  // namespace

std::optional<std::span<const std::uint8_t>> AssetIndex::find(std::string_view key) const {
  // The empty-table check keeps lookup from reducing into zero buckets and indexing a null pairs
  // array.
  if (tables_ == nullptr || tables_->file_table.entry_count == 0) return std::nullopt;
  const AssetFileEntry& e = tables_->files[chd::lookup(tables_->file_table, key)];
  // CHD maps every key, stored or not, to some slot, so the stored key must match.
  if (e.key != key) return std::nullopt;
  // The span views the constant blob and is still compressed.
  return std::span<const std::uint8_t>(tables_->blob + e.offset, e.size);
}

std::optional<std::vector<std::uint8_t>> AssetIndex::get(std::string_view key) const {
  const auto stream = find(key);
  if (!stream) return std::nullopt;
  return decode<std::vector<std::uint8_t>>(*stream);
}

std::optional<std::string> AssetIndex::get_string(std::string_view key) const {
  const auto stream = find(key);
  if (!stream) return std::nullopt;
  return decode<std::string>(*stream);
}

std::size_t AssetIndex::size() const {
  return tables_ == nullptr ? 0 : tables_->file_table.entry_count;
}

// There is no bounds check: tables_ must be non-null and i below size(); index order is the
// table's slot order.
std::pair<std::string_view, std::span<const std::uint8_t>> AssetIndex::entry(std::size_t i) const {
  const AssetFileEntry& e = tables_->files[i];
  return {e.key, std::span<const std::uint8_t>(tables_->blob + e.offset, e.size)};
}

std::vector<std::string_view> AssetIndex::script_hashes() const {
  std::vector<std::string_view> out;
  if (tables_ == nullptr) return out;
  out.reserve(tables_->script_hash_count);
  for (std::uint32_t i = 0; i < tables_->script_hash_count; ++i) {
    out.push_back(tables_->script_hashes[i].source);
  }
  return out;
}

std::vector<CspHashEntry> AssetIndex::csp_hashes(std::string_view page_key) const {
  std::vector<CspHashEntry> out;
  if (tables_ == nullptr) return out;
  // Global script hashes come first, even when page_key names no page.
  out.assign(tables_->script_hashes, tables_->script_hashes + tables_->script_hash_count);
  if (tables_->page_table.entry_count > 0) {
    const AssetPageEntry& page = tables_->pages[chd::lookup(tables_->page_table, page_key)];
    // An unknown page_key hashes to some other page, so the key comparison filters it out.
    if (page.key == page_key) out.insert(out.end(), page.hashes, page.hashes + page.hash_count);
  }
  return out;
}

}  // namespace tavro::manifest
