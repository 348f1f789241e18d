#pragma once

// What a permission identifier stands for, worked out from the manifests alone; the
// tests compare the compiled-in grants with it.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "manifest/permissions.hpp"

namespace tavro::manifest::test_support {

struct Expansion {
  std::set<std::pair<std::string, std::string>> allowed;  // (service key, command)
  std::set<std::pair<std::string, std::string>> denied;
  std::vector<std::string> scope;  // "path" texts of the scope entries reached
  bool unknown = false;            // some identifier named nothing
};

// A qualified identifier splits at its last ":"; a bare one belongs to owner.
inline void expand_into(const PermissionManifests& all, const std::string& owner,
                        const std::string& identifier, Expansion& out) {
  std::string service = owner;
  std::string id = identifier;
  if (auto colon = identifier.rfind(':'); colon != std::string::npos) {
    service = identifier.substr(0, colon);
    id = identifier.substr(colon + 1);
  }
  auto m = all.find(service);
  if (m == all.end()) {
    out.unknown = true;
    return;
  }
  const PermissionGroup* group = nullptr;
  if (id == "default") {
    group = m->second.default_group ? &*m->second.default_group : nullptr;
  } else if (auto g = m->second.groups.find(id); g != m->second.groups.end()) {
    group = &g->second;
  }
  if (group) {
    for (const auto& member : group->members) expand_into(all, service, member, out);
    return;
  }
  auto e = m->second.entries.find(id);
  if (e == m->second.entries.end()) {
    out.unknown = true;
    return;
  }
  for (const auto& c : e->second.allowed_commands) out.allowed.insert({service, c});
  for (const auto& c : e->second.denied_commands) out.denied.insert({service, c});
  if (e->second.allowed_scope) {
    for (const auto& s : *e->second.allowed_scope) out.scope.push_back(s.at("path"));
  }
}

inline Expansion expand(const PermissionManifests& all, const std::string& qualified) {
  Expansion out;
  expand_into(all, "", qualified, out);
  return out;
}

}  // namespace tavro::manifest::test_support
