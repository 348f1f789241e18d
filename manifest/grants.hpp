#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "manifest/scopes.hpp"
#include "support/result.hpp"
#include "support/url.hpp"
#include "support/url_pattern.hpp"
#include "support/wildcard.hpp"

namespace tavro::manifest {

// Pages served by the shell itself from its own origin.
struct OwnPages {};

// Pages whose URL the compiled pattern accepts. Entries built from the same text
// share one compiled pattern; it is immutable.
struct RemotePattern {
  std::string text;
  std::shared_ptr<const support::UrlPattern> pattern;
};

using GrantOrigin = std::variant<OwnPages, RemotePattern>;

struct GrantEntry {
  GrantOrigin origin_rule;
  std::vector<support::WildcardPattern> window_patterns;   // over window labels
  std::vector<support::WildcardPattern> webview_patterns;  // over web-view labels
  std::optional<std::uint64_t> scope_number;               // key into numbered_scopes
};

// Command key ("plugin:sql|load") -> its entries; keys in byte order.
using GrantMap = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

struct CapabilityGrants {
  GrantMap granted;
  GrantMap denied;
  NumberedScopes numbered_scopes;
  ServiceScopes service_scopes;
  bool lists_own_commands = false;
};

// Where a request came from: the shell's own pages, or a remote page with its URL.
struct RequestOrigin {
  enum class Kind { kOwnPages, kRemotePage };
  Kind kind = Kind::kOwnPages;
  support::Url url;  // only for kRemotePage

  static RequestOrigin own_pages() { return RequestOrigin{}; }
  static RequestOrigin remote_page(support::Url page_url) {
    return RequestOrigin{Kind::kRemotePage, std::move(page_url)};
  }
};

// The entries that allowed a call, in record order. They point into the grants,
// which live, unchanged, as long as the manifest.
using MatchedGrants = std::vector<const GrantEntry*>;

// Decides one invoke request: refused when a denied entry's origin rule matches the
// origin; otherwise the entries of the command's granted key whose origin rule
// matches the origin and whose label patterns match the window or web-view label.
// None (or no key): "Command " + command + " not allowed by ACL".
support::Result<MatchedGrants> authorize_invoke(const CapabilityGrants& grants,
                                                std::string_view command,
                                                std::string_view window_label,
                                                std::string_view webview_label,
                                                const RequestOrigin& origin);

// The seven remote page patterns, "https://" + host part + "/*", in entry order.
std::vector<std::string> remote_pattern_texts();

// Builds the 106 grants (eight entries each) and the scopes. window_pattern and
// remote_patterns are the texts to compile; a text that does not compile is an error.
support::Result<CapabilityGrants> build_capability_grants(
    std::string_view window_pattern, const std::vector<std::string>& remote_patterns);

}  // namespace tavro::manifest
