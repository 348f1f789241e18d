#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "support/url_pattern.hpp"

namespace tavro::manifest {

// What a granted command or a whole service may reach. Each entry of this
// configuration is a JSON object with one text member ("url" or "path").
struct ScopeValue {
  std::vector<nlohmann::ordered_json> allowed_entries;
  std::vector<nlohmann::ordered_json> denied_entries;
};

using NumberedScopes = std::map<std::uint64_t, ScopeValue>;
using ServiceScopes = std::map<std::string, ScopeValue, std::less<>>;

// Scope 1: the HTTP service's URL scope, "https://" + host + "/**" for the five hosts.
NumberedScopes build_numbered_scopes();
// "fs": "$APPDATA/**" and "$DOWNLOAD/**".
ServiceScopes build_service_scopes();

// A URL scope decoded into compiled patterns, made once from the scope values that
// apply to a call and reused for each URL.
class UrlScope {
 public:
  // Fails when an entry has no "url" text or its pattern does not compile.
  static support::Result<UrlScope> from(const std::vector<const ScopeValue*>& scopes);

  // Allowed by some allowed entry and by no denied entry; otherwise
  // "url not allowed on the configured scope: " + url, or the matcher's error when a
  // pattern could not be tested (memory ran out).
  support::Result<void> check(std::string_view url) const;

 private:
  std::vector<support::UrlPattern> allowed_;
  std::vector<support::UrlPattern> denied_;
};

// Resolves a folder variable such as "$APPDATA" to an absolute folder; nothing when
// the variable is unknown or the folder cannot be determined.
using FolderResolver = std::function<std::optional<std::string>(std::string_view variable)>;

// Accepts an absolute path when, after "." and ".." are resolved, it falls under an
// allowed "path" entry and under no denied one. An entry is a folder variable alone
// (that folder), followed by "/*" (its direct children) or by "/**" (anything below
// it). Otherwise "forbidden path: " + path.
support::Result<void> check_fs_path(const std::vector<const ScopeValue*>& scopes,
                                    std::string_view path, const FolderResolver& resolve);

// The link opener's built-in rule for `open`: "mailto:", "tel:", "http://" or
// "https://", then at least one word character and at least one further character.
bool link_opener_accepts(std::string_view address);

}  // namespace tavro::manifest
