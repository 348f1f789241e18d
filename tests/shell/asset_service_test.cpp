/*
 * Checks how the asset service turns a request path into a key of a compressed asset index, which
 * content type each key gets, and how HTML pages are served under a Content-Security-Policy
 * extended with script and style hashes and per-response nonces. Tests call the free functions
 * asset_path, candidate_keys, content_type_for, compose_csp and body_text directly, and drive
 * AssetService through serve and respond, mostly against the shared kFixture index and once
 * against the embedded one. Each test builds its own service, so no service state passes between
 * tests. The helpers below compute expected hashes independently and pull policies and headers out
 * of responses.
 */
#include "shell/asset_service.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "tavro_assets_fixture.hpp"

namespace tavro::shell {
namespace {

namespace fs = std::filesystem;

// The configured policy of the application.
constexpr std::string_view kPolicy =
    "default-src 'self' https: data: blob:; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' "
    "'unsafe-inline'; img-src 'self' https: data: blob:; connect-src 'self' https:; font-src "
    "'self' data:; media-src 'self' blob:; frame-src 'none'";

// Shared, read-only index built once from the fixture table; tests compare served text with
// get_string of the expected key rather than with literal file contents.
const manifest::AssetIndex kFixture(&manifest::tavro_assets_fixture);

// Builds a CSP hash source, 'sha256-' followed by the Base64 SHA-256 of the bytes, all in single
// quotes, computed apart from the service so tests can check the hashes it adds.
std::string sha256_source(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  // EVP_EncodeBlock writes four characters per three input bytes plus a terminating NUL: the 32
  // digest bytes give 44 characters and the NUL, which fits in 64.
  unsigned char b64[64];
  // n counts the characters without the NUL, so the string takes exactly n of them.
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Decoded text of the fixture's entry page, which is the last fallback for every miss.
std::string entry_page() { return kFixture.get_string("/index.html").value(); }

// Directive name -> its sources, in order.
std::map<std::string, std::vector<std::string>> parse_policy(std::string_view policy) {
  // Splits on ';' and then on whitespace; the first word of each part is the directive name. For
  // "a b; c" the parts are "a b" and " c", giving {a: [b], c: []}.
  std::map<std::string, std::vector<std::string>> out;
  std::size_t start = 0;
  // Uses <= rather than < so the part after the last ';' is read; when no ';' is left, stop
  // becomes size and start moves past it, ending the loop. An empty policy yields one empty part
  // and an empty map.
  while (start <= policy.size()) {
    std::size_t stop = policy.find(';', start);
    if (stop == std::string_view::npos) stop = policy.size();
    std::istringstream words{std::string(policy.substr(start, stop - start))};
    std::string name, word;
    // A part with no words, as after a trailing ';' or between ";;", adds nothing.
    if (words >> name) {
      // A repeated directive is reported as a test failure, and its sources are then appended to
      // the first list.
      EXPECT_FALSE(out.count(name)) << "directive twice: " << name;
      auto& list = out[name];
      while (words >> word) list.push_back(word);
    }
    start = stop + 1;
  }
  return out;
}

// Returns the value of the header whose name matches exactly, or an empty string when none does; a
// repeated header fails the test and its last value is returned.
std::string header(const AssetResponse& r, std::string_view name) {
  std::string value;
  int count = 0;
  for (const auto& [n, v] : r.headers) {
    if (n == name) {
      value = v;
      ++count;
    }
  }
  EXPECT_LE(count, 1) << name;
  return value;
}

// Each request must be answered 200 with the text of its key. The lookup order, shown in the next
// test, is the path as key, then with ".html", then with "/index.html", then the entry page;
// decoding and slash trimming come first, "//app.js" and "/./app.js" reach "/app.js", and matching
// is case-sensitive.
TEST(AssetService, RequestPathsFindTheirKeys) {
  struct Case {
    const char* request;
    const char* key;  // the key whose bytes are served
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html/", "/index.html"},
      {"/app.js", "/app.js"},
      {"/lib/util.js", "/lib/util.js"},
      {"/img/Fundo%20Principal.png", "/img/Fundo Principal.png"},
      {"/img/Fundo Principal.png", "/img/Fundo Principal.png"},
      {"/img/Fundo%20Principal.png/", "/img/Fundo Principal.png"},
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/img", "/index.html"},              // /img, /img.html, /img/index.html all miss
      {"/deck/builder/42", "/index.html"},  // a client route
      {"/Index.html", "/index.html"},       // case-sensitive miss, entry page by the last fallback
      {"/IMG/Fundo%20Principal.png", "/index.html"},
      {"/%61pp.js", "/app.js"},
      {"//app.js", "/app.js"},
      {"/./app.js", "/app.js"},
  };
  // Built with a policy, so HTML answers carry a decoded body; body_text reads either that body or
  // the compressed stream, so one comparison covers both kinds.
  const AssetService service(kFixture, std::string(kPolicy));
  for (const Case& c : cases) {
    const auto answer = service.serve(c.request);
    // ASSERT ends the test at the first request that fails, printing its error.
    ASSERT_TRUE(answer) << c.request << ": " << answer.error();
    EXPECT_EQ(answer->status, 200) << c.request;
    const auto body = body_text(*answer);
    ASSERT_TRUE(body) << c.request << ": " << body.error();
    EXPECT_EQ(*body, kFixture.get_string(c.key).value()) << c.request;
  }
}

// asset_path percent-decodes the request and trims its slashes, an empty result becoming
// "index.html"; candidate_keys gives the four lookups in order, and a nullptr entry leaves that
// key unchecked. Decoded bytes stay literal: "%2F" keeps a slash in the path, ".." segments
// survive and a lone '%' stays. Each broken UTF-8 sequence becomes the three-byte sequence shown:
// "%ff%C3" gives two, "%E2%82x" gives one and keeps the x.
TEST(AssetService, PathStepsAndCandidateKeys) {
  struct Case {
    const char* request;
    const char* path;
    std::array<const char*, 4> keys;
  };
  const Case cases[] = {
      {"/",
       "index.html",
       {"/index.html", "/index.html.html", "/index.html/index.html", "/index.html"}},
      {"/img", "img", {"/img", "/img.html", "/img/index.html", "/index.html"}},
      {"/a/b/", "a/b", {"/a/b", "/a/b.html", "/a/b/index.html", "/index.html"}},
      {"//", "index.html", {"/index.html", nullptr, nullptr, nullptr}},
      {"/%2F", "/", {"/", "/.html", "/index.html", "/index.html"}},
      {"/a%20b", "a b", {"/a b", "/a b.html", "/a b/index.html", "/index.html"}},
      {"/%C3%A9",
       "\xC3\xA9",
       {"/\xC3\xA9", "/\xC3\xA9.html", "/\xC3\xA9/index.html", "/index.html"}},
      {"/%ff%C3",
       "\xEF\xBF\xBD\xEF\xBF\xBD",
       {"/\xEF\xBF\xBD\xEF\xBF\xBD", nullptr, nullptr, nullptr}},
      {"/%E2%82x", "\xEF\xBF\xBDx", {"/\xEF\xBF\xBDx", nullptr, nullptr, nullptr}},
      {"/100%", "100%", {"/100%", nullptr, nullptr, nullptr}},
      {"/..%2F..%2Fetc", "../../etc", {"/../../etc", nullptr, nullptr, nullptr}},
  };
  for (const Case& c : cases) {
    const std::string path = asset_path(c.request);
    EXPECT_EQ(path, c.path) << c.request;
    const auto keys = candidate_keys(path);
    // Only the entries the table gives are compared.
    for (std::size_t i = 0; i < 4; ++i) {
      if (c.keys[i] != nullptr) {
        EXPECT_EQ(keys[i], c.keys[i]) << c.request << " #" << i;
      }
    }
  }
}

// Each request decodes to a key the fixture lacks, so the last fallback serves the entry page as
// text/html; "..", backslashes, drive letters and NUL bytes only change the lookup string. The NUL
// check after the loop builds the expected key with an explicit length of 8 so the trailing NUL
// belongs to the string.
TEST(AssetService, HostilePathsOnlyChangeTheKey) {
  // None of these may reach a file outside the index; all end at the entry page.
  const char* cases[] = {
      "/../../../../etc/passwd",
      "/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
      "/..%2F..%2F..%2Fetc%2Fpasswd",
      "/%2Fetc%2Fpasswd",
      "/img/..%5C..%5Cetc%5Cpasswd",
      "/index.html%00.png",
      "/%00",
      "/app.js%00",
      "/%ff%fe%fd",
      "/%C0%AF..%C0%AFetc",
      "/C:%5CWindows%5Cwin.ini",
      "/proc/self/environ",
      "/tests/fixtures/web/app.js",
  };
  const AssetService service(kFixture, std::string(kPolicy));
  const std::string page = entry_page();
  for (const char* request : cases) {
    const auto answer = service.serve(request);
    ASSERT_TRUE(answer) << request;
    // The body can be dereferenced because an HTML answer under a policy is held decoded.
    EXPECT_EQ(*answer->body, page) << request;
    EXPECT_EQ(answer->content_type, "text/html") << request;
  }
  // A NUL in the key is part of the key, not its end.
  EXPECT_EQ(candidate_keys(asset_path("/app.js%00"))[0], std::string("/app.js\0", 8));
}

// With an empty index even "/index.html" misses, so serve returns an error naming the decoded path
// with its outer slashes trimmed: "/deck/%20x/" reports "deck/ x". respond turns the same error
// into a 404 text/plain response whose body is that message.
TEST(AssetService, AllMissesReportThePath) {
  // Without an entry page the last fallback misses too.
  const AssetService service(manifest::AssetIndex{}, std::string(kPolicy));
  const auto answer = service.serve("/deck/%20x/");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "asset not found: deck/ x");
  const AssetResponse r = service.respond("/deck");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_EQ(*r.body, "asset not found: deck");
}

// The type follows the final extension alone, ignoring case (".JPEG") and directory
// ("/audio/intro.mp4" is video/mp4); a name without an extension, a name that only starts with a
// dot, or a dot only in a directory name gives application/octet-stream.
TEST(AssetService, ContentTypeByKind) {
  struct Case {
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-B0pGWx6r.js", "text/javascript"},
      {"/assets/chunk.mjs", "text/javascript"},
      {"/assets/index-BydSJgYS.css", "text/css"},
      {"/data.json", "application/json"},
      {"/assets/logo.svg", "image/svg+xml"},
      {"/img/Fundo Principal Index2.png", "image/png"},
      {"/img/a.jpg", "image/jpeg"},
      {"/img/a.JPEG", "image/jpeg"},
      {"/img/onboarding/1.webp", "image/webp"},
      {"/assets/spin.gif", "image/gif"},
      {"/favicon.ico", "image/x-icon"},
      {"/audio/theme.mp3", "audio/mpeg"},
      {"/audio/hit.wav", "audio/wav"},
      {"/audio/intro.mp4", "video/mp4"},
      {"/mekron/README.md", "text/markdown"},
      {"/engine.wasm", "application/wasm"},
      {"/fonts/a.woff", "font/woff"},
      {"/fonts/a.woff2", "font/woff2"},
      {"/notes.xyz", "application/octet-stream"},
      {"/LICENSE", "application/octet-stream"},
      {"/.hidden", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.key), c.type) << c.key;
}

// The entry page served under kPolicy must get script-src extended by one hash per .js asset,
// while every other directive keeps its sources and their order.
TEST(AssetService, EntryPagePolicyAddsEveryScriptHashOnce) {
  const AssetService service(kFixture, std::string(kPolicy));
  const auto answer = service.serve("/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->content_type, "text/html");
  const std::string policy = header(*answer, "Content-Security-Policy");
  ASSERT_FALSE(policy.empty());

  std::set<std::string> expected;
  // Expected hashes come from the decoded text of every .js key; the fixture must hold exactly two
  // with distinct contents.
  for (std::size_t i = 0; i < kFixture.size(); ++i) {
    const auto key = kFixture.entry(i).first;
    if (key.ends_with(".js")) expected.insert(sha256_source(kFixture.get_string(key).value()));
  }
  ASSERT_EQ(expected.size(), 2u);

  const auto configured = parse_policy(kPolicy);
  const auto served = parse_policy(policy);
  // The same number of directives: nothing added, nothing lost.
  ASSERT_EQ(served.size(), configured.size());
  for (const auto& [name, sources] : configured) {
    ASSERT_TRUE(served.count(name)) << name;
    if (name != "script-src") {
      EXPECT_EQ(served.at(name), sources) << name;
      continue;
    }
    const auto& got = served.at(name);
    // The configured sources come first and unchanged, then exactly one new source per script;
    // comparing the tail as a set leaves their order free, while this size check rules out
    // duplicates.
    ASSERT_EQ(got.size(), sources.size() + expected.size());
    EXPECT_TRUE(std::equal(sources.begin(), sources.end(), got.begin()));
    EXPECT_EQ(std::set<std::string>(got.begin() + sources.size(), got.end()), expected);
  }
  // Only script-src grew; the text around it is untouched.
  EXPECT_TRUE(
      policy.starts_with("default-src 'self' https: data: blob:; script-src 'self' "
                         "'wasm-unsafe-eval' 'sha256-"));
  // Compared as raw text, not parsed, so spacing and separators outside script-src must be
  // preserved too.
  EXPECT_TRUE(
      policy.ends_with("; style-src 'self' 'unsafe-inline'; img-src 'self' https: data: "
                       "blob:; connect-src 'self' https:; font-src 'self' data:; media-src "
                       "'self' blob:; frame-src 'none'"));
}

// /inline.html and /inline resolve to the same page through the ".html" fallback but are two
// separate responses, which lets the last check compare their nonces.
TEST(AssetService, InlineHashesAndNoncesOfAPage) {
  const AssetService service(kFixture, std::string(kPolicy));
  const auto first = service.serve("/inline.html");
  const auto second = service.serve("/inline");
  ASSERT_TRUE(first && second);
  const auto policy = parse_policy(header(*first, "Content-Security-Policy"));
  const auto& scripts = policy.at("script-src");
  const auto& styles = policy.at("style-src");

  std::vector<std::string> nonces;
  for (const auto& s : scripts) {
    // substr(7, size - 8) drops the leading "'nonce-" and the closing quote: "'nonce-abc'" has
    // size 11 and yields "abc".
    if (s.starts_with("'nonce-")) nonces.push_back(s.substr(7, s.size() - 8));
  }
  std::vector<std::string> style_nonces;
  for (const auto& s : styles) {
    if (s.starts_with("'nonce-")) style_nonces.push_back(s.substr(7, s.size() - 8));
  }
  // Two script placeholders and one style placeholder in the page, each its own nonce.
  ASSERT_EQ(nonces.size(), 2u);
  ASSERT_EQ(style_nonces.size(), 1u);
  // Each placeholder gets its own nonce, not one shared for the page.
  EXPECT_NE(nonces[0], nonces[1]);
  const std::string& body = *first->body;
  // No placeholder may be left in the body, and each nonce must appear as a nonce attribute, so
  // header and markup agree.
  EXPECT_EQ(body.find(kScriptNoncePlaceholder), std::string::npos);
  EXPECT_EQ(body.find(kStyleNoncePlaceholder), std::string::npos);
  for (const auto& n : nonces) EXPECT_NE(body.find("nonce=\"" + n + "\""), std::string::npos) << n;
  EXPECT_NE(body.find("nonce=\"" + style_nonces[0] + "\""), std::string::npos);

  // Script hashes + the page's two inline scripts + two nonces; style: hash + nonce.
  EXPECT_EQ(scripts.size(), 2u + 2u + 2u + 2u);
  EXPECT_NE(std::find(scripts.begin(), scripts.end(), sha256_source("window.answer = 42;")),
            scripts.end());
  EXPECT_NE(std::find(styles.begin(), styles.end(), sha256_source("p { margin: 0; }")),
            styles.end());
  // 4 = 'self' and 'unsafe-inline', then the inline style's hash, then its nonce.
  EXPECT_EQ(styles.size(), 2u + 1u + 1u);

  // A fresh nonce per response.
  const auto again = parse_policy(header(*second, "Content-Security-Policy")).at("script-src");
  // None of the first response's nonces may reappear in the second.
  for (const auto& n : nonces) {
    EXPECT_EQ(std::find(again.begin(), again.end(), "'nonce-" + n + "'"), again.end());
  }
}

// With a policy only HTML responses get headers, other files get none; without a policy (nullopt)
// even the entry page gets no header and its text is served unchanged.
TEST(AssetService, OnlyHtmlGetsAPolicy) {
  const AssetService with(kFixture, std::string(kPolicy));
  for (const char* request :
       {"/app.js", "/style.css", "/img/Fundo%20Principal.png", "/data.json"}) {
    const auto answer = with.serve(request);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->headers.empty()) << request;
  }
  const AssetService without(kFixture, std::nullopt);
  const auto page = without.serve("/");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->headers.empty());
  EXPECT_EQ(body_text(*page).value(), entry_page());
}

// Non-HTML answers hand out the index's own stored bytes: the span must have the same address and
// size, and no decoded body is made. An HTML page under a policy is decoded so its nonces can be
// filled in, so it has a body and no stream.
TEST(AssetService, FilesGoOutStillCompressedPagesUnderThePolicyDecoded) {
  const AssetService with(kFixture, std::string(kPolicy));
  for (const char* key : {"/app.js", "/style.css", "/img/Fundo Principal.png", "/data.json"}) {
    const auto answer = with.serve(key);
    ASSERT_TRUE(answer) << key;
    // The stored stream itself, not a copy: nothing is decoded before it is sent.
    const auto stored = kFixture.find(key).value();
    EXPECT_EQ(answer->brotli.data(), stored.data()) << key;
    EXPECT_EQ(answer->brotli.size(), stored.size()) << key;
    EXPECT_FALSE(answer->body) << key;
  }
  const auto page = with.serve("/");
  ASSERT_TRUE(page && page->body);
  EXPECT_TRUE(page->brotli.empty());
  // Without a policy a page needs no nonces and streams like any other file.
  const AssetService without(kFixture, std::nullopt);
  const auto plain = without.serve("/about");
  ASSERT_TRUE(plain);
  // Without a policy the page keeps its compressed stream, and decoding that stream gives the
  // original text.
  EXPECT_FALSE(plain->brotli.empty());
  EXPECT_EQ(body_text(*plain).value(), kFixture.get_string("/about.html").value());
}

// body_text must fail rather than return partial text, both for a stream missing its final byte
// and for bytes that are no valid stream at all.
TEST(AssetService, DamagedStreamIsAnErrorNotAShortBody) {
  const auto stored = kFixture.find("/app.js").value();
  AssetResponse cut;
  // A view into the fixture's storage, one byte short.
  cut.brotli = stored.first(stored.size() - 1);
  EXPECT_FALSE(body_text(cut));
  const std::vector<std::uint8_t> garbage(64, 0xff);
  AssetResponse bad;
  // garbage outlives bad, so the view stays valid for the call.
  bad.brotli = garbage;
  EXPECT_FALSE(body_text(bad));
}

// compose_csp adds each source to script-src or style-src once, skipping sources already present
// and repeats in the input; names match ignoring case, surrounding text is kept ("'self' ;"
// becomes "'self' 'a' ;"), a missing directive is appended after "; " without doubling a trailing
// ';', and empty source lists leave the policy as given.
TEST(AssetService, ComposeAddsEachSourceOnceAndKeepsTheRest) {
  struct Case {
    const char* policy;
    std::vector<std::string> scripts, styles;
    const char* expected;
  };
  const Case cases[] = {
      {"script-src 'self'", {"'a'", "'b'"}, {}, "script-src 'self' 'a' 'b'"},
      {"script-src 'self' 'a'", {"'a'", "'b'", "'b'"}, {}, "script-src 'self' 'a' 'b'"},
      {"default-src 'self';  SCRIPT-SRC 'self' ; img-src *",
       {"'a'"},
       {"'s'"},
       "default-src 'self';  SCRIPT-SRC 'self' 'a' ; img-src *; style-src 'self' 's'"},
      {"img-src *", {"'a'"}, {}, "img-src *; script-src 'a'"},
      {"default-src 'none'; img-src *;",
       {"'a'"},
       {},
       "default-src 'none'; img-src *; script-src 'a'"},
      {"", {"'a'"}, {}, "script-src 'a'"},
      {"script-src 'self'; style-src 'self'", {}, {}, "script-src 'self'; style-src 'self'"},
      {"style-src 'self'; script-src 'self'",
       {"'a'"},
       {"'s'"},
       "style-src 'self' 's'; script-src 'self' 'a'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compose_csp(c.policy, c.scripts, c.styles), c.expected) << c.policy;
  }
}

// Against the embedded client, every sha256 source in script-src must match some .js asset, and
// there must be as many of them as there are .js assets.
TEST(AssetService, EmbeddedClientIsServedWithItsScriptHashes) {
  const manifest::AssetIndex index = manifest::AssetIndex::embedded();
  const AssetService service(index, std::string(kPolicy));
  const auto answer = service.serve("/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->content_type, "text/html");
  std::size_t scripts = 0;
  std::set<std::string> expected;
  for (std::size_t i = 0; i < index.size(); ++i) {
    const auto key = index.entry(i).first;
    if (!key.ends_with(".js")) continue;
    ++scripts;
    expected.insert(sha256_source(index.get_string(key).value()));
  }
  // Requires at least one script, without which the count comparison below would pass trivially.
  EXPECT_GT(scripts, 0u);
  const auto policy = parse_policy(header(*answer, "Content-Security-Policy"));
  const auto& got = policy.at("script-src");
  std::size_t hashes = 0;
  for (const auto& s : got) {
    if (s.starts_with("'sha256-")) {
      ++hashes;
      EXPECT_TRUE(expected.count(s)) << s;
    }
  }
  EXPECT_EQ(hashes, scripts);
}

}  // namespace
}  // namespace tavro::shell
