#include "pack_core.hpp"

#include <brotli/encode.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "manifest/asset_hash.hpp"

namespace tavro::manifest::pack {
namespace fs = std::filesystem;
using support::make_error;

namespace {

std::string lower_extension(std::string_view key) {
  const auto slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool one_of(const std::string& ext, std::initializer_list<std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), ext) != kinds.end();
}

// Smallest window whose size (minus the 16 reserved bytes) holds the whole file.
int window_for(std::uint64_t size, int cap) {
  int w = BROTLI_MIN_WINDOW_BITS;
  while (w < cap && (std::uint64_t{1} << w) - 16 < size) ++w;
  return w;
}

// A file name as printable text: bytes that are not valid UTF-8 become \xNN.
std::string printable(const fs::path& path) {
  const std::string& s = path.native();
  if (is_valid_utf8(s)) return s;
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return make_error("cannot read " + printable(path) + ": " + std::strerror(errno));
  }
  std::vector<std::uint8_t> data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return make_error("cannot read " + printable(path) + ": " + std::strerror(err));
    }
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  return data;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Cost estimate, so the slowest files start first.
std::uint64_t cost_of(const InputFile& f) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(f.path, ec);
  const Compression c = compression_for(f.key, ec ? 0 : size);
  const std::uint64_t weight = c.quality >= 10 ? 100 : c.quality >= 4 ? 10 : 1;
  return (ec ? 0 : size) * weight;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ci(std::string_view s, std::size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (ascii_lower(s[at + k]) != word[k]) return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// True when an element named `tag` opens at html[at] ("<tag" then space, "/" or ">").
bool opens_tag(std::string_view html, std::size_t at, std::string_view tag) {
  if (!starts_with_ci(html, at + 1, tag)) return false;
  const std::size_t after = at + 1 + tag.size();
  return after < html.size() && (is_space(html[after]) || html[after] == '/' || html[after] == '>');
}

std::string cpp_literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  out += '"';
  return out;
}

std::string sv_init(std::string_view text) {
  return "{" + cpp_literal(text) + ", " + std::to_string(text.size()) + "}";
}

std::string kind_name(CspKind k) {
  return k == CspKind::Script ? "CspKind::Script" : "CspKind::Style";
}

std::string hex64(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llxULL", static_cast<unsigned long long>(v));
  return buf;
}

void emit_pairs(std::ostringstream& os, const std::string& array,
                const std::vector<ChdPair>& pairs) {
  if (pairs.empty()) return;
  os << "constinit const ChdPair " << array << "[] = {\n";
  for (const ChdPair& p : pairs) os << "    {" << p.d0 << "u, " << p.d1 << "u},\n";
  os << "};\n";
}

bool is_identifier(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Result<void> write_file(const fs::path& path, const void* data, std::size_t size) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return make_error("cannot write " + tmp.string());
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) return make_error("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return make_error("cannot write " + path.string() + ": " + ec.message());
  return {};
}

}  // namespace

Compression compression_for(std::string_view key, std::uint64_t size) {
  const std::string ext = lower_extension(key);
  if (one_of(ext, {"html", "htm", "js", "mjs", "cjs", "css", "json", "map", "svg", "md", "txt",
                   "xml", "webmanifest"})) {
    return {BROTLI_MAX_QUALITY, window_for(size, 22), BROTLI_MODE_TEXT};
  }
  if (ext == "wasm") return {BROTLI_MAX_QUALITY, window_for(size, 22), BROTLI_MODE_GENERIC};
  // Compressed already: quality 1 leaves stored blocks, and a small window keeps the
  // decoder's ring buffer in cache.
  if (one_of(ext, {"png", "jpg", "jpeg", "webp", "gif", "avif", "mp3", "mp4", "m4a", "ogg", "webm",
                   "woff", "woff2", "zip", "gz", "br"})) {
    return {1, window_for(size, 18), BROTLI_MODE_GENERIC};
  }
  // Anything else (wav, ico, unknown kinds): a middle quality that stays fast on large files.
  return {5, window_for(size, 22), BROTLI_MODE_GENERIC};
}

bool is_page_key(std::string_view key) {
  const std::string ext = lower_extension(key);
  return ext == "html" || ext == "htm";
}

std::vector<std::uint8_t> compress_bytes(std::string_view bytes, const Compression& c) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (out_size == 0) out_size = bytes.size() + (bytes.size() >> 2) + 1024;
  std::vector<std::uint8_t> out(out_size);
  if (!BrotliEncoderCompress(c.quality, c.lgwin, static_cast<BrotliEncoderMode>(c.mode),
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &out_size, out.data())) {
    return {};
  }
  out.resize(out_size);
  return out;
}

PackedFile pack_bytes(std::string key, std::string_view bytes) {
  PackedFile p;
  p.stream = compress_bytes(bytes, compression_for(key, bytes.size()));
  if (ends_with(key, ".js")) p.script_hash = csp_sha256(bytes);
  p.is_page = is_page_key(key);
  if (p.is_page) p.page_hashes = inline_hashes(bytes);
  p.key = std::move(key);
  return p;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (n - i < static_cast<std::size_t>(len)) return false;
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return false;
    }
    i += static_cast<std::size_t>(len);
  }
  return true;
}

Result<std::vector<InputFile>> collect_files(const fs::path& root) {
  std::vector<InputFile> files;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return make_error("not a folder: " + printable(root));
  fs::recursive_directory_iterator it(root, fs::directory_options::follow_directory_symlink, ec);
  if (ec) return make_error("cannot read " + printable(root) + ": " + ec.message());
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    std::error_code st_ec;
    const fs::file_status st = fs::status(path, st_ec);
    if (st_ec) return make_error("cannot read " + printable(path) + ": " + st_ec.message());
    if (fs::is_directory(st)) continue;
    if (!fs::is_regular_file(st)) return make_error("not a regular file: " + printable(path));
    const std::string rel = path.lexically_relative(root).generic_string();
    if (!is_valid_utf8(rel)) return make_error("file name is not valid UTF-8: " + printable(path));
    files.push_back(InputFile{"/" + rel, path});
  }
  if (ec) return make_error("cannot read " + printable(root) + ": " + ec.message());
  std::sort(files.begin(), files.end(),
            [](const InputFile& a, const InputFile& b) { return a.key < b.key; });
  return files;
}

std::string csp_sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) +
         "'";
}

std::vector<HashEntry> inline_hashes(std::string_view html) {
  std::vector<HashEntry> out;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (starts_with_ci(html, i, "<!--")) {
      const std::size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    std::string_view tag;
    if (opens_tag(html, i, "script")) {
      tag = "script";
    } else if (opens_tag(html, i, "style")) {
      tag = "style";
    } else {
      ++i;
      continue;
    }
    // Attributes up to the end of the start tag; only "src" matters.
    std::size_t j = i + 1 + tag.size();
    bool has_src = false;
    while (j < html.size() && html[j] != '>') {
      if (is_space(html[j]) || html[j] == '/') {
        ++j;
        continue;
      }
      const std::size_t name_start = j;
      while (j < html.size() && !is_space(html[j]) && html[j] != '=' && html[j] != '>' &&
             html[j] != '/') {
        ++j;
      }
      if (j - name_start == 3 && starts_with_ci(html, name_start, "src")) has_src = true;
      while (j < html.size() && is_space(html[j])) ++j;
      if (j < html.size() && html[j] == '=') {
        ++j;
        while (j < html.size() && is_space(html[j])) ++j;
        if (j < html.size() && (html[j] == '"' || html[j] == '\'')) {
          const std::size_t close = html.find(html[j], j + 1);
          j = close == std::string_view::npos ? html.size() : close + 1;
        } else {
          while (j < html.size() && !is_space(html[j]) && html[j] != '>') ++j;
        }
      }
    }
    if (j >= html.size()) break;
    const std::size_t content = j + 1;
    const std::string closing = "</" + std::string(tag);
    std::size_t close = content;
    while (close < html.size() && !(html[close] == '<' && starts_with_ci(html, close, closing))) {
      close = html.find('<', close + 1);
      if (close == std::string_view::npos) close = html.size();
    }
    const std::string_view body = html.substr(content, close - content);
    const bool script = tag == "script";
    if (!body.empty() && !(script && has_src)) {
      HashEntry e{script ? CspKind::Script : CspKind::Style, csp_sha256(body)};
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
    }
    i = close;
  }
  return out;
}

Result<std::vector<PackedFile>> pack_files(const std::vector<InputFile>& files, unsigned threads) {
  {
    std::map<std::string_view, const InputFile*> seen;
    for (const InputFile& f : files) {
      if (!is_valid_utf8(f.key)) {
        return make_error("file name is not valid UTF-8: " + printable(f.path));
      }
      const auto [pos, fresh] = seen.emplace(f.key, &f);
      if (!fresh) {
        return make_error("two files have the key " + f.key + ": " + printable(pos->second->path) +
                          " and " + printable(f.path));
      }
    }
  }

  std::vector<std::size_t> schedule(files.size());
  for (std::size_t k = 0; k < files.size(); ++k) schedule[k] = k;
  {
    std::vector<std::uint64_t> cost(files.size());
    for (std::size_t k = 0; k < files.size(); ++k) cost[k] = cost_of(files[k]);
    std::stable_sort(schedule.begin(), schedule.end(),
                     [&](std::size_t a, std::size_t b) { return cost[a] > cost[b]; });
  }

  std::vector<PackedFile> packed(files.size());
  std::vector<std::optional<std::string>> errors(files.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t s; (s = next.fetch_add(1)) < schedule.size();) {
      const std::size_t k = schedule[s];
      const InputFile& f = files[k];
      auto data = read_file(f.path);
      if (!data) {
        errors[k] = data.error();
        continue;
      }
      const std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
      packed[k] = pack_bytes(f.key, bytes);
      if (packed[k].stream.empty()) errors[k] = "cannot compress " + printable(f.path);
    }
  };
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads =
      static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(1, files.size())));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();

  for (const auto& e : errors) {
    if (e) return make_error(*e);
  }
  return packed;
}

Result<Chd> build_chd(const std::vector<std::string_view>& keys) {
  Chd chd;
  const auto n = static_cast<std::uint32_t>(keys.size());
  if (n == 0) return chd;
  const std::uint32_t buckets = (n + 4) / 5;
  std::uint64_t seed_state = 0x74617672612d6173ULL;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // splitmix64: a fixed sequence of seeds, so the tables are reproducible.
    seed_state += 0x9e3779b97f4a7c15ULL;
    const std::uint64_t seed = chd::fmix64(seed_state);

    std::vector<chd::KeyHash> hashes(n);
    std::vector<std::vector<std::uint32_t>> members(buckets);
    for (std::uint32_t k = 0; k < n; ++k) {
      hashes[k] = chd::split(chd::hash(keys[k], seed), buckets);
      members[hashes[k].bucket].push_back(k);
    }
    std::vector<std::uint32_t> by_size(buckets);
    for (std::uint32_t b = 0; b < buckets; ++b) by_size[b] = b;
    std::stable_sort(by_size.begin(), by_size.end(), [&](std::uint32_t a, std::uint32_t b) {
      return members[a].size() > members[b].size();
    });

    std::vector<ChdPair> pairs(buckets, ChdPair{0, 0});
    std::vector<std::int64_t> owner(n, -1);
    std::vector<std::uint32_t> slots;
    bool ok = true;
    for (const std::uint32_t b : by_size) {
      const auto& m = members[b];
      if (m.empty()) break;
      // Two keys with the same hash can never be separated: new seed.
      for (std::size_t x = 0; ok && x < m.size(); ++x) {
        for (std::size_t y = x + 1; y < m.size(); ++y) {
          if (hashes[m[x]].g == hashes[m[y]].g) ok = false;
        }
      }
      if (!ok) break;
      bool placed = false;
      for (std::uint32_t d0 = 0; d0 < n && !placed; ++d0) {
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
          slots.clear();
          bool fits = true;
          for (const std::uint32_t k : m) {
            const std::uint32_t s = chd::slot(hashes[k], ChdPair{d0, d1}, n);
            if (owner[s] >= 0 || std::find(slots.begin(), slots.end(), s) != slots.end()) {
              fits = false;
              break;
            }
            slots.push_back(s);
          }
          if (!fits) continue;
          for (std::size_t x = 0; x < m.size(); ++x) owner[slots[x]] = m[x];
          pairs[b] = ChdPair{d0, d1};
          placed = true;
        }
      }
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    chd.seed = seed;
    chd.pairs = std::move(pairs);
    chd.order.resize(n);
    for (std::uint32_t s = 0; s < n; ++s) chd.order[s] = static_cast<std::uint32_t>(owner[s]);
    return chd;
  }
  return make_error("cannot build a perfect hash over the keys");
}

Result<Outputs> generate(const std::vector<PackedFile>& files, const std::string& name,
                         bool embedded) {
  if (!is_identifier(name)) return make_error("not a C++ name: " + name);
  std::vector<std::string_view> keys;
  for (const PackedFile& f : files) keys.push_back(f.key);
  auto file_chd = build_chd(keys);
  if (!file_chd) return make_error(file_chd.error());

  std::vector<const PackedFile*> pages;
  for (const PackedFile& f : files) {
    if (f.is_page) pages.push_back(&f);
  }
  std::vector<std::string_view> page_keys;
  for (const PackedFile* p : pages) page_keys.push_back(p->key);
  auto page_chd = build_chd(page_keys);
  if (!page_chd) return make_error(page_chd.error());

  Outputs out;
  const std::string blob_symbol = "tavro_asset_blob_" + name;
  std::vector<std::uint64_t> offsets(files.size());
  std::size_t total = 0;
  for (const PackedFile& f : files) total += f.stream.size();
  out.blob.reserve(total);
  for (const std::uint32_t k : file_chd->order) {
    offsets[k] = out.blob.size();
    out.blob.insert(out.blob.end(), files[k].stream.begin(), files[k].stream.end());
  }

  std::ostringstream as;
  as << "/* Generated by the asset packer; do not edit. */\n"
     << "  .section .rodata." << blob_symbol << ",\"a\",%progbits\n"
     << "  .globl " << blob_symbol << "\n"
     << "  .type " << blob_symbol << ", %object\n"
     << "  .balign 16\n"
     << blob_symbol << ":\n"
     << "  .incbin \"" << name << ".bin\"\n"
     << "  .size " << blob_symbol << ", . - " << blob_symbol << "\n"
     << "  .section .note.GNU-stack,\"\",%progbits\n";
  out.assembly = as.str();

  std::ostringstream hs;
  hs << "// Generated by the asset packer; do not edit.\n#pragma once\n\n"
     << "#include \"manifest/asset_tables.hpp\"\n\n"
     << "namespace tavro::manifest {\nextern const AssetTables " << name << ";\n}\n";
  out.header = hs.str();

  std::ostringstream os;
  os << "// Generated by the asset packer; do not edit.\n"
     << "#include \"" << name << ".hpp\"\n";
  if (embedded) os << "#include \"manifest/asset_index.hpp\"\n";
  os << "\nextern \"C\" const unsigned char " << blob_symbol << "[];\n\n"
     << "namespace tavro::manifest {\nnamespace {\n\n";
  emit_pairs(os, "kFilePairs", file_chd->pairs);
  if (!files.empty()) {
    os << "constinit const AssetFileEntry kFiles[] = {\n";
    for (const std::uint32_t k : file_chd->order) {
      os << "    {" << sv_init(files[k].key) << ", " << offsets[k] << "u, "
         << files[k].stream.size() << "u},\n";
    }
    os << "};\n";
  }
  std::size_t script_count = 0;
  for (const PackedFile& f : files) script_count += f.script_hash.empty() ? 0 : 1;
  if (script_count > 0) {
    os << "constinit const CspHashEntry kScriptHashes[] = {\n";
    for (const PackedFile& f : files) {
      if (!f.script_hash.empty())
        os << "    {CspKind::Script, " << sv_init(f.script_hash) << "},\n";
    }
    os << "};\n";
  }
  std::vector<std::size_t> page_first(pages.size());
  std::size_t page_entry_count = 0;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    page_first[p] = page_entry_count;
    page_entry_count += pages[p]->page_hashes.size();
  }
  if (page_entry_count > 0) {
    os << "constinit const CspHashEntry kPageHashes[] = {\n";
    for (const PackedFile* p : pages) {
      for (const HashEntry& e : p->page_hashes) {
        os << "    {" << kind_name(e.kind) << ", " << sv_init(e.source) << "},\n";
      }
    }
    os << "};\n";
  }
  emit_pairs(os, "kPagePairs", page_chd->pairs);
  if (!pages.empty()) {
    os << "constinit const AssetPageEntry kPages[] = {\n";
    for (const std::uint32_t p : page_chd->order) {
      os << "    {" << sv_init(pages[p]->key) << ", ";
      if (pages[p]->page_hashes.empty()) {
        os << "nullptr, 0u},\n";
      } else {
        os << "kPageHashes + " << page_first[p] << ", " << pages[p]->page_hashes.size() << "u},\n";
      }
    }
    os << "};\n";
  }
  os << "\n}  // namespace\n\n"
     << "constinit const AssetTables " << name << " = {\n"
     << "    " << blob_symbol << ",\n"
     << "    {" << hex64(file_chd->seed) << ", " << (files.empty() ? "nullptr" : "kFilePairs")
     << ", " << file_chd->pairs.size() << "u, " << files.size() << "u},\n"
     << "    " << (files.empty() ? "nullptr" : "kFiles") << ",\n"
     << "    " << (script_count > 0 ? "kScriptHashes" : "nullptr") << ",\n"
     << "    " << script_count << "u,\n"
     << "    {" << hex64(page_chd->seed) << ", " << (pages.empty() ? "nullptr" : "kPagePairs")
     << ", " << page_chd->pairs.size() << "u, " << pages.size() << "u},\n"
     << "    " << (pages.empty() ? "nullptr" : "kPages") << ",\n"
     << "};\n";
  if (embedded) {
    os << "\nAssetIndex AssetIndex::embedded() { return AssetIndex(&" << name << "); }\n";
  }
  os << "\n}  // namespace tavro::manifest\n";
  out.source = os.str();
  return out;
}

Result<void> write_outputs(const fs::path& dir, const std::string& name, const Outputs& outputs) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_error("cannot create " + dir.string() + ": " + ec.message());
  if (auto r = write_file(dir / (name + ".bin"), outputs.blob.data(), outputs.blob.size()); !r) {
    return r;
  }
  if (auto r = write_file(dir / (name + ".S"), outputs.assembly.data(), outputs.assembly.size());
      !r) {
    return r;
  }
  if (auto r = write_file(dir / (name + ".hpp"), outputs.header.data(), outputs.header.size());
      !r) {
    return r;
  }
  return write_file(dir / (name + ".cpp"), outputs.source.data(), outputs.source.size());
}

}  // namespace tavro::manifest::pack
