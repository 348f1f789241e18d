/*
 * Implements path-text operations with no file-system access. Two helpers do the shared work.
 * normalize_parts splits on "/" and applies ".", empty parts and "..", returning the parts without
 * a leading or trailing slash. last_part finds the bounds of the final part, ignoring trailing
 * slashes. normalize and resolve add the root and trailing slash back themselves, and join calls
 * normalize. dirname, basename and extname work from the bounds that last_part gives.
 */
#include "shell/posix_path.hpp"

#include <vector>

namespace tavro::shell::posix_path {

namespace {

// The parts of `path` with "." and empty parts dropped and ".." applied. An absolute
// path cannot rise above its root; a relative one keeps its leading "..".
std::string normalize_parts(std::string_view path, bool absolute) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The bound includes path.size(), so the text after the last slash is read; a trailing slash
  // yields an empty part, which is skipped.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels only a real part; against a kept "..", or at the start of a relative path, it
      // is stacked, so "../.." stays as it is. At an absolute root it is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// The last part's bounds [begin, end) with trailing "/" left out; begin == end when
// the path has no part (empty, or only slashes).
std::pair<std::size_t, std::size_t> last_part(std::string_view path) {
  // For "/a/b//", end stops at 4 and begin at 3, giving "b".
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t begin = end;
  while (begin > 0 && path[begin - 1] != '/') --begin;
  return {begin, end};
}

}  // namespace

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = is_absolute(path);
  const bool trailing = path.back() == '/';
  std::string out = normalize_parts(path, absolute);
  // Nothing left: "a/.." gives ".", "a/../" gives "./", and "/.." gives "/".
  if (out.empty()) {
    if (absolute) return "/";
    return trailing ? "./" : ".";
  }
  if (trailing) out += '/';
  return absolute ? "/" + out : out;
}

std::string join(std::span<const std::string> parts) {
  std::string joined;
  for (const std::string& part : parts) {
    // With every part empty, joined stays "" and normalize turns it into ".".
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return normalize(joined);
}

std::string resolve(std::span<const std::string> parts, std::string_view cwd) {
  std::string resolved;
  bool absolute = false;
  // Walks back from the last part, prepending each one, and stops after the first absolute part:
  // ["a","/b","c"] builds "c", then "/b/c", and stops.
  for (std::size_t i = parts.size(); i-- > 0 && !absolute;) {
    if (parts[i].empty()) continue;
    resolved = resolved.empty() ? parts[i] : parts[i] + "/" + resolved;
    absolute = is_absolute(parts[i]);
  }
  if (!absolute) {
    resolved = resolved.empty() ? std::string(cwd) : std::string(cwd) + "/" + resolved;
    // A relative cwd leaves the result relative.
    absolute = is_absolute(cwd);
  }
  std::string out = normalize_parts(resolved, absolute);
  if (absolute) return "/" + out;
  // normalize_parts leaves no trailing slash; an empty relative result is ".".
  return out.empty() ? "." : out;
}

std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
  auto [begin, end] = last_part(path);
  if (begin == end) return is_absolute(path) ? "/" : ".";
  // There is no slash before the last part, so the parent is the current folder.
  if (begin == 0) return ".";
  // The separators between the parent and the last part are not part of the parent.
  std::size_t parent_end = begin;
  while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
  // Only slashes come before the last part, as in "/a" or "//a", so the parent is the root.
  if (parent_end == 0) return "/";
  return std::string(path.substr(0, parent_end));
}

std::string basename(std::string_view path, std::string_view ext) {
  auto [begin, end] = last_part(path);
  std::string_view part = path.substr(begin, end - begin);
  // The strict size test keeps basename("a.txt", "a.txt") as "a.txt"; "/d/a.txt" with ".txt" gives
  // "a".
  if (!ext.empty() && part.size() > ext.size() && part.ends_with(ext)) {
    part.remove_suffix(ext.size());
  }
  return std::string(part);
}

std::string extname(std::string_view path) {
  auto [begin, end] = last_part(path);
  std::string_view part = path.substr(begin, end - begin);
  // ".." is special-cased because rfind would find its second dot and return ".".
  if (part == "..") return "";
  std::size_t dot = part.rfind('.');
  // A dot at 0 is a leading dot, as in ".bashrc"; "a." has its dot at 1 and gives ".".
  if (dot == std::string_view::npos || dot == 0) return "";
  return std::string(part.substr(dot));
}

}  // namespace tavro::shell::posix_path
