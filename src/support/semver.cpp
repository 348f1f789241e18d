/*
 * Parses text of the form major.minor.patch[-pre][+build] into a SemVer, prints it back, and
 * orders two versions by precedence. parse_semver moves one position through the text: read_number
 * takes each of the three numbers, expect_dot takes the dots between them, and check_identifiers
 * validates the pre-release and build lists. compare_precedence applies compare_identifier to each
 * pre-release identifier in turn. Every failure returns an error whose text names the part being
 * parsed.
 */
#include "support/semver.hpp"

#include <charconv>

namespace tavro::support {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Reads one version number at pos; what names the number in error texts.
Result<std::uint64_t> read_number(std::string_view text, std::size_t& pos, const char* what) {
  std::size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  if (pos == start) {
    if (start == text.size()) {
      return make_error(std::string("unexpected end of input while parsing ") + what);
    }
    return make_error(std::string("unexpected character '") + text[start] + "' while parsing " +
                      what);
  }
  if (pos - start > 1 && text[start] == '0') {
    return make_error(std::string("invalid leading zero in ") + what);
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data() + start, text.data() + pos, value);
  if (ec != std::errc() || end != text.data() + pos) {
    return make_error(std::string("value of ") + what + " exceeds u64::MAX");
  }
  return value;
}

// Checks a dot-separated identifier list; numeric identifiers of a pre-release
// may not have leading zeros.
Result<void> check_identifiers(std::string_view list, bool pre_release) {
  const char* what = pre_release ? "pre-release identifier" : "build metadata";
  std::size_t start = 0;
  // Walks the list one segment at a time: "rc.1" yields "rc" and then "1". A leading, trailing or
  // doubled dot gives an empty segment, so "rc..1" and "rc." both fail.
  while (true) {
    std::size_t dot = list.find('.', start);
    std::string_view id = list.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return make_error(std::string("empty identifier segment in ") + what);
    for (char c : id) {
      if (!is_ident_char(c)) {
        return make_error(std::string("unexpected character '") + c + "' while parsing " + what);
      }
    }
    // "01" fails only in a pre-release; build metadata such as "+001" is accepted.
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return make_error("invalid leading zero in pre-release identifier");
    }
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

// Returns -1, 0 or 1. Numeric identifiers are compared without converting them, so any length
// works: "2" against "10" gives -1 from the lengths alone. A numeric identifier sorts below an
// alphanumeric one. Two alphanumeric identifiers compare bytewise, so "Beta" sorts below "alpha".
int compare_identifier(std::string_view a, std::string_view b) {
  bool na = all_digits(a);
  bool nb = all_digits(b);
  if (na && nb) {
    // No leading zeros, so the longer text is the larger number.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

Result<SemVer> parse_semver(std::string_view text) {
  if (text.empty()) return make_error("empty string, expected a semver version");
  SemVer v;
  std::size_t pos = 0;
  // Consumes one '.' at pos; next names the number expected after it, for the error text.
  auto expect_dot = [&](const char* next) -> Result<void> {
    if (pos >= text.size()) {
      return make_error(std::string("unexpected end of input while parsing ") + next);
    }
    if (text[pos] != '.') {
      return make_error(std::string("unexpected character '") + text[pos] + "' after " + next);
    }
    ++pos;
    return {};
  };
  auto major = read_number(text, pos, "major version number");
  if (!major) return Error{major.error()};
  v.major = *major;
  if (auto r = expect_dot("minor version number"); !r) return Error{r.error()};
  auto minor = read_number(text, pos, "minor version number");
  if (!minor) return Error{minor.error()};
  v.minor = *minor;
  if (auto r = expect_dot("patch version number"); !r) return Error{r.error()};
  auto patch = read_number(text, pos, "patch version number");
  if (!patch) return Error{patch.error()};
  v.patch = *patch;

  // Only "-" or "+" may follow the patch number. In "1.2.3-rc.1+b5", rest is "-rc.1+b5" and plus
  // is 5, so pre is rest.substr(1, 4) = "rc.1" and build is "b5". With no "+", the npos count runs
  // the pre-release to the end.
  std::string_view rest = text.substr(pos);
  if (rest.empty()) return v;
  if (rest[0] != '-' && rest[0] != '+') {
    return make_error(std::string("unexpected character '") + rest[0] +
                      "' after patch version number");
  }
  std::size_t plus = rest.find('+');
  if (rest[0] == '-') {
    std::string_view pre = rest.substr(1, plus == std::string_view::npos ? plus : plus - 1);
    if (auto r = check_identifiers(pre, true); !r) return Error{r.error()};
    v.pre = std::string(pre);
  }
  if (plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    if (auto r = check_identifiers(build, false); !r) return Error{r.error()};
    v.build = std::string(build);
  }
  return v;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // "1.0.0" against "1.0.0-rc": only b has a pre-release, so a is greater.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  std::string_view pa = a.pre;
  std::string_view pb = b.pre;
  // Walks both lists one identifier at a time. For "alpha" against "alpha.1", the first
  // identifiers tie, a has no more and b does, so a is less.
  while (true) {
    std::size_t da = pa.find('.');
    std::size_t db = pb.find('.');
    int c = compare_identifier(pa.substr(0, da), pb.substr(0, db));
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    bool more_a = da != std::string_view::npos;
    bool more_b = db != std::string_view::npos;
    if (!more_a || !more_b) {
      if (more_a == more_b) return std::strong_ordering::equal;
      return more_a ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    pa.remove_prefix(da + 1);
    pb.remove_prefix(db + 1);
  }
}

}  // namespace tavro::support
