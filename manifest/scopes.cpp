/*
 * Checks URLs, filesystem paths and link addresses against scope entries, and builds the fixed
 * HTTP and "fs" scopes. UrlScope::from compiles every "url" entry once and check reuses the
 * compiled patterns for each URL. check_fs_path normalises the path with path_components and tests
 * each "path" entry through path_entry_matches, components_match and component_matches. In both, a
 * value is accepted only when some allowed entry matches and no denied entry does, and null
 * ScopeValue pointers are skipped.
 */
#include "manifest/scopes.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <utility>

#include "build_settings.hpp"
#include "support/url.hpp"

namespace tavro::manifest {
namespace {

nlohmann::ordered_json one_member(const char* name, std::string text) {
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  entry[name] = std::move(text);
  return entry;
}

std::string any_path_on(std::string_view host) {
  std::string text = "https://";
  text += host;
  text += "/**";
  return text;
}

// The text of member name of a one-member entry; nothing for any other shape.
std::optional<std::string_view> entry_text(const nlohmann::ordered_json& entry, const char* name) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(name);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

// Lexical normalisation of an absolute path into its components: empty and "."
// components vanish, ".." removes the previous one and never climbs above the root.
std::optional<std::vector<std::string_view>> path_components(std::string_view path) {
  // Only absolute paths are accepted; an embedded NUL refuses the whole path.
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // The "<=" lets the last component be read after the final slash; a trailing slash adds an empty
  // part that is dropped, so "/a/./b/../c/" gives [a, c] and "/../x" gives [x].
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  return parts;
}

// "*" (any run) and "?" (one byte) within one path component.
bool component_matches(std::string_view pattern, std::string_view text) {
  // Greedy matching that remembers the last "*": on a mismatch the star absorbs one more byte and
  // matching resumes after it.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Example: "a*c" against "abbc" fails at each "b", retries with the star taking "b" then
      // "bb", and then matches "c".
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// "**" stands for any number of components, at least one when it ends the pattern
// (so "V/**" is everything below V, not V itself).
bool components_match(const std::vector<std::string_view>& pattern, std::size_t pi,
                      const std::vector<std::string_view>& path, std::size_t ti) {
  if (pi == pattern.size()) return ti == path.size();
  if (pattern[pi] == "**") {
    std::size_t min = pi + 1 == pattern.size() ? 1 : 0;
    for (std::size_t skip = min; ti + skip <= path.size(); ++skip) {
      if (components_match(pattern, pi + 1, path, ti + skip)) return true;
    }
    return false;
  }
  if (ti == path.size() || !component_matches(pattern[pi], path[ti])) return false;
  return components_match(pattern, pi + 1, path, ti + 1);
}

// Expands the leading folder variable of a path entry and tests the normalised path.
bool path_entry_matches(std::string_view entry, const std::vector<std::string_view>& path,
                        const FolderResolver& resolve) {
  std::string expanded;
  // The variable runs from "$" up to the first slash; with no resolver, an unknown variable, or a
  // folder that is empty or relative, the entry never matches.
  if (!entry.empty() && entry.front() == '$') {
    std::size_t slash = entry.find('/');
    std::string_view variable = entry.substr(0, slash);
    std::optional<std::string> folder = resolve ? resolve(variable) : std::nullopt;
    if (!folder || folder->empty() || folder->front() != '/') return false;
    expanded = *folder;
    if (slash != std::string_view::npos) expanded += entry.substr(slash);
  } else {
    expanded = entry;
  }
  // The entry is split literally: ".." in an entry would be a configuration mistake,
  // and resolving it here would widen the entry.
  if (expanded.empty() || expanded.front() != '/') return false;
  std::vector<std::string_view> pattern;
  std::string_view rest(expanded);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // This also holds for the resolved folder: a folder with a "." or ".." component makes the
    // entry never match.
    if (part == "." || part == "..") return false;
    if (!part.empty()) pattern.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return components_match(pattern, 0, path, 0);
}

// Unicode word characters: ASCII letters, digits and "_", and, beyond ASCII, alphabetic and
// join-control code points, combining marks, decimal digits and connector punctuation.
bool is_word_char(UChar32 c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL)) {
    return true;
  }
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

}  // namespace

NumberedScopes build_numbered_scopes() {
  ScopeValue http;
  for (std::string_view host :
       {settings::kMakerApiHost, settings::kWebsiteHost, settings::kContentApiHost,
        settings::kContentApicdnHost, settings::kContentCdnHost}) {
    http.allowed_entries.push_back(one_member("url", any_path_on(host)));
  }
  NumberedScopes scopes;
  // Scope number 1 carries the five hosts, each allowed on any path.
  scopes.emplace(1, std::move(http));
  return scopes;
}

ServiceScopes build_service_scopes() {
  ScopeValue fs;
  // Only allowed entries; "fs" has no denied entries.
  fs.allowed_entries.push_back(one_member("path", "$APPDATA/**"));
  fs.allowed_entries.push_back(one_member("path", "$DOWNLOAD/**"));
  ServiceScopes scopes;
  scopes.emplace("fs", std::move(fs));
  return scopes;
}

support::Result<UrlScope> UrlScope::from(const std::vector<const ScopeValue*>& scopes) {
  UrlScope scope;
  auto add = [](const std::vector<nlohmann::ordered_json>& entries,
                std::vector<support::UrlPattern>& into) -> support::Result<void> {
    for (const auto& entry : entries) {
      auto text = entry_text(entry, "url");
      // Unlike check_fs_path, which skips malformed entries, one malformed or uncompilable entry
      // fails the whole scope.
      if (!text) return support::make_error("scope entry without a \"url\" text: " + entry.dump());
      auto pattern = support::UrlPattern::compile_for_grant(*text);
      if (!pattern) return support::make_error(pattern.error());
      into.push_back(std::move(pattern).value());
    }
    return {};
  };
  for (const ScopeValue* value : scopes) {
    // Allowed and denied entries of all values are pooled, so a denial from any value applies to
    // allowances from every other.
    if (value == nullptr) continue;
    if (auto r = add(value->allowed_entries, scope.allowed_); !r) return support::Error{r.error()};
    if (auto r = add(value->denied_entries, scope.denied_); !r) return support::Error{r.error()};
  }
  return scope;
}

support::Result<void> UrlScope::check(std::string_view url) const {
  auto refused = [&] {
    return support::make_error("url not allowed on the configured scope: " + std::string(url));
  };
  auto parsed = support::parse_url(url);
  if (!parsed) return refused();
  bool allowed = false;
  for (const auto& p : allowed_) {
    auto matched = p.try_test(*parsed);
    // A matcher error on an allowed entry is returned at once, even if a later entry would have
    // allowed the URL.
    if (!matched) return support::make_error(matched.error());
    if (*matched) {
      allowed = true;
      break;
    }
  }
  if (!allowed) return refused();
  // A denied entry that could not be tested refuses as well: an error is never an allowance.
  for (const auto& p : denied_) {
    auto matched = p.try_test(*parsed);
    if (!matched) return support::make_error(matched.error());
    if (*matched) return refused();
  }
  return {};
}

support::Result<void> check_fs_path(const std::vector<const ScopeValue*>& scopes,
                                    std::string_view path, const FolderResolver& resolve) {
  auto refused = [&] { return support::make_error("forbidden path: " + std::string(path)); };
  auto components = path_components(path);
  if (!components) return refused();
  auto any_match = [&](const std::vector<nlohmann::ordered_json>& entries) {
    for (const auto& entry : entries) {
      auto text = entry_text(entry, "path");
      // Entries without a "path" text are ignored, not reported.
      if (text && path_entry_matches(*text, *components, resolve)) return true;
    }
    return false;
  };
  bool allowed = false;
  for (const ScopeValue* value : scopes) {
    if (value != nullptr && any_match(value->allowed_entries)) allowed = true;
  }
  if (!allowed) return refused();
  // Denial is checked only after some allowance, and any denied match overrides allowances from
  // every scope value.
  for (const ScopeValue* value : scopes) {
    if (value != nullptr && any_match(value->denied_entries)) return refused();
  }
  return {};
}

bool link_opener_accepts(std::string_view address) {
  std::size_t start = 0;
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (address.substr(0, prefix.size()) == prefix) {
      start = prefix.size();
      break;
    }
  }
  // All prefixes are non-empty, so start stays 0 only when none matched; the comparison is
  // case-sensitive.
  if (start == 0) return false;
  // Word characters from start; then the rule needs one more character that is not a
  // line break, which a second word character always is.
  const auto* s = reinterpret_cast<const std::uint8_t*>(address.data());
  auto length = static_cast<std::int32_t>(address.size());
  auto i = static_cast<std::int32_t>(start);
  int words = 0;
  while (i < length && words < 2) {
    std::int32_t before = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Ill-formed UTF-8 gives c < 0 and stops the run like a non-word character; i is rewound so
    // the stopping character can be read again below.
    if (c < 0 || !is_word_char(c)) {
      i = before;
      break;
    }
    ++words;
  }
  if (words == 0) return false;
  if (words >= 2) return true;
  if (i >= length) return false;
  UChar32 next;
  U8_NEXT(s, i, length, next);
  return next != '\n';
}

}  // namespace tavro::manifest
