// The shell's configuration taken from the compiled-in manifest.

#include "manifest/app_manifest.hpp"
#include "shell/asset_service.hpp"
#include "shell/builder.hpp"
#include "support/url.hpp"

namespace tavro::shell {

namespace {

// Copies one manifest window's settings into the backend's WindowSpec, adding the manifest's
// default window icon when there is one.
WindowSpec window_spec(const manifest::WindowSettings& w, const manifest::AppManifest& m) {
  WindowSpec spec;
  spec.label = w.label;
  spec.title = w.title;
  spec.url = w.url;
  spec.width = w.width;
  spec.height = w.height;
  spec.min_width = w.minWidth;
  spec.min_height = w.minHeight;
  spec.max_width = w.maxWidth;
  spec.max_height = w.maxHeight;
  spec.resizable = w.resizable;
  spec.maximizable = w.maximizable;
  spec.minimizable = w.minimizable;
  spec.closable = w.closable;
  spec.decorations = w.decorations;
  spec.visible = w.visible;
  spec.focus = w.focus;
  spec.center = w.center;
  spec.fullscreen = w.fullscreen;
  spec.maximized = w.maximized;
  spec.always_on_top = w.alwaysOnTop;
  spec.skip_taskbar = w.skipTaskbar;
  if (m.default_window_icon) {
    const auto& icon = *m.default_window_icon;
    spec.icon = RgbaView{icon.pixels, icon.width, icon.height};
  }
  // Relative: the backend places them under the user's data and cache folders.
  spec.data_dir = w.dataDirectory.value_or(m.config.identifier);
  spec.cache_dir = m.config.identifier;
  return spec;
}

}  // namespace

ShellConfig shell_config(std::shared_ptr<const manifest::AppManifest> m) {
  ShellConfig config;
  config.app.name = m->package.name;
  // A manifest without version text yields an empty version.
  config.app.version = m->config.version_text.value_or("");
  config.app.identifier = m->config.identifier;
  // Only the first window marked create becomes the main window; if none is marked, main_window
  // keeps its default.
  for (const auto& w : m->config.windows) {
    if (w.create) {
      config.main_window = window_spec(w, *m);
      break;
    }
  }
  if (m->assets) {
    config.assets = AssetService(*m->assets, m->config.security.content_security_policy).handler();
  }
  // grants points into *m, which stays alive because config.manifest takes ownership of m at the
  // end, so the closures below may hold the raw pointer.
  const manifest::CapabilityGrants* grants = &m->grants;
  config.access.lists_own_commands = grants->lists_own_commands;
  config.access.authorize = [grants](std::string_view command, std::string_view window,
                                     std::string_view webview,
                                     const Origin& origin) -> Result<std::vector<Grant>> {
    // No grant entry admits a subframe.
    if (!origin.main_frame) return support::make_error("a subframe's request");
    // Pages that are the app's own match as own pages; any other page's URL must parse before it
    // can match a remote grant.
    manifest::RequestOrigin request = manifest::RequestOrigin::own_pages();
    if (!origin.own()) {
      auto url = support::parse_url(origin.url);
      if (!url) return support::make_error("unparsable page URL");
      request = manifest::RequestOrigin::remote_page(std::move(url.value()));
    }
    auto matched = manifest::authorize_invoke(*grants, command, window, webview, request);
    if (!matched) return support::make_error(matched.error());
    std::vector<Grant> out;
    out.reserve(matched->size());
    // Each matched entry is reduced to its scope number.
    for (const manifest::GrantEntry* entry : *matched) out.push_back(Grant{entry->scope_number});
    return out;
  };
  // Every granted command carries the same entries; the remote ones name the pages.
  std::vector<std::shared_ptr<const support::UrlPattern>> patterns;
  // Patterns are read from the first granted command alone; with no granted commands the list
  // stays empty and remote_page answers false for every URL.
  if (!grants->granted.empty()) {
    for (const auto& entry : grants->granted.begin()->second)
      if (const auto* remote = std::get_if<manifest::RemotePattern>(&entry.origin_rule)) {
        config.remote_page_patterns.push_back(remote->text);
        patterns.push_back(remote->pattern);
      }
  }
  // True when the URL parses and matches any remote pattern; an unparsable URL is never remote.
  config.remote_page = [patterns = std::move(patterns)](std::string_view page_url) {
    auto url = support::parse_url(page_url);
    if (!url) return false;
    for (const auto& pattern : patterns)
      if (pattern->test(*url)) return true;
    return false;
  };
  config.manifest = std::move(m);
  return config;
}

Result<void> Builder::run(manifest::AppManifest m) {
  // The manifest moves into shared ownership so that the config, and the closures built from it,
  // can keep it alive.
  return run(shell_config(std::make_shared<const manifest::AppManifest>(std::move(m))));
}

}  // namespace tavro::shell
