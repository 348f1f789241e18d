/*
 * Checks the permission manifests built for every service, and the test-support expansion of
 * permission identifiers against them. The manifests are built once and looked up by service key.
 * One test pins per-service counts. Others check the record shape, the allow/deny naming rule of
 * rule-made services, the stored order of default groups, the irregular dialog and fs entries, and
 * the fs scope and group layout. The last tests expand identifiers through groups down to entries
 * and compare the resulting (service, command) pairs and scope paths.
 */
#include "manifest/permissions.hpp"

#include "tests/manifest/permission_expansion.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tavro::manifest {
namespace {

using Strings = std::vector<std::string>;

// Built once and shared by all tests, so references handed out by manifest() and entry() stay
// valid for the whole run.
const PermissionManifests& manifests() {
  static const PermissionManifests all = build_permission_manifests();
  return all;
}

using test_support::expand;

// Looks up a service's manifest by key and records a failure naming the key when it is absent.
const PermissionManifest& manifest(const std::string& key) {
  auto it = manifests().find(key);
  EXPECT_NE(it, manifests().end()) << key;
  return it->second;
}

// Looks up one entry of a service and records a failure naming both service and identifier when it
// is absent.
const PermissionEntry& entry(const std::string& service, const std::string& id) {
  const auto& entries = manifest(service).entries;
  auto it = entries.find(id);
  EXPECT_NE(it, entries.end()) << service << " " << id;
  return it->second;
}

// Counts each command once even when several entries deny it. In rule-made services each command
// has one deny entry, so this equals the number of commands; in dialog, three.
std::size_t distinct_denied_commands(const PermissionManifest& m) {
  std::set<std::string> commands;
  for (const auto& [id, e] : m.entries)
    commands.insert(e.denied_commands.begin(), e.denied_commands.end());
  return commands.size();
}

// Adds up the items in every entry's allowed scope; an entry without a scope adds nothing.
std::size_t scope_entries(const PermissionManifest& m) {
  std::size_t n = 0;
  for (const auto& [id, e] : m.entries) n += e.allowed_scope ? e.allowed_scope->size() : 0;
  return n;
}

TEST(PermissionManifests, CountsOfEveryService) {
  struct Row {
    const char* key;
    std::size_t commands, entries, groups, default_members, scope_entries;
  };
  // For fs, 25 location words give 75 scope entries (plain, -index, -recursive). scope-app holds
  // 10, 5 and 10 paths and every other word 2, 1 and 2, so 25 + 24*5 = 145 scope items. Six groups
  // per word plus deny-default make 151 groups. Rule-made services have twice as many entries as
  // commands.
  const Row rows[] = {
      {"core", 0, 0, 0, 9, 0},
      {"core:app", 15, 30, 0, 8, 0},
      {"core:event", 4, 8, 0, 4, 0},
      {"core:image", 5, 10, 0, 5, 0},
      {"core:menu", 22, 44, 0, 22, 0},
      {"core:path", 8, 16, 0, 8, 0},
      {"core:resources", 1, 2, 0, 1, 0},
      {"core:tray", 12, 24, 0, 12, 0},
      {"core:webview", 18, 36, 0, 4, 0},
      {"core:window", 78, 156, 0, 28, 0},
      {"dialog", 3, 10, 0, 3, 0},
      {"fs", 27, 140, 151, 3, 145},
      {"http", 5, 10, 0, 5, 0},
      {"shell", 5, 10, 0, 1, 0},
      {"sql", 4, 8, 0, 3, 0},
      {"updater", 4, 8, 0, 4, 0},
  };
  Strings keys;
  for (const auto& [key, m] : manifests()) keys.push_back(key);
  Strings expected_keys;
  for (const auto& r : rows) expected_keys.push_back(r.key);
  // Map order is byte order, so "core" precedes "core:app" as its prefix, and "core:window"
  // precedes "dialog".
  EXPECT_EQ(keys, expected_keys);  // byte order of keys

  std::size_t core_commands = 0, core_entries = 0, core_members = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    const auto& m = manifest(r.key);
    EXPECT_EQ(distinct_denied_commands(m), r.commands);
    EXPECT_EQ(m.entries.size(), r.entries);
    EXPECT_EQ(m.groups.size(), r.groups);
    ASSERT_TRUE(m.default_group.has_value());
    EXPECT_EQ(m.default_group->members.size(), r.default_members);
    EXPECT_EQ(scope_entries(m), r.scope_entries);
    // The prefix test also takes "core" itself, so its nine default members count toward the 101.
    if (std::string(r.key).starts_with("core")) {
      core_commands += r.commands;
      core_entries += m.entries.size();
      core_members += m.default_group->members.size();
    }
  }
  // 163 = 15+4+5+22+8+1+12+18+78. Entries are twice that (326), since each command has one allow
  // and one deny. Members are 9+8+4+5+22+8+1+12+4+28 = 101.
  EXPECT_EQ(core_commands, 163u);
  EXPECT_EQ(core_entries, 326u);
  EXPECT_EQ(core_members, 101u);
}

TEST(PermissionManifests, RecordShapeHoldsEverywhere) {
  for (const auto& [key, m] : manifests()) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(m.scope_schema.has_value());
    ASSERT_TRUE(m.default_group.has_value());
    EXPECT_EQ(m.default_group->group_id, "default");
    EXPECT_EQ(m.default_group->group_description, "");
    for (const auto& [id, e] : m.entries) {
      EXPECT_EQ(id, e.entry_id);
      // No entry identifier contains a colon, which lets the expansion split a qualified
      // identifier at its last colon.
      EXPECT_EQ(id.find(':'), std::string::npos);
      EXPECT_FALSE(e.denied_scope || e.entry_description || e.target_platforms || e.version_number)
          << id;
      // Only fs entries may carry an allowed scope.
      if (key != "fs") {
        EXPECT_FALSE(e.allowed_scope.has_value()) << id;
      }
    }
    for (const auto& [id, g] : m.groups) {
      EXPECT_EQ(id, g.group_id);
      EXPECT_EQ(g.group_description, "");
    }
  }
}

// Every rule-made service: exactly one allow and one deny entry per command, the
// identifier being the command with "_" as "-", and default members among the allows.
TEST(PermissionManifests, RuleMadeServicesFollowTheIdentifierRule) {
  // dialog and fs are left out: dialog has aliases that share one command, and fs has entries with
  // several commands or none.
  for (const char* key :
       {"core:app", "core:event", "core:image", "core:menu", "core:path", "core:resources",
        "core:tray", "core:webview", "core:window", "http", "shell", "sql", "updater"}) {
    SCOPED_TRACE(key);
    const auto& m = manifest(key);
    std::size_t allows = 0;
    for (const auto& [id, e] : m.entries) {
      if (id.starts_with("allow-")) {
        ++allows;
        ASSERT_EQ(e.allowed_commands.size(), 1u) << id;
        EXPECT_TRUE(e.denied_commands.empty()) << id;
        std::string dashed = e.allowed_commands[0];
        // "download_and_install" becomes "download-and-install", so the entries must be
        // "allow-download-and-install" and "deny-download-and-install".
        for (char& c : dashed) c = c == '_' ? '-' : c;
        EXPECT_EQ(id, "allow-" + dashed);
        auto deny = m.entries.find("deny-" + dashed);
        ASSERT_NE(deny, m.entries.end()) << id;
        EXPECT_TRUE(deny->second.allowed_commands.empty());
        EXPECT_EQ(deny->second.denied_commands, e.allowed_commands);
      } else {
        EXPECT_TRUE(id.starts_with("deny-")) << id;
      }
    }
    // Every non-allow entry starts with "deny-" and each allow has its deny, so twice the allows
    // matching the entry count rules out any extra deny entry.
    EXPECT_EQ(allows * 2, m.entries.size());
    for (const auto& member : m.default_group->members) {
      // Default members must be allow entries of the same service, never deny entries or groups.
      EXPECT_TRUE(member.starts_with("allow-") && m.entries.count(member)) << member;
    }
  }
}

TEST(PermissionManifests, SpotChecksOfRuleMadeEntries) {
  EXPECT_EQ(entry("core:menu", "allow-set-as-windows-menu-for-nsapp").allowed_commands,
            Strings{"set_as_windows_menu_for_nsapp"});
  EXPECT_EQ(entry("core:tray", "deny-set-icon-with-as-template").denied_commands,
            Strings{"set_icon_with_as_template"});
  EXPECT_TRUE(entry("core:tray", "deny-set-icon-with-as-template").allowed_commands.empty());
  EXPECT_EQ(entry("shell", "deny-stdin-write").denied_commands, Strings{"stdin_write"});
  EXPECT_EQ(entry("updater", "allow-download-and-install").allowed_commands,
            Strings{"download_and_install"});
  EXPECT_EQ(entry("shell", "allow-execute").allowed_commands, Strings{"execute"});
  EXPECT_EQ(entry("sql", "allow-execute").allowed_commands, Strings{"execute"});
  // Both window setters exist as entries; the default group leaves them out.
  EXPECT_EQ(entry("core:window", "allow-set-fullscreen").allowed_commands,
            Strings{"set_fullscreen"});
  EXPECT_EQ(entry("core:window", "allow-set-resizable").allowed_commands, Strings{"set_resizable"});

  // Entries come in map order, where an identifier precedes its own extensions:
  // "allow-fetch-cancel" comes before "allow-fetch-cancel-body".
  Strings http_ids;
  for (const auto& [id, e] : manifest("http").entries) http_ids.push_back(id);
  EXPECT_EQ(http_ids,
            (Strings{"allow-fetch", "allow-fetch-cancel", "allow-fetch-cancel-body",
                     "allow-fetch-read-body", "allow-fetch-send", "deny-fetch", "deny-fetch-cancel",
                     "deny-fetch-cancel-body", "deny-fetch-read-body", "deny-fetch-send"}));
  Strings updater_ids;
  for (const auto& [id, e] : manifest("updater").entries) updater_ids.push_back(id);
  // Sorted, the updater allows run check, download, download-and-install, install, so indexes 2
  // and 3 hold these two.
  EXPECT_EQ(updater_ids[2], "allow-download-and-install");
  EXPECT_EQ(updater_ids[3], "allow-install");
}

TEST(PermissionManifests, DefaultGroupsKeepTheirStoredOrder) {
  struct Row {
    const char* key;
    Strings members;
  };
  // Members keep their stored order, not sorted order: core:app lists "allow-version" before
  // "allow-name", and http puts "allow-fetch-send" before "allow-fetch-read-body".
  const Row rows[] = {
      {"core",
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"core:app",
       {"allow-version", "allow-name", "allow-tavro-version", "allow-identifier",
        "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
        "allow-supports-multiple-windows"}},
      {"core:event", {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:path",
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
        "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"allow-close"}},
      {"core:webview",
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
        "allow-internal-toggle-devtools"}},
      {"dialog", {"allow-message", "allow-save", "allow-open"}},
      {"fs", {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}},
      {"http",
       {"allow-fetch", "allow-fetch-cancel", "allow-fetch-send", "allow-fetch-read-body",
        "allow-fetch-cancel-body"}},
      {"shell", {"allow-open"}},
      {"sql", {"allow-close", "allow-load", "allow-select"}},
      {"updater", {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(manifest(r.key).default_group->members, r.members);
  }
  // core:window has 28 members, so only its ends are pinned here.
  const auto& window = manifest("core:window").default_group->members;
  EXPECT_EQ(window.front(), "allow-get-all-windows");
  EXPECT_EQ(window.back(), "allow-internal-toggle-maximize");
  // core has a default group but no entries, which is why expanding "core:allow-close" names
  // nothing.
  EXPECT_TRUE(manifest("core").entries.empty());
}

TEST(DialogManifest, AskAndConfirmStandForMessage) {
  for (const char* name : {"ask", "confirm", "message"}) {
    // dialog's ten entries are allow and deny for ask, confirm, message, open and save. Ask and
    // confirm both act on the message command, so only three distinct commands exist.
    EXPECT_EQ(entry("dialog", std::string("allow-") + name).allowed_commands, Strings{"message"});
    EXPECT_EQ(entry("dialog", std::string("deny-") + name).denied_commands, Strings{"message"});
    EXPECT_TRUE(entry("dialog", std::string("deny-") + name).allowed_commands.empty());
  }
  EXPECT_EQ(entry("dialog", "allow-open").allowed_commands, Strings{"open"});
  EXPECT_EQ(entry("dialog", "deny-save").denied_commands, Strings{"save"});
}

// Each scope item must hold exactly one field, "path"; an entry without a scope gives an empty
// list.
Strings scope_paths(const PermissionEntry& e) {
  Strings paths;
  if (!e.allowed_scope) return paths;
  for (const auto& s : *e.allowed_scope) {
    EXPECT_EQ(s.size(), 1u);
    paths.push_back(s.at("path").get<std::string>());
  }
  return paths;
}

TEST(FsManifest, IrregularEntries) {
  // allow-write-file lets three commands through while its deny blocks only write_file.
  // allow-read-text-file-lines likewise adds the follow-up read_text_file_lines_next.
  EXPECT_EQ(entry("fs", "allow-write-file").allowed_commands,
            (Strings{"write_file", "open", "write"}));
  EXPECT_EQ(entry("fs", "deny-write-file").denied_commands, Strings{"write_file"});
  EXPECT_EQ(entry("fs", "allow-read-text-file-lines").allowed_commands,
            (Strings{"read_text_file_lines", "read_text_file_lines_next"}));
  EXPECT_EQ(entry("fs", "deny-read-text-file-lines").denied_commands,
            Strings{"read_text_file_lines"});
  EXPECT_EQ(entry("fs", "allow-read-text-file").allowed_commands, Strings{"read_text_file"});
  // create-app-specific-dirs lists "scope-app-index" among its commands yet has no scope of its
  // own; the expansion test below depends on this.
  EXPECT_EQ(entry("fs", "create-app-specific-dirs").allowed_commands,
            (Strings{"mkdir", "scope-app-index"}));
  EXPECT_FALSE(entry("fs", "create-app-specific-dirs").allowed_scope.has_value());
  EXPECT_EQ(entry("fs", "read-app-specific-dirs-recursive").allowed_commands.back(),
            "scope-app-recursive");
  // read-all's 14 commands reappear as the 14 allowed pairs of fs:allow-appdata-read.
  EXPECT_EQ(entry("fs", "read-all").allowed_commands.size(), 14u);
  EXPECT_EQ(entry("fs", "read-meta").allowed_commands,
            (Strings{"read_dir", "stat", "lstat", "fstat", "exists", "size"}));
  EXPECT_EQ(entry("fs", "write-files").allowed_commands.size(), 9u);
  // These three entries carry neither commands nor scope; deny-default is made of the last two.
  for (const char* id : {"scope", "deny-webview-data-linux", "deny-webview-data-windows"}) {
    const auto& e = entry("fs", id);
    EXPECT_TRUE(e.allowed_commands.empty() && e.denied_commands.empty() && !e.allowed_scope) << id;
  }
}

TEST(FsManifest, ScopePermissionsFollowTheVariableOrder) {
  EXPECT_EQ(scope_paths(entry("fs", "scope-app")),
            (Strings{"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA",
                     "$APPLOCALDATA/*", "$APPCACHE", "$APPCACHE/*", "$APPLOG", "$APPLOG/*"}));
  EXPECT_EQ(scope_paths(entry("fs", "scope-app-index")),
            (Strings{"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}));
  EXPECT_EQ(scope_paths(entry("fs", "scope-app-recursive")).size(), 10u);
  EXPECT_EQ(scope_paths(entry("fs", "scope-appdata")), (Strings{"$APPDATA", "$APPDATA/*"}));
  EXPECT_EQ(scope_paths(entry("fs", "scope-applocaldata-recursive")),
            (Strings{"$APPLOCALDATA", "$APPLOCALDATA/**"}));
  EXPECT_EQ(scope_paths(entry("fs", "scope-download-index")), Strings{"$DOWNLOAD"});
  EXPECT_EQ(scope_paths(entry("fs", "scope-video")), (Strings{"$VIDEO", "$VIDEO/*"}));

  std::size_t scope_permissions = 0;
  for (const auto& [id, e] : manifest("fs").entries) {
    if (!e.allowed_scope) continue;
    ++scope_permissions;
    EXPECT_TRUE(id.starts_with("scope-")) << id;
    EXPECT_TRUE(e.allowed_commands.empty() && e.denied_commands.empty()) << id;
    if (id.ends_with("-index")) {
      for (const auto& p : scope_paths(e)) EXPECT_EQ(p.find('/'), std::string::npos) << id;
    }
  }
  // 75 = 25 location words times three scope entries each.
  EXPECT_EQ(scope_permissions, 75u);
}

TEST(FsManifest, GroupsForEveryLocationWord) {
  const auto& groups = manifest("fs").groups;
  const char* words[] = {"app",      "appcache",  "appconfig", "appdata",  "applocaldata",
                         "applog",   "audio",     "cache",     "config",   "data",
                         "desktop",  "document",  "download",  "exe",      "font",
                         "home",     "localdata", "log",       "picture",  "public",
                         "resource", "runtime",   "temp",      "template", "video"};
  for (const char* w : words) {
    std::string word = w;
    SCOPED_TRACE(word);
    // Returns "<missing>" for an absent group, so the failure shows up as a mismatch naming the
    // word instead of a thrown exception.
    auto members = [&](const std::string& id) {
      auto it = groups.find(id);
      return it == groups.end() ? Strings{"<missing>"} : it->second.members;
    };
    // Each of the six groups pairs a command entry with a scope entry. Meta uses read-meta, read
    // uses read-all and write uses write-all; the recursive variants swap in the -recursive scope.
    EXPECT_EQ(members("allow-" + word + "-meta"),
              (Strings{"read-meta", "scope-" + word + "-index"}));
    EXPECT_EQ(members("allow-" + word + "-meta-recursive"),
              (Strings{"read-meta", "scope-" + word + "-recursive"}));
    EXPECT_EQ(members("allow-" + word + "-read"), (Strings{"read-all", "scope-" + word}));
    EXPECT_EQ(members("allow-" + word + "-read-recursive"),
              (Strings{"read-all", "scope-" + word + "-recursive"}));
    EXPECT_EQ(members("allow-" + word + "-write"), (Strings{"write-all", "scope-" + word}));
    EXPECT_EQ(members("allow-" + word + "-write-recursive"),
              (Strings{"write-all", "scope-" + word + "-recursive"}));
  }
  EXPECT_EQ(groups.at("deny-default").members,
            (Strings{"deny-webview-data-linux", "deny-webview-data-windows"}));
  // Every fs group member must name an entry, so no fs group nests another group.
  for (const auto& [id, g] : groups) {
    for (const auto& m : g.members) EXPECT_TRUE(manifest("fs").entries.count(m)) << id << " " << m;
  }
}

TEST(PermissionExpansion, CoreDefaultStandsForTheNinetyTwoGrantedCoreCommands) {
  const std::map<std::string, Strings> expected = {
      {"core:app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "tavro_version", "version"}},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}},
      {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"core:menu",
       {"append",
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
        "text"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"core:resources", {"close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"core:webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"core:window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
  };
  // 92 = 8+4+5+22+8+1+12+4+28. Webview and window reach only 4 of their 18 commands and 28 of
  // their 78 through the default groups.
  std::set<std::pair<std::string, std::string>> want;
  for (const auto& [service, commands] : expected) {
    for (const auto& c : commands) want.insert({service, c});
  }
  ASSERT_EQ(want.size(), 92u);
  // core:default expands each sub-service's default group, and each member of those is an allow
  // entry with one command.
  test_support::Expansion core = expand(manifests(), "core:default");
  EXPECT_FALSE(core.unknown);
  EXPECT_EQ(core.allowed, want);
  EXPECT_TRUE(core.denied.empty());
  // These commands have entries but sit outside the default groups, so they must not be reached.
  EXPECT_FALSE(core.allowed.count({"core:window", "set_fullscreen"}));
  EXPECT_FALSE(core.allowed.count({"core:webview", "create_webview"}));
}

TEST(PermissionExpansion, SplitsAtTheLastColonAndResolvesGroups) {
  // Split at the last colon: service "core:resources", identifier "default".
  test_support::Expansion resources = expand(manifests(), "core:resources:default");
  EXPECT_EQ(resources.allowed,
            (std::set<std::pair<std::string, std::string>>{{"core:resources", "close"}}));
  // In "core" nothing but "default" names anything.
  EXPECT_TRUE(expand(manifests(), "core:allow-close").unknown);

  // deny-default is a group whose two entries are empty, so the expansion is empty yet not
  // unknown.
  test_support::Expansion deny_default = expand(manifests(), "fs:deny-default");
  EXPECT_FALSE(deny_default.unknown);
  EXPECT_TRUE(deny_default.allowed.empty() && deny_default.denied.empty() &&
              deny_default.scope.empty());

  // allow-appdata-read is read-all plus scope-appdata: 14 commands and the two appdata paths.
  test_support::Expansion appdata_read = expand(manifests(), "fs:allow-appdata-read");
  EXPECT_EQ(appdata_read.allowed.size(), 14u);
  EXPECT_EQ(appdata_read.scope, (Strings{"$APPDATA", "$APPDATA/*"}));

  // The two "scope-app-*" texts inside command lists name no command and add no scope.
  test_support::Expansion fs_default = expand(manifests(), "fs:default");
  EXPECT_TRUE(fs_default.scope.empty());
  // Scope paths come only from allowed-scope fields, so the "scope-app-index" text counts as an
  // allowed command pair instead.
  EXPECT_TRUE(fs_default.allowed.count({"fs", "scope-app-index"}));

  test_support::Expansion dialog = expand(manifests(), "dialog:default");
  EXPECT_EQ(dialog.allowed, (std::set<std::pair<std::string, std::string>>{
                                {"dialog", "message"}, {"dialog", "open"}, {"dialog", "save"}}));
  // Each of sql's three default members allows exactly one command.
  EXPECT_EQ(expand(manifests(), "sql:default").allowed.size(), 3u);
}

}  // namespace
}  // namespace tavro::manifest
