/*
 * Builds the permission manifest of every service from constant command tables. Most services
 * follow one rule: an "allow-" entry and a "deny-" entry per command, plus a default group of
 * "allow-" identifiers. The identifiers are the command with underscores turned into hyphens.
 * Dialog maps several names onto one command. fs adds command-list entries, per-location scope
 * entries holding path patterns, and groups that pair a command list with a scope.
 * build_permission_manifests collects all of these into one map keyed by service.
 */
#include "manifest/permissions.hpp"

#include <span>
#include <utility>

namespace tavro::manifest {
namespace {

using Names = std::span<const std::string_view>;

// ---------------------------------------------------------------------------------------
// Services made by the identifier rule alone: one "allow-" and one "deny-" entry per
// command, a default group of "allow-" entries. Commands are listed in the byte order
// of their "allow-" identifiers; default groups as the commands whose "allow-" entries
// are members, in member order.

constexpr std::string_view kAppCommands[] = {
    "app_hide",
    "app_show",
    "bundle_type",
    "default_window_icon",
    "fetch_data_store_identifiers",
    "identifier",
    "name",
    "register_listener",
    "remove_data_store",
    "remove_listener",
    "set_app_theme",
    "set_dock_visibility",
    "supports_multiple_windows",
    "tavro_version",  // answers the version of the web-view shell itself
    "version",
};
// Default groups keep their own member order, not byte order. rule_manifest keeps that order when
// it turns each name into its "allow-" identifier, so "register_listener" becomes
// "allow-register-listener".
constexpr std::string_view kAppDefault[] = {
    "version",         "name",
    "tavro_version",   "identifier",
    "bundle_type",     "register_listener",
    "remove_listener", "supports_multiple_windows",
};

constexpr std::string_view kEventCommands[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kEventDefault[] = {"listen", "unlisten", "emit", "emit_to"};

constexpr std::string_view kImageCommands[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kImageDefault[] = {"new", "from_bytes", "from_path", "rgba", "size"};

constexpr std::string_view kMenuCommands[] = {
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
constexpr std::string_view kMenuDefault[] = {
    "new",
    "append",
    "prepend",
    "insert",
    "remove",
    "remove_at",
    "items",
    "get",
    "popup",
    "create_default",
    "set_as_app_menu",
    "set_as_window_menu",
    "text",
    "set_text",
    "is_enabled",
    "set_enabled",
    "set_accelerator",
    "set_as_windows_menu_for_nsapp",
    "set_as_help_menu_for_nsapp",
    "is_checked",
    "set_checked",
    "set_icon",
};

constexpr std::string_view kPathCommands[] = {
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory",
};
constexpr std::string_view kPathDefault[] = {
    "resolve_directory", "resolve", "normalize", "join",
    "dirname",           "extname", "basename",  "is_absolute",
};

constexpr std::string_view kResourcesCommands[] = {"close"};
constexpr std::string_view kResourcesDefault[] = {"close"};

constexpr std::string_view kTrayCommands[] = {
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
constexpr std::string_view kTrayDefault[] = {
    "new",
    "get_by_id",
    "remove_by_id",
    "set_icon",
    "set_menu",
    "set_tooltip",
    "set_title",
    "set_visible",
    "set_temp_dir_path",
    "set_icon_as_template",
    "set_icon_with_as_template",
    "set_show_menu_on_left_click",
};

constexpr std::string_view kWebviewCommands[] = {
    "clear_all_browsing_data",
    "create_webview",
    "create_webview_window",
    "get_all_webviews",
    "internal_toggle_devtools",
    "print",
    "reparent",
    "set_webview_auto_resize",
    "set_webview_background_color",
    "set_webview_focus",
    "set_webview_position",
    "set_webview_size",
    "set_webview_zoom",
    "webview_close",
    "webview_hide",
    "webview_position",
    "webview_show",
    "webview_size",
};
// Only four of the eighteen webview commands are default members; the rest get only their
// allow/deny pairs.
constexpr std::string_view kWebviewDefault[] = {
    "get_all_webviews",
    "webview_position",
    "webview_size",
    "internal_toggle_devtools",
};

constexpr std::string_view kWindowCommands[] = {
    "activity_name",
    "available_monitors",
    "center",
    "close",
    "create",
    "current_monitor",
    "cursor_position",
    "destroy",
    "get_all_windows",
    "hide",
    "inner_position",
    "inner_size",
    "internal_toggle_maximize",
    "is_always_on_top",
    "is_closable",
    "is_decorated",
    "is_enabled",
    "is_focused",
    "is_fullscreen",
    "is_maximizable",
    "is_maximized",
    "is_minimizable",
    "is_minimized",
    "is_resizable",
    "is_visible",
    "maximize",
    "minimize",
    "monitor_from_point",
    "outer_position",
    "outer_size",
    "primary_monitor",
    "request_user_attention",
    "scale_factor",
    "scene_identifier",
    "set_always_on_bottom",
    "set_always_on_top",
    "set_background_color",
    "set_badge_count",
    "set_badge_label",
    "set_closable",
    "set_content_protected",
    "set_cursor_grab",
    "set_cursor_icon",
    "set_cursor_position",
    "set_cursor_visible",
    "set_decorations",
    "set_effects",
    "set_enabled",
    "set_focus",
    "set_focusable",
    "set_fullscreen",
    "set_icon",
    "set_ignore_cursor_events",
    "set_max_size",
    "set_maximizable",
    "set_min_size",
    "set_minimizable",
    "set_overlay_icon",
    "set_position",
    "set_progress_bar",
    "set_resizable",
    "set_shadow",
    "set_simple_fullscreen",
    "set_size",
    "set_size_constraints",
    "set_skip_taskbar",
    "set_theme",
    "set_title",
    "set_title_bar_style",
    "set_visible_on_all_workspaces",
    "show",
    "start_dragging",
    "start_resize_dragging",
    "theme",
    "title",
    "toggle_maximize",
    "unmaximize",
    "unminimize",
};
// 28 of the 78 window commands are default members.
constexpr std::string_view kWindowDefault[] = {
    "get_all_windows",    "scale_factor",
    "inner_position",     "outer_position",
    "inner_size",         "outer_size",
    "is_fullscreen",      "is_minimized",
    "is_maximized",       "is_focused",
    "is_decorated",       "is_resizable",
    "is_maximizable",     "is_minimizable",
    "is_closable",        "is_visible",
    "is_enabled",         "title",
    "current_monitor",    "primary_monitor",
    "monitor_from_point", "available_monitors",
    "cursor_position",    "theme",
    "is_always_on_top",   "activity_name",
    "scene_identifier",   "internal_toggle_maximize",
};

constexpr std::string_view kHttpCommands[] = {"fetch", "fetch_cancel", "fetch_cancel_body",
                                              "fetch_read_body", "fetch_send"};
constexpr std::string_view kHttpDefault[] = {"fetch", "fetch_cancel", "fetch_send",
                                             "fetch_read_body", "fetch_cancel_body"};

constexpr std::string_view kShellCommands[] = {"execute", "kill", "open", "spawn", "stdin_write"};
// The default group grants only open, although all five shell commands get an allow/deny pair.
constexpr std::string_view kShellDefault[] = {"open"};

constexpr std::string_view kSqlCommands[] = {"close", "execute", "load", "select"};
// execute is left out of the default group but still gets its own allow and deny entries.
constexpr std::string_view kSqlDefault[] = {"close", "load", "select"};

constexpr std::string_view kUpdaterCommands[] = {"check", "download", "download_and_install",
                                                 "install"};
constexpr std::string_view kUpdaterDefault[] = {"check", "download", "install",
                                                "download_and_install"};

// One service built by the identifier rule: its manifest key, its commands, and the commands whose
// "allow-" entries form its default group.
struct RuleService {
  std::string_view key;
  Names commands;
  Names default_commands;
};

// The nine "core:" services, in the order build_permission_manifests adds them.
constexpr RuleService kCoreServices[] = {
    {"core:app", kAppCommands, kAppDefault},
    {"core:event", kEventCommands, kEventDefault},
    {"core:image", kImageCommands, kImageDefault},
    {"core:menu", kMenuCommands, kMenuDefault},
    {"core:path", kPathCommands, kPathDefault},
    {"core:resources", kResourcesCommands, kResourcesDefault},
    {"core:tray", kTrayCommands, kTrayDefault},
    {"core:webview", kWebviewCommands, kWebviewDefault},
    {"core:window", kWindowCommands, kWindowDefault},
};
// The four services that build_permission_manifests adds after dialog and fs.
constexpr RuleService kLaterServices[] = {
    {"http", kHttpCommands, kHttpDefault},
    {"shell", kShellCommands, kShellDefault},
    {"sql", kSqlCommands, kSqlDefault},
    {"updater", kUpdaterCommands, kUpdaterDefault},
};

// "core" only gathers the default groups of the nine built-in services.
constexpr std::string_view kCoreDefaultMembers[] = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default",
};

// ---------------------------------------------------------------------------------------
// Dialog: ask and confirm have no command of their own and stand for message.

struct NamedCommand {
  std::string_view name;
  std::string_view command;
};
// Each name gets its own allow/deny pair, but both entries point at the mapped command. So
// allow-ask and allow-confirm allow message, and deny-ask denies message.
constexpr NamedCommand kDialogNames[] = {
    {"ask", "message"}, {"confirm", "message"}, {"message", "message"},
    {"open", "open"},   {"save", "save"},
};
// The default members are message, save and open, in that order; ask and confirm are not among
// them.
constexpr std::string_view kDialogDefaultMembers[] = {"allow-message", "allow-save", "allow-open"};

// ---------------------------------------------------------------------------------------
// File system.

constexpr std::string_view kFsCommands[] = {
    "copy_file",
    "create",
    "exists",
    "fstat",
    "ftruncate",
    "lstat",
    "mkdir",
    "open",
    "read",
    "read_dir",
    "read_file",
    "read_text_file",
    "read_text_file_lines",
    "read_text_file_lines_next",
    "remove",
    "rename",
    "seek",
    "size",
    "start_accessing_security_scoped_resource",
    "stat",
    "stop_accessing_security_scoped_resource",
    "truncate",
    "unwatch",
    "watch",
    "write",
    "write_file",
    "write_text_file",
};

// "allow-" entries that allow more than their own command (their "deny-" twins do not).
struct WiderAllow {
  std::string_view command;
  Names allowed;
};
constexpr std::string_view kReadLinesAllowed[] = {"read_text_file_lines",
                                                  "read_text_file_lines_next"};
// allow-write-file also allows open and write, while deny-write-file denies only write_file.
constexpr std::string_view kWriteFileAllowed[] = {"write_file", "open", "write"};
// fs_manifest matches these by exact command name; only these two commands get an allow-list wider
// than themselves.
constexpr WiderAllow kFsWiderAllows[] = {
    {"read_text_file_lines", kReadLinesAllowed},
    {"write_file", kWriteFileAllowed},
};

// Command-list entries. The last element of the two application-folder lists is a
// scope permission's identifier, kept as the lists give it.
constexpr std::string_view kReadAll[] = {
    "read_dir",
    "read_file",
    "read",
    "open",
    "read_text_file",
    "read_text_file_lines",
    "read_text_file_lines_next",
    "seek",
    "stat",
    "lstat",
    "fstat",
    "exists",
    "watch",
    "unwatch",
};
constexpr std::string_view kReadDirs[] = {"read_dir", "stat", "lstat", "fstat", "exists"};
constexpr std::string_view kReadFiles[] = {
    "read_file",
    "read",
    "open",
    "read_text_file",
    "read_text_file_lines",
    "read_text_file_lines_next",
    "seek",
    "stat",
    "lstat",
    "fstat",
    "exists",
};
constexpr std::string_view kReadMeta[] = {"read_dir", "stat", "lstat", "fstat", "exists", "size"};
constexpr std::string_view kWriteAll[] = {
    "mkdir",    "create",    "copy_file", "remove",     "rename",
    "truncate", "ftruncate", "write",     "write_file", "write_text_file",
};
constexpr std::string_view kWriteFiles[] = {
    "create",    "copy_file", "remove",     "rename",          "truncate",
    "ftruncate", "write",     "write_file", "write_text_file",
};
// "scope-app-index" is the id that fs_manifest builds for the word "app" with the "-index" suffix.
constexpr std::string_view kCreateAppSpecificDirs[] = {"mkdir", "scope-app-index"};
// Its last element, "scope-app-recursive", is the id that fs_manifest builds for the word "app"
// with the "-recursive" suffix.
constexpr std::string_view kReadAppSpecificDirsRecursive[] = {
    "read_dir",
    "read_file",
    "read_text_file",
    "read_text_file_lines",
    "read_text_file_lines_next",
    "exists",
    "scope-app-recursive",
};
struct CommandList {
  std::string_view id;
  Names allowed;
};
// Each list becomes an entry whose id is the list id itself, with no "allow-" prefix, for example
// "read-meta". The per-word groups name these ids as members.
constexpr CommandList kFsCommandLists[] = {
    {"read-all", kReadAll},
    {"read-dirs", kReadDirs},
    {"read-files", kReadFiles},
    {"read-meta", kReadMeta},
    {"write-all", kWriteAll},
    {"write-files", kWriteFiles},
    {"create-app-specific-dirs", kCreateAppSpecificDirs},
    {"read-app-specific-dirs-recursive", kReadAppSpecificDirsRecursive},
};

// These entries have no allowed or denied commands and no scope. The first two are the members of
// the deny-default group.
constexpr std::string_view kFsEmptyEntries[] = {"deny-webview-data-linux",
                                                "deny-webview-data-windows", "scope"};

// Location words; "app" stands for five folder variables in this order.
constexpr std::string_view kFsLocationWords[] = {
    "app",     "appcache", "appconfig", "appdata", "applocaldata", "applog",   "audio",
    "cache",   "config",   "data",      "desktop", "document",     "download", "exe",
    "font",    "home",     "localdata", "log",     "picture",      "public",   "resource",
    "runtime", "temp",     "template",  "video",
};
// The word "app" expands to these five variables in this order, so every "app" scope entry lists
// paths for all five.
constexpr std::string_view kFsAppVariables[] = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA",
                                                "$APPCACHE", "$APPLOG"};

// Scope permissions per word: identifier suffix and the entries made for each variable V.
enum class ScopeForm { kFolderAndChildren, kFolderOnly, kFolderAndDescendants };
struct ScopePermission {
  std::string_view suffix;
  ScopeForm form;
};
// Each location word gets three scope entries: scope-W, scope-W-index and scope-W-recursive.
constexpr ScopePermission kFsScopePermissions[] = {
    {"", ScopeForm::kFolderAndChildren},               // V, V/*
    {"-index", ScopeForm::kFolderOnly},                // V
    {"-recursive", ScopeForm::kFolderAndDescendants},  // V, V/**
};

// Six groups per word W: "allow-" W suffix = { command list, "scope-" W scope suffix }.
struct GroupTemplate {
  std::string_view suffix;
  std::string_view command_list;
  std::string_view scope_suffix;
};
// For the word "home", "-read" makes the group allow-home-read = {read-all, scope-home}, and
// "-meta" makes allow-home-meta = {read-meta, scope-home-index}.
constexpr GroupTemplate kFsGroupTemplates[] = {
    {"-meta", "read-meta", "-index"}, {"-meta-recursive", "read-meta", "-recursive"},
    {"-read", "read-all", ""},        {"-read-recursive", "read-all", "-recursive"},
    {"-write", "write-all", ""},      {"-write-recursive", "write-all", "-recursive"},
};

constexpr std::string_view kFsDenyDefaultMembers[] = {"deny-webview-data-linux",
                                                      "deny-webview-data-windows"};
// fs's default group names two command-list entries and the deny-default group built at the end of
// fs_manifest.
constexpr std::string_view kFsDefaultMembers[] = {
    "create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"};

// ---------------------------------------------------------------------------------------

std::vector<std::string> to_strings(Names names) {
  return std::vector<std::string>(names.begin(), names.end());
}

// Groups built here carry an empty string as their second field.
PermissionGroup make_group(std::string id, std::vector<std::string> members) {
  return PermissionGroup{std::move(id), std::string(), std::move(members)};
}

PermissionGroup default_group(std::vector<std::string> members) {
  return make_group("default", std::move(members));
}

// Allowed and denied lists default to empty. The fs empty entries and the scope entries rely on
// that default.
PermissionEntry make_entry(std::string id, std::vector<std::string> allowed = {},
                           std::vector<std::string> denied = {}) {
  PermissionEntry entry;
  entry.entry_id = std::move(id);
  entry.allowed_commands = std::move(allowed);
  entry.denied_commands = std::move(denied);
  return entry;
}

// Entries are keyed by their own id, so a repeated id replaces the earlier entry and the last one
// wins.
void add_entry(PermissionManifest& m, PermissionEntry entry) {
  std::string key = entry.entry_id;
  m.entries.insert_or_assign(std::move(key), std::move(entry));
}

// Makes allow-<name>, which allows the given commands, and deny-<name>, which denies only the one
// command passed as denied. Only the name goes through permission_identifier; the commands are
// kept as they are.
void add_command_pair(PermissionManifest& m, std::string_view name, Names allowed,
                      std::string_view denied) {
  add_entry(m, make_entry(permission_identifier("allow-", name), to_strings(allowed)));
  add_entry(m, make_entry(permission_identifier("deny-", name), {}, {std::string(denied)}));
}

// The default group is built first from default_commands, and then one allow/deny pair is added
// per command.
PermissionManifest rule_manifest(const RuleService& service) {
  PermissionManifest m;
  std::vector<std::string> members;
  members.reserve(service.default_commands.size());
  for (std::string_view c : service.default_commands) {
    members.push_back(permission_identifier("allow-", c));
  }
  m.default_group = default_group(std::move(members));
  // Names(&c, 1) views the loop variable itself, so the allowed list holds just that command. The
  // view is copied into strings before c changes.
  for (std::string_view c : service.commands) add_command_pair(m, c, Names(&c, 1), c);
  return m;
}

// core has only a default group, which gathers the nine services' default groups by their
// "service:default" names; it has no entries.
PermissionManifest core_manifest() {
  PermissionManifest m;
  m.default_group = default_group(to_strings(kCoreDefaultMembers));
  return m;
}

PermissionManifest dialog_manifest() {
  PermissionManifest m;
  m.default_group = default_group(to_strings(kDialogDefaultMembers));
  // Each name's allowed list is a one-element view of its mapped command.
  for (const auto& n : kDialogNames) add_command_pair(m, n.name, Names(&n.command, 1), n.command);
  return m;
}

// For any word except "app", the returned view points into upper, so the caller must keep upper
// alive while it uses the result. ASCII lowercase letters are uppercased after a leading "$", so
// "localdata" gives "$LOCALDATA".
std::vector<std::string_view> folder_variables(std::string_view word, std::string& upper) {
  if (word == "app") return {std::begin(kFsAppVariables), std::end(kFsAppVariables)};
  upper = "$";
  for (char c : word) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return {upper};
}

// Each scope path becomes the object {"path": text}.
nlohmann::ordered_json path_entry(std::string text) {
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  entry["path"] = std::move(text);
  return entry;
}

// Builds, in order: the default group, an allow/deny pair per command, the command-list entries
// and the empty entries. Then, for each of the 25 location words, it builds three scope entries
// and six groups, and it ends with the deny-default group.
PermissionManifest fs_manifest() {
  PermissionManifest m;
  m.default_group = default_group(to_strings(kFsDefaultMembers));

  for (std::string_view c : kFsCommands) {
    Names allowed(&c, 1);
    // Scans all of kFsWiderAllows; a match replaces the one-command view with the wider list.
    for (const auto& wider : kFsWiderAllows) {
      if (wider.command == c) allowed = wider.allowed;
    }
    add_command_pair(m, c, allowed, c);
  }
  for (const auto& list : kFsCommandLists) {
    add_entry(m, make_entry(std::string(list.id), to_strings(list.allowed)));
  }
  for (std::string_view id : kFsEmptyEntries) {
    add_entry(m, make_entry(std::string(id)));
  }

  for (std::string_view word : kFsLocationWords) {
    // Declared inside the loop so that the views returned by folder_variables stay valid for this
    // whole iteration.
    std::string upper;
    std::vector<std::string_view> variables = folder_variables(word, upper);
    for (const auto& scope : kFsScopePermissions) {
      std::vector<nlohmann::ordered_json> entries;
      for (std::string_view v : variables) {
        entries.push_back(path_entry(std::string(v)));
        if (scope.form == ScopeForm::kFolderAndChildren) {
          entries.push_back(path_entry(std::string(v) + "/*"));
        } else if (scope.form == ScopeForm::kFolderAndDescendants) {
          entries.push_back(path_entry(std::string(v) + "/**"));
        }
      }
      // Produces ids such as scope-temp, scope-temp-index and scope-temp-recursive; the empty
      // suffix gives the plain form.
      PermissionEntry entry = make_entry("scope-" + std::string(word) + std::string(scope.suffix));
      entry.allowed_scope = std::move(entries);
      add_entry(m, std::move(entry));
    }
    for (const auto& g : kFsGroupTemplates) {
      std::string id = "allow-" + std::string(word) + std::string(g.suffix);
      std::string scope_id = "scope-" + std::string(word) + std::string(g.scope_suffix);
      // Members are ids only: a command-list entry and the scope entry built above for this same
      // word.
      m.groups.insert_or_assign(id, make_group(id, {std::string(g.command_list), scope_id}));
    }
  }
  // No location word produces this id, so the group is simply added after the per-word groups.
  m.groups.insert_or_assign("deny-default",
                            make_group("deny-default", to_strings(kFsDenyDefaultMembers)));
  return m;
}

}  // namespace

// Copies the prefix, then the command with each '_' turned into '-'. For example, ("allow-",
// "read_text_file") gives "allow-read-text-file"; all other characters pass through unchanged.
std::string permission_identifier(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  id.reserve(prefix.size() + command.size());
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

// Every manifest is built fresh from the constant tables on each call; a key inserted twice would
// keep its later manifest.
PermissionManifests build_permission_manifests() {
  PermissionManifests all;
  // Key order: "core", the nine "core:" services, "dialog", "fs", then the rest.
  all.insert_or_assign("core", core_manifest());
  for (const auto& service : kCoreServices) {
    all.insert_or_assign(std::string(service.key), rule_manifest(service));
  }
  all.insert_or_assign("dialog", dialog_manifest());
  all.insert_or_assign("fs", fs_manifest());
  for (const auto& service : kLaterServices) {
    all.insert_or_assign(std::string(service.key), rule_manifest(service));
  }
  return all;
}

}  // namespace tavro::manifest
