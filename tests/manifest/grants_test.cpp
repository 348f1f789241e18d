/*
 * Tests the capability grants compiled into the shipped app manifest, and the authorize_invoke
 * check that judges each command call against them. The manifest is built once and shared by every
 * test. The first tests pin the grant table's shape and show that its keys equal the expansion of
 * the configured permission identifiers. The table holds 106 keys of the form
 * "plugin:<service>|<command>", each with eight entries: own pages, then seven remote URL
 * patterns. Later tests feed commands, window and webview labels, and page origins to
 * authorize_invoke, comparing the matched entry indexes or the refusal message. Hand-made grants
 * then cover denied entries and label wildcards, and bad window patterns must stop the build.
 */
#include "manifest/grants.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "build_settings.hpp"
#include "manifest/app_manifest.hpp"
#include "tests/manifest/permission_expansion.hpp"

namespace tavro::manifest {
namespace {

using Strings = std::vector<std::string>;

// The manifest is built once from an empty asset index and kept for the whole run, so the entry
// pointers that authorize_invoke returns, and that entry_indexes subtracts, stay valid across
// tests.
const AppManifest& shipped() {
  static const AppManifest m = build_app_manifest(AssetIndex{});
  return m;
}
const CapabilityGrants& grants() { return shipped().grants; }

std::string https(std::string_view host) { return "https://" + std::string(host) + "/*"; }

TEST(CapabilityGrants, KeysEntriesAndScopes) {
  const CapabilityGrants& g = grants();
  // 106 is the sum of the per-service counts checked below: 8+2+4+2+1+5+22+8+1+1+4+12+4+4+28.
  EXPECT_EQ(g.granted.size(), 106u);
  EXPECT_TRUE(g.denied.empty());
  EXPECT_FALSE(g.lists_own_commands);

  std::map<std::string, std::size_t> per_service;
  std::string previous;
  for (const auto& [key, entries] : g.granted) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    auto bar = key.find('|');
    ASSERT_NE(bar, std::string::npos) << key;
    // Offset 7 skips "plugin:", so "plugin:window|close" counts toward "window". Core services
    // appear here without their "core:" prefix.
    ++per_service[key.substr(7, bar - 7)];
    // Each key must be strictly greater than the one before, which shows the map yields keys in
    // byte order with no duplicate.
    EXPECT_LT(previous, key);
    previous = key;
  }
  EXPECT_EQ(per_service, (std::map<std::string, std::size_t>{{"app", 8},
                                                             {"dialog", 2},
                                                             {"event", 4},
                                                             {"fs", 2},
                                                             {"http", 1},
                                                             {"image", 5},
                                                             {"menu", 22},
                                                             {"path", 8},
                                                             {"resources", 1},
                                                             {"shell", 1},
                                                             {"sql", 4},
                                                             {"tray", 12},
                                                             {"updater", 4},
                                                             {"webview", 4},
                                                             {"window", 28}}));

  // The seven remote patterns, in entry order, built from the build settings.
  const Strings remote = {
      https(settings::kMakerApiHost),
      https(settings::kWebsiteHost),
      https("*." + std::string(settings::kContentVendorDomain)),
      https(settings::kContentCdnHost),
      https(settings::kCloudUsercontentHost),
      https("*." + std::string(settings::kCloudApphostingDomain)),
      https("*." + std::string(settings::kCloudApiDomain)),
  };
  for (const auto& [key, entries] : g.granted) {
    SCOPED_TRACE(key);
    // Index 0 is own pages and indexes 1 to 7 are the seven remote patterns, so entry i is
    // compared with remote[i - 1].
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_TRUE(std::holds_alternative<OwnPages>(entries[0].origin_rule));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const GrantEntry& e = entries[i];
      if (i > 0) {
        ASSERT_TRUE(std::holds_alternative<RemotePattern>(e.origin_rule));
        // Each remote entry keeps its source text and a compiled pattern; only the text is
        // compared with the expected list.
        const auto& rp = std::get<RemotePattern>(e.origin_rule);
        EXPECT_EQ(rp.text, remote[i - 1]);
        EXPECT_NE(rp.pattern, nullptr);
      }
      // Every shipped entry is tied to the single window label "main" and to no webview label.
      ASSERT_EQ(e.window_patterns.size(), 1u);
      EXPECT_EQ(e.window_patterns[0].text(), "main");
      EXPECT_TRUE(e.webview_patterns.empty());
      // Only the fetch key carries a scope number, 1 on all eight of its entries. The one numbered
      // scope it refers to is checked after the loop, beside the single service scope for fs.
      if (key == "plugin:http|fetch") {
        EXPECT_EQ(e.scope_number, 1u);
      } else {
        EXPECT_FALSE(e.scope_number.has_value());
      }
    }
  }
  EXPECT_EQ(g.numbered_scopes.size(), 1u);
  EXPECT_EQ(g.numbered_scopes.count(1), 1u);
  EXPECT_EQ(g.service_scopes.size(), 1u);
  EXPECT_EQ(g.service_scopes.count("fs"), 1u);
}

// The grants are the expansion of the permissions the configuration names.
TEST(CapabilityGrants, EqualTheExpansionOfTheNamedPermissions) {
  const PermissionManifests& all = shipped().permission_manifests;
  const char* named[] = {
      "core:default",      "dialog:allow-message", "dialog:allow-save", "fs:allow-read",
      "fs:allow-write",    "http:allow-fetch",     "shell:default",     "sql:default",
      "sql:allow-execute", "updater:default",
  };
  std::set<std::string> expected;
  // Each named identifier must resolve and deny nothing; every allowed (service, command) pair it
  // reaches becomes an expected grant key.
  for (const char* id : named) {
    test_support::Expansion e = test_support::expand(all, id);
    EXPECT_FALSE(e.unknown) << id;
    EXPECT_TRUE(e.denied.empty()) << id;
    for (const auto& [service, command] : e.allowed) {
      // Core services carry "core:" in the manifests but not in grant keys: ("core:event",
      // "listen") becomes "plugin:event|listen", while ("sql", "load") gives "plugin:sql|load".
      std::string name = service.starts_with("core:") ? service.substr(5) : service;
      expected.insert("plugin:" + name + "|" + command);
    }
  }
  std::set<std::string> actual;
  for (const auto& [key, entries] : grants().granted) actual.insert(key);
  // Set equality means no grant key lacks a permission behind it, and no expanded command is left
  // without a key.
  EXPECT_EQ(actual, expected);
}

// Turns matched entry pointers back into positions in the key's entry vector by pointer
// difference. This works because the matches point into the same shared manifest; at() throws for
// a key that is not granted.
std::vector<std::size_t> entry_indexes(const std::string& key, const MatchedGrants& matched) {
  const auto& entries = grants().granted.at(key);
  std::vector<std::size_t> out;
  for (const GrantEntry* e : matched) out.push_back(static_cast<std::size_t>(e - entries.data()));
  return out;
}

RequestOrigin remote(const std::string& url) {
  auto parsed = support::parse_url(url);
  EXPECT_TRUE(parsed.ok()) << url;
  // A URL that fails to parse records a failure and falls back to a default Url, so the remaining
  // cases still run.
  return RequestOrigin::remote_page(parsed.ok() ? *parsed : support::Url{});
}

TEST(AuthorizeInvoke, OwnPagesAndRemotePages) {
  const std::string api = "https://" + std::string(settings::kMakerApiHost);
  const std::string site = "https://" + std::string(settings::kWebsiteHost);
  const std::string cdn = "https://" + std::string(settings::kContentCdnHost);
  const std::string vendor = std::string(settings::kContentVendorDomain);
  const std::string apps = std::string(settings::kCloudApphostingDomain);
  struct Case {
    std::string name;
    std::string command;
    std::string window;
    std::optional<std::string> page;   // none: own pages
    std::vector<std::size_t> entries;  // empty: refused
  };
  // Indexes follow the entry layout: 0 own pages, 1 maker API, 2 website, 3 vendor wildcard, 4
  // CDN, 6 the app-hosting wildcard (remote[5]). Exact hosts match only themselves, and wildcards
  // need a label before the domain. So bare domains, the "evil." subdomain and plain http are
  // refused. Labels and keys are compared byte for byte.
  const Case cases[] = {
      {"own page, granted", "plugin:sql|load", "main", std::nullopt, {0}},
      {"own page, setter not granted", "plugin:window|set_fullscreen", "main", std::nullopt, {}},
      {"later HTTP step not granted", "plugin:http|fetch_send", "main", std::nullopt, {}},
      {"own command is no grant key", "fetch_public", "main", std::nullopt, {}},
      {"own command from the website", "fetch_public", "main", site + "/", {}},
      {"maker API page", "plugin:updater|check", "main", api + "/play", {1}},
      {"website with path, query, fragment", "plugin:sql|select", "main", site + "/a/b?c=d#e", {2}},
      {"http on a listed host",
       "plugin:sql|load",
       "main",
       "http://" + std::string(settings::kWebsiteHost) + "/",
       {}},
      {"bare vendor domain", "plugin:sql|load", "main", "https://" + vendor + "/", {}},
      {"vendor subdomain", "plugin:sql|load", "main", "https://x." + vendor + "/", {3}},
      {"deeper vendor subdomain", "plugin:sql|load", "main", "https://a.b." + vendor + "/", {3}},
      {"CDN host is also a vendor subdomain", "plugin:sql|load", "main", cdn + "/img", {3, 4}},
      {"app-hosting subdomain (seventh pattern)",
       "plugin:event|listen",
       "main",
       "https://game." + apps + "/signin",
       {6}},
      {"bare app-hosting domain", "plugin:event|listen", "main", "https://" + apps + "/", {}},
      {"subdomain of an exact host",
       "plugin:sql|load",
       "main",
       "https://evil." + std::string(settings::kWebsiteHost) + "/",
       {}},
      {"unlisted host", "plugin:sql|load", "main", "https://evil.example/", {}},
      {"window label in other case", "plugin:sql|load", "Main", std::nullopt, {}},
      {"window label with trailing space", "plugin:sql|load", "main ", std::nullopt, {}},
      {"other window", "plugin:sql|load", "settings", std::nullopt, {}},
      {"key in other case", "plugin:SQL|load", "main", std::nullopt, {}},
      {"key with trailing space", "plugin:sql|load ", "main", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestOrigin origin = c.page ? remote(*c.page) : RequestOrigin::own_pages();
    // The webview label is always "main" here, so the command, window label and origin decide. A
    // success lists every matching entry of the key in entry order.
    auto result = authorize_invoke(grants(), c.command, c.window, "main", origin);
    if (c.entries.empty()) {
      ASSERT_FALSE(result.ok());
      // Every refusal, including a command that is no grant key at all, yields the same message
      // built from the command text.
      EXPECT_EQ(result.error(), "Command " + c.command + " not allowed by ACL");
    } else {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(entry_indexes(c.command, *result), c.entries);
    }
  }
}

// A fetch from own pages matches only entry 0, and that entry's scope number must name an entry of
// numbered_scopes.
TEST(AuthorizeInvoke, FetchCarriesItsScopeNumber) {
  auto result =
      authorize_invoke(grants(), "plugin:http|fetch", "main", "main", RequestOrigin::own_pages());
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ((*result)[0]->scope_number, 1u);
  EXPECT_TRUE(grants().numbered_scopes.count(*(*result)[0]->scope_number));
}

std::string upper(std::string text) {
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Page URLs that try to pass for a listed host, or that a browser treats as one.
TEST(AuthorizeInvoke, AdversarialPageUrls) {
  const std::string site = std::string(settings::kWebsiteHost);
  struct Case {
    std::string url;
    bool allowed;
  };
  // Each URL is parsed first and then judged as the page asking for plugin:sql|load. The allowed
  // flag marks the cases whose parsed host equals the website host, matched by entry 2.
  const Case cases[] = {
      {"https://" + site + "@evil.example/", false},    // userinfo that looks like a host
      {"https://evil.example\\@" + site + "/", false},  // "\" ends the host in https
      {"https://" + site + "\\@evil.example/", true},   // ... so this host is the listed one
      {"https://" + site + ".evil.example/", false},
      {"https://" + site + "./", false},              // trailing dot is another host
      {"HTTPS://" + upper(site) + "/", true},         // scheme and host are lower-cased
      {"https://q7lumenh\xC3\xA4rbour.com/", false},  // IDN: its ASCII form differs
      {"https://[::1]/", false},
      {"https://127.0.0.1/", false},
      {"https://" + site + ":443/", true},                              // default port
      {"https://q7lumenharbour%2Ecom/", site == "q7lumenharbour.com"},  // decoded to the host
      {"https://" + site + "%2e/", false},  // decodes to the trailing-dot host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = support::parse_url(c.url);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    auto result = authorize_invoke(grants(), "plugin:sql|load", "main", "main",
                                   RequestOrigin::remote_page(*parsed));
    // On a mismatch the parsed href is printed, showing which host the parser settled on.
    EXPECT_EQ(result.ok(), c.allowed) << parsed->href();
  }
  // Tab and newline vanish from a URL before it is parsed, so these name the listed host.
  for (std::string url : {"https://q7lumen\tharbour.com/", "https://q7lumen\nharbour.com/"}) {
    auto parsed = support::parse_url(url);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->host, "q7lumenharbour.com");
  }
}

// Grants of another shape than the shipped ones, for the rules the shipped data
// cannot show: denied entries, web-view labels and wildcards in labels.
std::vector<support::WildcardPattern> labels(std::initializer_list<std::string_view> texts) {
  // Assumes every given text compiles, since value() is taken without a check.
  std::vector<support::WildcardPattern> out;
  for (auto text : texts) out.push_back(support::WildcardPattern::compile(text).value());
  return out;
}

TEST(AuthorizeInvoke, DeniedEntriesAndLabelRules) {
  // One compiled remote pattern is shared between entries through a shared_ptr to const, as
  // RemotePattern holds it.
  auto pattern = support::UrlPattern::compile_for_grant("https://*.example.com/*");
  ASSERT_TRUE(pattern.ok());
  auto shared = std::make_shared<const support::UrlPattern>(std::move(pattern).value());
  CapabilityGrants g;
  // Entry 0 covers own pages, with window label "ma?n" where "?" takes one character, no webview
  // labels and no scope. Entry 1 uses the example.com pattern, window label "none", webview labels
  // "view-*" and scope number 7.
  g.granted["plugin:a|x"] = {
      GrantEntry{OwnPages{}, labels({"ma?n"}), {}, std::nullopt},
      GrantEntry{RemotePattern{"https://*.example.com/*", shared}, labels({"none"}),
                 labels({"view-*"}), 7},
  };
  // plugin:a|y gets the same granted entries, so any difference in its results comes from the
  // denied list alone.
  g.granted["plugin:a|y"] = g.granted["plugin:a|x"];
  // Denied from own pages whatever the labels; remote pages are not denied.
  g.denied["plugin:a|y"] = {GrantEntry{OwnPages{}, labels({"nothing-matches"}), {}, std::nullopt}};

  auto own = RequestOrigin::own_pages();
  auto page = remote("https://www.example.com/p");

  EXPECT_TRUE(authorize_invoke(g, "plugin:a|x", "main", "main", own).ok());
  // Window "main" fits "ma?n", which is enough even though webview "other" fits nothing.
  EXPECT_TRUE(authorize_invoke(g, "plugin:a|x", "main", "other", own).ok());
  // "mains" has one character too many for "ma?n".
  EXPECT_FALSE(authorize_invoke(g, "plugin:a|x", "mains", "main", own).ok());
  // Web-view label alone is enough.
  auto by_view = authorize_invoke(g, "plugin:a|x", "w", "view-1", page);
  // Window "w" fails "none" but webview "view-1" fits "view-*", so entry 1 matches and brings its
  // scope number.
  ASSERT_TRUE(by_view.ok());
  EXPECT_EQ((*by_view)[0]->scope_number, 7u);
  // Window "w" fails "none" and webview "other" fails "view-*", so nothing matches.
  EXPECT_FALSE(authorize_invoke(g, "plugin:a|x", "w", "other", page).ok());

  auto denied = authorize_invoke(g, "plugin:a|y", "main", "main", own);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), "Command plugin:a|y not allowed by ACL");
  // The denial covers own pages only, so a remote page that matches entry 1 through webview
  // "view-2" still passes.
  EXPECT_TRUE(authorize_invoke(g, "plugin:a|y", "w", "view-2", page).ok());
}

// Window-label patterns are compiled with the record: one that does not compile stops the
// build, and the compiled form is what requests are judged by.
TEST(CapabilityGrants, WindowPatternIsCompiledWhenBuilt) {
  // Each text has an unclosed or stray bracket; the build must fail, and its message must quote
  // the offending text.
  for (std::string_view bad : {"main[", "[main", "ma[!in"}) {
    auto built = build_capability_grants(bad, remote_pattern_texts());
    ASSERT_FALSE(built.ok()) << bad;
    EXPECT_NE(built.error().find(std::string(bad)), std::string::npos) << built.error();
  }
  // "w[0-9]*" takes a "w", one digit and anything after it, so "w7-left" passes and "main" does
  // not.
  auto built = build_capability_grants("w[0-9]*", remote_pattern_texts());
  ASSERT_TRUE(built.ok()) << built.error();
  auto own = RequestOrigin::own_pages();
  EXPECT_TRUE(authorize_invoke(*built, "plugin:sql|load", "w7-left", "x", own).ok());
  EXPECT_FALSE(authorize_invoke(*built, "plugin:sql|load", "main", "main", own).ok());
  // Window "wx" is refused although the webview label "w1" fits the pattern; the webview label
  // does not stand in for the window label here.
  EXPECT_FALSE(authorize_invoke(*built, "plugin:sql|load", "wx", "w1", own).ok());
}

}  // namespace
}  // namespace tavro::manifest
