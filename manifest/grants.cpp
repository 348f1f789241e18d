/*
 * Builds the fixed capability grants from compiled-in command lists and decides invoke requests
 * against them. build_capability_grants compiles the window label pattern and each remote URL
 * pattern once. It then gives every service command a key "plugin:service|command" with one entry
 * for the shell's own pages and one entry per remote pattern. All of these entries share the same
 * window pattern and the same compiled URL patterns. authorize_invoke first checks the denied
 * entries by origin alone, then returns pointers to the granted entries whose origin and labels
 * both match. Every failure path gives the same refusal text.
 */
#include "manifest/grants.hpp"

#include <span>
#include <utility>

#include "build_settings.hpp"

namespace tavro::manifest {
namespace {

using Names = std::span<const std::string_view>;

// The granted service commands; within a service in the byte order of their keys.
constexpr std::string_view kApp[] = {
    "bundle_type",       "identifier",      "name",
    "register_listener", "remove_listener", "supports_multiple_windows",
    "tavro_version",     "version",
};
constexpr std::string_view kDialog[] = {"message", "save"};
constexpr std::string_view kEvent[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kFs[] = {"read", "write"};
constexpr std::string_view kHttp[] = {"fetch"};
constexpr std::string_view kImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kMenu[] = {
    "append",
    "create_default",
    "get",
    "insert",
    "is_checked",
    "is_enabled",
    "items",
    "new",
    "popup",
    "prepend",
    "remove",
    "remove_at",
    "set_accelerator",
    "set_as_app_menu",
    "set_as_help_menu_for_nsapp",
    "set_as_window_menu",
    "set_as_windows_menu_for_nsapp",
    "set_checked",
    "set_enabled",
    "set_icon",
    "set_text",
    "text",
};
constexpr std::string_view kPath[] = {
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory",
};
constexpr std::string_view kResources[] = {"close"};
constexpr std::string_view kShell[] = {"open"};
constexpr std::string_view kSql[] = {"close", "execute", "load", "select"};
constexpr std::string_view kTray[] = {
    "get_by_id",
    "new",
    "remove_by_id",
    "set_icon",
    "set_icon_as_template",
    "set_icon_with_as_template",
    "set_menu",
    "set_show_menu_on_left_click",
    "set_temp_dir_path",
    "set_title",
    "set_tooltip",
    "set_visible",
};
constexpr std::string_view kUpdater[] = {"check", "download", "download_and_install", "install"};
constexpr std::string_view kWebview[] = {"get_all_webviews", "internal_toggle_devtools",
                                         "webview_position", "webview_size"};
constexpr std::string_view kWindow[] = {
    "activity_name",      "available_monitors", "current_monitor", "cursor_position",
    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
    "scale_factor",       "scene_identifier",   "theme",           "title",
};

struct GrantedService {
  std::string_view service;
  Names commands;
};
// There are fifteen services, and their lists add up to 106 command keys: app 8, dialog 2, event
// 4, fs 2, http 1, image 5, menu 22, path 8, resources 1, shell 1, sql 4, tray 12, updater 4,
// webview 4, window 28.
constexpr GrantedService kGranted[] = {
    {"app", kApp},         {"dialog", kDialog},   {"event", kEvent},
    {"fs", kFs},           {"http", kHttp},       {"image", kImage},
    {"menu", kMenu},       {"path", kPath},       {"resources", kResources},
    {"shell", kShell},     {"sql", kSql},         {"tray", kTray},
    {"updater", kUpdater}, {"webview", kWebview}, {"window", kWindow},
};

// The one command whose entries carry a numbered scope, and that scope's number.
constexpr std::string_view kScopedKey = "plugin:http|fetch";
// Stored as scope_number on every entry of that key, own-pages and remote alike. Every other key
// gets no scope.
constexpr std::uint64_t kHttpScopeNumber = 1;

std::string refusal(std::string_view command) {
  std::string text = "Command ";
  text += command;
  text += " not allowed by ACL";
  return text;
}

// An own-pages rule matches only own-pages requests and checks no URL. A remote rule needs a
// remote request whose URL its pattern accepts, so an own-pages request never matches a remote
// rule.
bool origin_matches(const GrantOrigin& rule, const RequestOrigin& origin) {
  if (std::holds_alternative<OwnPages>(rule)) {
    return origin.kind == RequestOrigin::Kind::kOwnPages;
  }
  return origin.kind == RequestOrigin::Kind::kRemotePage &&
         // A pattern that could not finish (memory ran out) does not match: the request is
         // refused.
         std::get<RemotePattern>(rule).pattern->test(origin.url);
}

// An entry matches when any web-view pattern matches the web-view label or any window pattern
// matches the window label. When both lists are empty, nothing matches. Entries built in this file
// carry only a window pattern, so the web-view label plays no part for them.
bool labels_match(const GrantEntry& entry, std::string_view window_label,
                  std::string_view webview_label) {
  for (const auto& p : entry.webview_patterns) {
    if (p.matches(webview_label)) return true;
  }
  for (const auto& p : entry.window_patterns) {
    if (p.matches(window_label)) return true;
  }
  return false;
}

std::string https_pattern(std::string_view host_part) {
  std::string text = "https://";
  text += host_part;
  text += "/*";
  return text;
}

}  // namespace

std::vector<std::string> remote_pattern_texts() {
  auto any_subdomain = [](std::string_view domain) { return "*." + std::string(domain); };
  return {
      https_pattern(settings::kMakerApiHost),
      https_pattern(settings::kWebsiteHost),
      https_pattern(any_subdomain(settings::kContentVendorDomain)),
      https_pattern(settings::kContentCdnHost),
      https_pattern(settings::kCloudUsercontentHost),
      https_pattern(any_subdomain(settings::kCloudApphostingDomain)),
      https_pattern(any_subdomain(settings::kCloudApiDomain)),
  };
}

support::Result<CapabilityGrants> build_capability_grants(
    std::string_view window_pattern, const std::vector<std::string>& remote_patterns) {
  // Each text is compiled once; every key's entries hold the compiled patterns.
  auto window = support::WildcardPattern::compile(window_pattern);
  // A window pattern that fails to compile stops the whole build before any grant is made. A
  // remote text that fails to compile does the same.
  if (!window) return support::make_error(window.error());
  std::vector<std::shared_ptr<const support::UrlPattern>> compiled;
  compiled.reserve(remote_patterns.size());
  for (const auto& text : remote_patterns) {
    auto pattern = support::UrlPattern::compile_for_grant(text);
    if (!pattern) return support::make_error(pattern.error());
    compiled.push_back(std::make_shared<const support::UrlPattern>(std::move(pattern).value()));
  }

  CapabilityGrants grants;
  for (const auto& service : kGranted) {
    for (std::string_view command : service.commands) {
      std::string key = "plugin:";
      key += service.service;
      key += '|';
      key += command;
      std::optional<std::uint64_t> scope;
      // The comparison is an exact string match on the full key, so only plugin:http|fetch carries
      // scope number 1.
      if (key == kScopedKey) scope = kHttpScopeNumber;

      std::vector<GrantEntry> entries;
      // One own-pages entry plus one entry per remote pattern. With the seven texts from
      // remote_pattern_texts this gives eight entries per key.
      entries.reserve(1 + remote_patterns.size());
      // Each entry gets its own copy of the compiled window pattern. Its web-view pattern list
      // stays empty.
      entries.push_back(GrantEntry{OwnPages{}, {*window}, {}, scope});
      for (std::size_t i = 0; i < remote_patterns.size(); ++i) {
        entries.push_back(
            GrantEntry{RemotePattern{remote_patterns[i], compiled[i]}, {*window}, {}, scope});
      }
      grants.granted.insert_or_assign(std::move(key), std::move(entries));
    }
  }
  // denied is never filled here, so the denied check in authorize_invoke refuses nothing for
  // grants built by this function.
  grants.numbered_scopes = build_numbered_scopes();
  grants.service_scopes = build_service_scopes();
  grants.lists_own_commands = false;
  return grants;
}

support::Result<MatchedGrants> authorize_invoke(const CapabilityGrants& grants,
                                                std::string_view command,
                                                std::string_view window_label,
                                                std::string_view webview_label,
                                                const RequestOrigin& origin) {
  // A matching denied entry refuses the request on origin alone, before any granted entry is
  // looked at. Labels are not consulted.
  if (auto denied = grants.denied.find(command); denied != grants.denied.end()) {
    for (const auto& entry : denied->second) {
      if (origin_matches(entry.origin_rule, origin)) return support::make_error(refusal(command));
    }
  }
  auto granted = grants.granted.find(command);
  // An unknown command is refused with the same text as a command whose entries all fail to match.
  if (granted == grants.granted.end()) return support::make_error(refusal(command));
  MatchedGrants matched;
  for (const auto& entry : granted->second) {
    if (origin_matches(entry.origin_rule, origin) &&
        labels_match(entry, window_label, webview_label)) {
      // Matches are collected in entry order, with the own-pages entry first. A request may
      // therefore match more than one entry.
      matched.push_back(&entry);
    }
  }
  if (matched.empty()) return support::make_error(refusal(command));
  return matched;
}

}  // namespace tavro::manifest
