/*
 * Builds, at run time, the same AssetTables that the packer emits as source, so that an AssetIndex
 * can be opened over files packed during a test. build() hashes every file key with build_chd and
 * copies each stream into one blob in slot order. It gathers the script hashes, then hashes the
 * page keys separately and copies each page's inline hashes into a vector of its own. The tables
 * hold raw pointers into the object's own vectors, so the object lives behind a unique_ptr and
 * must outlive any index taken from it.
 */
#pragma once

// The packer's tables built in memory instead of as source: for tests and benchmarks
// that need an index over files made at run time.

#include <memory>
#include <string>
#include <vector>

#include "manifest/asset_index.hpp"
#include "pack_core.hpp"

namespace tavro::manifest::pack {

class MemoryTables {
 public:
  static Result<std::unique_ptr<MemoryTables>> build(std::vector<PackedFile> files) {
    auto t = std::unique_ptr<MemoryTables>(new MemoryTables);
    t->files_ = std::move(files);
    std::vector<std::string_view> keys;
    for (const PackedFile& f : t->files_) keys.push_back(f.key);
    auto chd = build_chd(keys);
    if (!chd) return support::make_error(chd.error());
    t->file_pairs_ = chd->pairs;
    for (const std::uint32_t k : chd->order) {
      const PackedFile& f = t->files_[k];
      // Entries are appended in slot order, so entries_[slot] describes the key that the hash
      // places at that slot. The offset is the blob's size just before this stream is appended.
      t->entries_.push_back(AssetFileEntry{f.key, t->blob_.size(), f.stream.size()});
      t->blob_.insert(t->blob_.end(), f.stream.begin(), f.stream.end());
    }
    for (const PackedFile& f : t->files_) {
      if (!f.script_hash.empty())
        t->scripts_.push_back(CspHashEntry{CspKind::Script, f.script_hash});
    }
    std::vector<const PackedFile*> pages;
    for (const PackedFile& f : t->files_) {
      if (f.is_page) pages.push_back(&f);
    }
    std::vector<std::string_view> page_keys;
    for (const PackedFile* p : pages) page_keys.push_back(p->key);
    auto page_chd = build_chd(page_keys);
    if (!page_chd) return support::make_error(page_chd.error());
    t->page_pairs_ = page_chd->pairs;
    // The outer vector is sized once, before any page is filled, so that growing it later cannot
    // move the inner vectors whose data() pointers pages_ stores.
    t->page_hashes_.resize(pages.size());
    for (const std::uint32_t p : page_chd->order) {
      auto& list = t->page_hashes_[p];
      for (const HashEntry& e : pages[p]->page_hashes)
        list.push_back(CspHashEntry{e.kind, e.source});
      t->pages_.push_back(
          AssetPageEntry{pages[p]->key, list.data(), static_cast<std::uint32_t>(list.size())});
    }
    // Assembled last, after every vector has reached its final size, because the table keeps raw
    // pointers into those vectors.
    t->tables_ = AssetTables{
        t->blob_.data(),
        ChdTable{chd->seed, t->file_pairs_.data(),
                 static_cast<std::uint32_t>(t->file_pairs_.size()),
                 static_cast<std::uint32_t>(t->entries_.size())},
        t->entries_.data(),
        t->scripts_.data(),
        static_cast<std::uint32_t>(t->scripts_.size()),
        ChdTable{page_chd->seed, t->page_pairs_.data(),
                 static_cast<std::uint32_t>(t->page_pairs_.size()),
                 static_cast<std::uint32_t>(t->pages_.size())},
        t->pages_.data(),
    };
    return t;
  }

  AssetIndex index() const { return AssetIndex(&tables_); }
  // The blob, writable so tests can damage a stream.
  std::vector<std::uint8_t>& blob() { return blob_; }
  const AssetTables& tables() const { return tables_; }

 private:
  MemoryTables() = default;

  std::vector<PackedFile> files_;
  std::vector<std::uint8_t> blob_;
  std::vector<ChdPair> file_pairs_;
  std::vector<AssetFileEntry> entries_;
  std::vector<CspHashEntry> scripts_;
  std::vector<ChdPair> page_pairs_;
  std::vector<std::vector<CspHashEntry>> page_hashes_;
  std::vector<AssetPageEntry> pages_;
  AssetTables tables_{};
};

}  // namespace tavro::manifest::pack
