#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::manifest {

// One permission: the commands it allows or denies and, for scope permissions, the
// scope entries it allows.
struct PermissionEntry {
  std::string entry_id;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<nlohmann::ordered_json>> allowed_scope;
  std::optional<std::vector<nlohmann::ordered_json>> denied_scope;
  std::optional<std::string> entry_description;
  std::optional<std::vector<std::string>> target_platforms;
  std::optional<std::uint64_t> version_number;
};

// A named group of permission identifiers; members keep their stored order. A member
// is a bare identifier of the same service or "service-key:identifier".
struct PermissionGroup {
  std::string group_id;
  std::string group_description;
  std::vector<std::string> members;
};

// One service's permission vocabulary.
struct PermissionManifest {
  std::optional<PermissionGroup> default_group;
  std::map<std::string, PermissionEntry> entries;  // key == entry_id
  std::map<std::string, PermissionGroup> groups;   // key == group_id, default group excluded
  std::optional<nlohmann::ordered_json> scope_schema;
};

// Service key ("core:window", "fs", ...) -> manifest, in byte order of keys.
using PermissionManifests = std::map<std::string, PermissionManifest>;

// "allow-" / "deny-" followed by the command with every "_" turned into "-".
std::string permission_identifier(std::string_view prefix, std::string_view command);

// All sixteen manifests.
PermissionManifests build_permission_manifests();

}  // namespace tavro::manifest
