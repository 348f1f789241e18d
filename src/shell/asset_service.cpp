/*
 * Serves the web view's requests for the shell's own origin out of the embedded asset index.
 * asset_path and candidate_keys turn a request path into up to four index keys, and the first key
 * the index holds picks the asset. content_type_for then names the asset's type by its extension.
 * When a policy is configured, a page is decoded, its nonce placeholders are replaced, and it gets
 * a Content-Security-Policy header that compose_csp builds from the policy, the page's recorded
 * hashes and the new nonces; every other asset is answered with its stored Brotli stream. respond
 * and handler turn serve's errors into plain-text 404 or 500 answers.
 */
#include "shell/asset_service.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "shell/brotli_reader.hpp"
#include "support/percent.hpp"

namespace tavro::shell {
namespace {

using support::make_error;
using support::Result;

// utf8_lossy appends this once for each invalid subsequence or stray byte.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// UTF-8 decoding as the Encoding Standard does it: each maximal invalid subsequence
// becomes one U+FFFD.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // need is the number of continuation bytes the lead byte announces; lo and hi bound only the
    // first of them.
    std::size_t need = 0;
    // Narrowing the first continuation byte after E0, ED, F0 and F4 rejects overlong forms,
    // surrogates and values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      need = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      need = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      need = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      // C0, C1, F5 to FF and a continuation byte without a lead each become one replacement on
      // their own.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      const unsigned char b = j < in.size() ? static_cast<unsigned char>(in[j]) : 0;
      const unsigned char min = k == 0 ? lo : 0x80;
      const unsigned char max = k == 0 ? hi : 0xbf;
      // Running out of input counts as a bad byte, so a sequence cut off at the end becomes one
      // replacement.
      if (j >= in.size() || b < min || b > max) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(in.substr(i, j - i));
    } else {
      out += kReplacement;  // the bytes read so far; the offending byte starts over
    }
    // j stops at the offending byte, not past it. Example: E2 82 41 reads E2 and 82, fails on 41,
    // emits one replacement and resumes at 41, which is then copied as ASCII.
    i = j;
  }
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_csp_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Runs of whitespace, and leading or trailing whitespace, produce no empty tokens.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_csp_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_csp_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

struct Directive {
  std::size_t begin;  // of the directive's text, after leading space
  std::size_t end;    // after its last non-space character
  std::string name;   // lower case
};

// Splitting on ';' records each directive's trimmed span as offsets into the original policy, so
// compose_csp can insert text at those offsets. Letting start reach the size reads the piece after
// the last ';', and empty pieces such as ";;" are skipped.
std::vector<Directive> directives(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t stop = policy.find(';', start);
    if (stop == std::string_view::npos) stop = policy.size();
    std::size_t b = start, e = stop;
    while (b < e && is_csp_space(policy[b])) ++b;
    while (e > b && is_csp_space(policy[e - 1])) --e;
    if (e > b) {
      const auto t = tokens(policy.substr(b, e - b));
      // The trimmed span holds a non-space character, so t has at least one token.
      out.push_back(Directive{b, e, lower_ascii(t.front())});
    }
    start = stop + 1;
  }
  return out;
}

// Sources not already in `present`, each once, in the order given.
std::vector<std::string> missing(const std::vector<std::string>& sources,
                                 std::vector<std::string_view> present) {
  std::vector<std::string> out;
  for (const std::string& s : sources) {
    // Matching is exact and case-sensitive.
    if (std::find(present.begin(), present.end(), s) != present.end()) continue;
    if (std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(s);
  }
  return out;
}

Result<std::string> make_nonce() {
  unsigned char bytes[16];
  // Sixteen bytes encode to 24 base64 characters ending in two '='. b64 also has room for the NUL
  // that EVP_EncodeBlock writes, and n leaves that NUL out.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return make_error("nonce generation failed");
  unsigned char b64[32];
  const int n = EVP_EncodeBlock(b64, bytes, sizeof bytes);
  return std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n));
}

// Replaces every placeholder in the page with its own fresh nonce; returns the sources.
Result<std::vector<std::string>> fill_nonces(std::string& page, std::string_view placeholder) {
  std::vector<std::string> sources;
  for (std::size_t at = page.find(placeholder); at != std::string::npos;
       at = page.find(placeholder, at)) {
    auto nonce = make_nonce();
    // On failure the page has already been partly rewritten in place.
    if (!nonce) return make_error(nonce.error());
    page.replace(at, placeholder.size(), *nonce);
    // Searching again from past the inserted nonce keeps the nonce itself out of the search.
    at += nonce->size();
    sources.push_back("'nonce-" + *nonce + "'");
  }
  return sources;
}

}  // namespace

// Only one trailing slash is dropped. Example: "/docs/a%20b/" becomes "/docs/a%20b", then "/docs/a
// b" after decoding, then "docs/a b".
std::string asset_path(std::string_view request_path) {
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = utf8_lossy(support::percent_decode(request_path));
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  return path;
}

// Empty and "." components are dropped and ".." is kept as written. Example: "a//./b" gives
// "/a/b", and "" gives "/". The loop runs to i == size so that the last component is read.
std::string asset_key(std::string_view path) {
  std::string key;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t stop = path.find('/', i);
    if (stop == std::string_view::npos) stop = path.size();
    const std::string_view part = path.substr(i, stop - i);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    i = stop + 1;
  }
  return key.empty() ? "/" : key;
}

// Example: "docs" gives "/docs", "/docs.html", "/docs/index.html", "/index.html".
std::array<std::string, 4> candidate_keys(std::string_view path) {
  const std::string p(path);
  return {asset_key(p), asset_key(p + ".html"), asset_key(p + "/index.html"),
          asset_key("index.html")};
}

// Only the text after the last dot of the last component counts, lower-cased; "x.tar.GZ" is looked
// up as "gz" and so is unknown.
std::string_view content_type_for(std::string_view key) {
  const auto slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = lower_ascii(name.substr(dot + 1));
  struct Kind {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Kind kinds[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"gif", "image/gif"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"md", "text/markdown"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"xml", "application/xml"},
      {"webmanifest", "application/manifest+json"},
  };
  for (const Kind& k : kinds) {
    if (k.ext == ext) return k.type;
  }
  return "application/octet-stream";
}

// Example: with "default-src 'self'; script-src 'self'", a script nonce N and a style hash H, the
// result is "default-src 'self'; script-src 'self' 'nonce-N'; style-src 'self' H".
std::string compose_csp(std::string_view policy, const std::vector<std::string>& script_sources,
                        const std::vector<std::string>& style_sources) {
  const std::vector<Directive> list = directives(policy);
  auto find = [&](std::string_view name) -> const Directive* {
    for (const Directive& d : list) {
      if (d.name == name) return &d;
    }
    return nullptr;
  };

  struct Insert {
    std::size_t at;
    std::string text;
  };
  std::vector<Insert> inserts;
  std::string appended;
  for (const auto& [name, sources] :
       {std::pair<std::string_view, const std::vector<std::string>*>{"script-src", &script_sources},
        {"style-src", &style_sources}}) {
    // With no sources to add, the directive, present or not, is left alone.
    if (sources->empty()) continue;
    if (const Directive* d = find(name)) {
      // The first token is the directive's name, so it is removed before comparing.
      auto present = tokens(policy.substr(d->begin, d->end - d->begin));
      present.erase(present.begin());
      std::string text;
      for (const std::string& s : missing(*sources, present)) text += " " + s;
      if (!text.empty()) inserts.push_back({d->end, std::move(text)});
      continue;
    }
    // No such directive: it would fall back to default-src, so start from its sources
    // and add ours, rather than narrowing the policy to ours alone.
    std::vector<std::string_view> base;
    if (const Directive* def = find("default-src")) {
      base = tokens(policy.substr(def->begin, def->end - def->begin));
      base.erase(base.begin());
      // 'none' is dropped so the added sources are not listed beside it.
      std::erase_if(base, [](std::string_view s) { return lower_ascii(s) == "'none'"; });
    }
    std::string text(name);
    for (std::string_view s : base) text += " " + std::string(s);
    for (const std::string& s : missing(*sources, base)) text += " " + s;
    // The first appended directive needs no "; " only when the policy held no directives.
    appended += (appended.empty() && list.empty() ? "" : "; ") + text;
  }

  std::string out(policy);
  // Inserting from the highest offset down keeps the earlier recorded offsets valid.
  std::sort(inserts.begin(), inserts.end(),
            [](const Insert& a, const Insert& b) { return a.at > b.at; });
  for (const Insert& i : inserts) out.insert(i.at, i.text);
  if (!appended.empty()) {
    while (!out.empty() && (is_csp_space(out.back()) || out.back() == ';')) out.pop_back();
    out += appended;
  }
  return out;
}

AssetService::AssetService(manifest::AssetIndex index, std::optional<std::string> csp)
    : index_(index), csp_(std::move(csp)) {}

Result<AssetResponse> AssetService::serve(std::string_view request_path) const {
  const std::string path = asset_path(request_path);
  std::string key;
  std::optional<std::span<const std::uint8_t>> stream;
  // Because the last candidate is the entry page, "asset not found" is returned only when the
  // entry page is missing as well.
  for (std::string& candidate : candidate_keys(path)) {
    stream = index_.find(candidate);
    if (stream) {
      key = std::move(candidate);
      break;
    }
  }
  if (!stream) return make_error("asset not found: " + path);

  AssetResponse answer;
  answer.status = 200;
  answer.content_type = std::string(content_type_for(key));
  // Non-HTML assets, and pages when no policy is configured, are sent as their Brotli stream with
  // no body and no policy header.
  if (answer.content_type != "text/html" || !csp_) {
    // Decoded as the web view reads it: no request holds the main thread for the
    // whole body, and the first bytes leave at once.
    answer.brotli = *stream;
    return answer;
  }
  // A page gets its nonces filled in, so it is decoded here; pages are small.
  std::optional<std::string> body = index_.get_string(key);
  if (!body) return make_error("asset cannot be decoded: " + key);
  std::vector<std::string> scripts, styles;
  // Recorded hashes come before the nonces made for this response. Script placeholders are filled
  // before style ones.
  for (const manifest::CspHashEntry& e : index_.csp_hashes(key)) {
    (e.kind == manifest::CspKind::Script ? scripts : styles).emplace_back(e.source);
  }
  auto script_nonces = fill_nonces(*body, kScriptNoncePlaceholder);
  if (!script_nonces) return make_error(script_nonces.error());
  auto style_nonces = fill_nonces(*body, kStyleNoncePlaceholder);
  if (!style_nonces) return make_error(style_nonces.error());
  scripts.insert(scripts.end(), script_nonces->begin(), script_nonces->end());
  styles.insert(styles.end(), style_nonces->begin(), style_nonces->end());
  answer.headers.emplace_back("Content-Security-Policy", compose_csp(*csp_, scripts, styles));
  answer.body = std::make_shared<const std::string>(std::move(*body));
  return answer;
}

// An answer with no Brotli stream returns its body, or an empty string when there is none.
Result<std::string> body_text(const AssetResponse& answer) {
  if (answer.brotli.empty()) return answer.body ? *answer.body : std::string();
  BrotliReader reader(answer.brotli);
  std::string out;
  char buffer[1 << 16];
  // The stream is read in 64 KiB chunks until the reader returns 0.
  for (;;) {
    auto n = reader.read(buffer, sizeof buffer);
    if (!n) return make_error(n.error());
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

AssetResponse AssetService::respond(std::string_view request_path) const {
  auto served = serve(request_path);
  if (served) return std::move(served).value();
  AssetResponse answer;
  // The status depends on the error text: only serve's "asset not found: " prefix gives 404, and
  // every other failure (decoding or nonce) gives 500.
  answer.status = served.error().starts_with("asset not found: ") ? 404 : 500;
  answer.content_type = "text/plain";
  answer.body = std::make_shared<const std::string>(served.error());
  return answer;
}

AssetHandler AssetService::handler() const {
  // The closure holds its own copy of the service rather than a reference back to this object.
  return [service = *this](std::string_view path) { return service.respond(path); };
}

}  // namespace tavro::shell
