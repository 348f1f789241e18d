#pragma once

// Answers the web view's requests to the shell's own origin from the embedded asset
// index: request path to key (with the entry-page fallbacks), a content type by kind,
// and for HTML pages the Content-Security-Policy header with the bundle's hashes.
// Nothing here touches the disk.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/asset_index.hpp"
#include "shell/backend.hpp"
#include "support/result.hpp"

namespace tavro::shell {

// A page marks the elements that need a per-response nonce with these texts; each
// occurrence is replaced with a fresh nonce that the policy then allows.
inline constexpr std::string_view kScriptNoncePlaceholder = "__TAVRO_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__TAVRO_STYLE_NONCE__";

// The request path (still percent-encoded) as an asset path: one trailing "/" and
// one leading "/" dropped, percent-decoded (invalid UTF-8 becomes U+FFFD), and
// "index.html" when nothing is left.
std::string asset_path(std::string_view request_path);

// "/" followed by the path's components joined by "/".
std::string asset_key(std::string_view path);

// The keys tried for an asset path, in order: the path, path + ".html",
// path + "/index.html", then the entry page.
std::array<std::string, 4> candidate_keys(std::string_view path);

// Content type by the key's file kind; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view key);

// The policy text with sources added to "script-src" and "style-src", each source
// once; every other directive is left as it was.
std::string compose_csp(std::string_view policy, const std::vector<std::string>& script_sources,
                        const std::vector<std::string>& style_sources);

// The whole body of an answer, decoded when it is still a Brotli stream; an
// error when that stream is damaged.
support::Result<std::string> body_text(const AssetResponse& answer);

class AssetService {
 public:
  // csp: the configured policy for served pages; none means no policy header.
  AssetService(manifest::AssetIndex index, std::optional<std::string> csp);

  // The answer for one request path, or "asset not found: " + path. A page under
  // the policy comes decoded, with its nonces; every other file as its stored
  // Brotli stream, decoded as it is sent.
  support::Result<AssetResponse> serve(std::string_view request_path) const;

  // serve() with a failure turned into a plain-text answer (404, or 500 when no
  // nonce could be made), for the backend's asset handler.
  AssetResponse respond(std::string_view request_path) const;

  // A handler for Backend::set_asset_handler over a copy of this service.
  AssetHandler handler() const;

 private:
  manifest::AssetIndex index_;
  std::optional<std::string> csp_;
};

}  // namespace tavro::shell
