/*
 * Checks the scope tables built for the app manifest and the two checkers built on them.
 * build_numbered_scopes and build_service_scopes return ScopeValue records whose allowed and
 * denied entries are one-member JSON objects. UrlScope::from compiles the "url" entries of such
 * records into a matcher whose check accepts or rejects a URL. check_fs_path matches a path
 * against "path" entries after a FolderResolver replaces the leading variable with a folder. A
 * rejection carries an error text that repeats the input, and the tests pin both the verdict and
 * that text.
 */
#include "manifest/scopes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_settings.hpp"
#include "manifest/grants.hpp"

namespace tavro::manifest {
namespace {

using Strings = std::vector<std::string>;

// Returns the named member's string from each entry, in entry order. The size check flags any
// entry with extra members. at throws if the member is missing, which fails the calling test.
Strings texts(const std::vector<nlohmann::ordered_json>& entries, const char* member) {
  Strings out;
  for (const auto& e : entries) {
    EXPECT_EQ(e.size(), 1u);
    out.push_back(e.at(member).get<std::string>());
  }
  return out;
}

TEST(ServiceScopes, ValuesInTableOrder) {
  NumberedScopes numbered = build_numbered_scopes();
  ASSERT_EQ(numbered.size(), 1u);
  // Numbered scope 1 is the only one and holds the URL patterns.
  const ScopeValue& http = numbered.at(1);
  auto any = [](std::string_view host) { return "https://" + std::string(host) + "/**"; };
  // Comparing vectors also pins the order of the hosts, not just the set.
  EXPECT_EQ(texts(http.allowed_entries, "url"),
            (Strings{any(settings::kMakerApiHost), any(settings::kWebsiteHost),
                     any(settings::kContentApiHost), any(settings::kContentApicdnHost),
                     any(settings::kContentCdnHost)}));
  EXPECT_TRUE(http.denied_entries.empty());
  // dump writes compact JSON with no spaces, so this pins the exact serialized text of the first
  // entry.
  EXPECT_EQ(http.allowed_entries[0].dump(),
            "{\"url\":\"https://" + std::string(settings::kMakerApiHost) + "/**\"}");

  ServiceScopes service = build_service_scopes();
  ASSERT_EQ(service.size(), 1u);
  const ScopeValue& fs = service.at("fs");
  // The "fs" service scope holds two folder-variable patterns, and nothing is denied.
  EXPECT_EQ(texts(fs.allowed_entries, "path"), (Strings{"$APPDATA/**", "$DOWNLOAD/**"}));
  EXPECT_TRUE(fs.denied_entries.empty());
}

TEST(ServiceScopes, ShippedHostsGiveTheConfiguredLengths) {
  // With the default build settings the five texts have these lengths.
  if (settings::kMakerApiHost != "api.q7lumenharbour.com") GTEST_SKIP() << "non-default hosts";
  std::vector<std::size_t> lengths;
  for (const auto& t : texts(build_numbered_scopes().at(1).allowed_entries, "url")) {
    lengths.push_back(t.size());
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{33, 29, 33, 36, 24}));
}

// Builds the URL matcher once per test from numbered scope 1. It is kept in an optional so it is
// filled only after from() succeeds.
class UrlScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    numbered_ = build_numbered_scopes();
    // from is given a pointer into numbered_, which stays a member for the whole test.
    auto scope = UrlScope::from({&numbered_.at(1)});
    // A fatal assertion in SetUp keeps the test body from running with scope_ still empty.
    ASSERT_TRUE(scope.ok()) << scope.error();
    scope_.emplace(std::move(scope).value());
  }
  NumberedScopes numbered_;
  std::optional<UrlScope> scope_;
};

std::string upper(std::string text) {
  // Each char is cast to unsigned char first, because std::toupper is undefined for negative
  // values other than EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Per the cases, a URL matches only with the https scheme, a host equal to a listed host after
// lower-casing, and no explicit port. Subdomains, suffix domains, userinfo tricks, a trailing dot,
// a percent-encoded host byte, IP literals, other schemes and unparsable text all miss.
TEST_F(UrlScopeTest, AnyPathOnExactlyAListedHostOverHttps) {
  const std::string cdn = std::string(settings::kContentCdnHost);
  const std::string site = std::string(settings::kWebsiteHost);
  const std::string vendor = std::string(settings::kContentVendorDomain);
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://" + cdn + "/images/a/b/c.png", true},
      {"https://" + cdn + "/", true},
      {"https://" + cdn, true},
      {"https://" + cdn + "/x?w=200#top", true},
      {"https://" + site + "/api/auth", true},
      {"http://" + cdn + "/images/a.png", false},
      {"https://" + vendor + "/", false},  // bare parent domain of listed hosts
      {"https://evil." + cdn + "/", false},
      {"https://" + cdn + ".evil.example/", false},
      {"https://" + cdn + "@evil.example/", false},
      {"https://evil.example\\@" + cdn + "/", false},
      {"https://" + cdn + "./", false},
      {"HTTPS://" + upper(cdn) + "/x", true},  // scheme and host are lower-cased
      {"https://" + cdn + "%2e/", false},
      {"https://" + cdn + ":8443/", false},  // no port given means the default one
      {"https://[::1]/", false},
      {"wss://" + cdn + "/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = scope_->check(c.url);
    EXPECT_EQ(r.ok(), c.allowed);
    if (!r.ok()) {
      // The error quotes the URL exactly as passed, not a normalized form.
      EXPECT_EQ(r.error(), "url not allowed on the configured scope: " + c.url);
    }
  }
}

// Denied entries override allowed ones. An entry without "url", or with a pattern that does not
// compile, makes from fail. An empty list of scopes succeeds but matches nothing.
TEST(UrlScope, DeniedEntriesWinAndBadEntriesFail) {
  ScopeValue value;
  value.allowed_entries.push_back({{"url", "https://cdn.example/**"}});
  // The denied pattern ends in a single "*", while the allowed one ends in "**".
  value.denied_entries.push_back({{"url", "https://cdn.example/private/*"}});
  auto scope = UrlScope::from({&value});
  ASSERT_TRUE(scope.ok()) << scope.error();
  EXPECT_TRUE(scope->check("https://cdn.example/public/a").ok());
  EXPECT_FALSE(scope->check("https://cdn.example/private/a").ok());

  ScopeValue no_url;
  no_url.allowed_entries.push_back({{"path", "$APPDATA/**"}});
  EXPECT_FALSE(UrlScope::from({&no_url}).ok());
  ScopeValue bad_pattern;
  bad_pattern.allowed_entries.push_back({{"url", "https://(/**"}});
  EXPECT_FALSE(UrlScope::from({&bad_pattern}).ok());
  // No scope at all allows nothing.
  auto empty = UrlScope::from({});
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->check("https://cdn.example/").ok());
}

TEST(FsScope, PathsBelowTheTwoFolders) {
  ServiceScopes service = build_service_scopes();
  std::vector<const ScopeValue*> scopes = {&service.at("fs")};
  // $DOWNLOAD resolves with a trailing slash and $APPDATA without one, so both folder forms must
  // work. Every other variable resolves to nothing.
  FolderResolver resolve = [](std::string_view variable) -> std::optional<std::string> {
    if (variable == "$APPDATA") return "/home/u/.config/com.q7lumenharbour.mekron.tavro";
    if (variable == "$DOWNLOAD") return "/home/u/Downloads/";
    return std::nullopt;
  };
  struct Case {
    std::string path;
    bool allowed;
  };
  // The cases show several rules. The path is normalized lexically ("//", "." and ".." collapse,
  // and ".." at the root stays there) before matching. "**" matches only strictly below the
  // folder. Folder matching is per component, so DownloadsX misses. Relative, empty and
  // NUL-containing paths are refused.
  const Case cases[] = {
      {"/home/u/Downloads/deck.json", true},
      {"/home/u/Downloads/a/b/c/deck.json", true},
      {"/home/u/.config/com.q7lumenharbour.mekron.tavro/tavro.db", true},
      {"/home/u/Downloads//./deck.json", true},
      {"/home/u/Downloads/a/../b.json", true},
      {"/../../home/u/Downloads/x", true},  // ".." stops at the root
      {"/home/u/Downloads", false},         // the folder itself is not below it
      {"/home/u/Downloads/", false},
      {"/home/u/Downloads/../.ssh/id_ed25519", false},
      {"/home/u/Downloads/a/../../.bashrc", false},
      {"/home/u/Downloads/..", false},
      {"/home/u/DownloadsX/a", false},
      {"/home/u/.config/other/x", false},
      {"Downloads/deck.json", false},
      {"", false},
      {std::string("/home/u/Downloads/a\0b", 21), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = check_fs_path(scopes, c.path, resolve);
    EXPECT_EQ(r.ok(), c.allowed);
    if (!r.ok()) {
      // The error repeats the raw input path.
      EXPECT_EQ(r.error(), "forbidden path: " + c.path);
    }
  }
  // A variable the caller cannot resolve allows nothing.
  FolderResolver none = [](std::string_view) { return std::nullopt; };
  // With no resolvable variable, no entry applies, so even a path that was allowed above is
  // refused.
  EXPECT_FALSE(check_fs_path(scopes, "/home/u/Downloads/a", none).ok());
  FolderResolver relative = [](std::string_view) -> std::optional<std::string> { return "rel"; };
  // A variable that resolves to a relative folder allows nothing, even for a path ending in that
  // folder name.
  EXPECT_FALSE(check_fs_path(scopes, "/rel/a", relative).ok());
}

TEST(FsScope, EntryFormsAndDeniedEntries) {
  ScopeValue value;
  value.allowed_entries.push_back({{"path", "$APPDATA"}});
  value.allowed_entries.push_back({{"path", "$APPDATA/*"}});
  value.allowed_entries.push_back({{"path", "$APPDATA/logs/*.log"}});
  value.denied_entries.push_back({{"path", "$APPDATA/secret"}});
  FolderResolver resolve = [](std::string_view v) -> std::optional<std::string> {
    if (v == "$APPDATA") return "/data/app";
    return std::nullopt;
  };
  std::vector<const ScopeValue*> scopes = {&value};
  EXPECT_TRUE(check_fs_path(scopes, "/data/app", resolve).ok());
  EXPECT_TRUE(check_fs_path(scopes, "/data/app/file", resolve).ok());
  EXPECT_FALSE(check_fs_path(scopes, "/data/app/dir/file", resolve).ok());
  EXPECT_TRUE(check_fs_path(scopes, "/data/app/logs/today.log", resolve).ok());
  EXPECT_FALSE(check_fs_path(scopes, "/data/app/logs/today.txt", resolve).ok());
  EXPECT_FALSE(check_fs_path(scopes, "/data/app/secret", resolve).ok());
  EXPECT_FALSE(check_fs_path(scopes, "/data/app/x/../secret", resolve).ok());
}

// Per the cases, the rule is anchored at both ends and case-sensitive. It accepts http or https
// with at least two characters after "//", starting with a word character, or one word character
// followed by "/". It also accepts mailto: addresses and tel: followed by digits only.
TEST(LinkOpener, BuiltInRule) {
  struct Case {
    const char* address;
    bool accepted;
  };
  const Case cases[] = {
      {"https://example.com", true},
      {"https://ab", true},
      {"https://a/", true},
      {"https://a", false},  // one word character and nothing else
      {"https://", false},
      {"https:///etc/passwd", false},
      {"http://localhost:5173/", true},
      {"mailto:someone@example.com", true},
      {"tel:0123456", true},
      {"tel:+49123", false},
      {"ftp://example.com/file", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTPS://EXAMPLE.COM", false},  // the rule is case-sensitive
      {" https://example.com", false},
      {"https://a\n", false},
      {"https://a\nb", false},
      {"https://\xC3\xA9t\xC3\xA9.example", true},  // Unicode word characters
      {"https://-x.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_opener_accepts(c.address), c.accepted) << c.address;
  }
}

}  // namespace
}  // namespace tavro::manifest
