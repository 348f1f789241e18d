#include "support/wildcard.hpp"

#include <cstddef>

namespace tavro::support {
namespace {

// One UTF-8 code point at i (an ill-formed byte counts as one character of its own).
char32_t decode(std::string_view s, std::size_t i, std::size_t& length) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  length = 1;
  if (c < 0x80) return c;
  std::size_t need = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (need == 0 || i + need >= s.size()) return 0xDC00 + c;
  char32_t cp = c & (0x3F >> need);
  for (std::size_t k = 1; k <= need; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xDC00 + c;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  length = need + 1;
  return cp;
}

// Reads one pattern character (an escape yields the escaped character).
char32_t pattern_char(std::string_view p, std::size_t& i) {
  std::size_t length;
  if (p[i] == '\\' && i + 1 < p.size()) ++i;
  char32_t c = decode(p, i, length);
  i += length;
  return c;
}

// Matches a bracket class starting at p[i] == '['. Sets i past the class and returns whether c
// is in it; returns false with closed = false when the class has no closing "]".
bool match_class(std::string_view p, std::size_t& i, char32_t c, bool& closed) {
  std::size_t k = i + 1;
  bool negate = false;
  if (k < p.size() && (p[k] == '!' || p[k] == '^')) {
    negate = true;
    ++k;
  }
  bool found = false;
  bool first = true;
  while (k < p.size() && (p[k] != ']' || first)) {
    first = false;
    char32_t lo = pattern_char(p, k);
    char32_t hi = lo;
    if (k + 1 < p.size() && p[k] == '-' && p[k + 1] != ']') {
      ++k;
      hi = pattern_char(p, k);
    }
    if (lo <= c && c <= hi) found = true;
  }
  if (k >= p.size()) {
    closed = false;
    return false;
  }
  closed = true;
  i = k + 1;
  return found != negate;
}

// Matches one non-star pattern element at p[pi] against the character at t[ti].
bool match_one(std::string_view p, std::size_t& pi, std::string_view t, std::size_t& ti) {
  std::size_t length;
  char32_t c = decode(t, ti, length);
  std::size_t next = pi;
  bool ok;
  if (p[pi] == '?') {
    ok = true;
    next = pi + 1;
  } else if (p[pi] == '[') {
    bool closed = false;
    ok = match_class(p, next, c, closed);
    if (!closed) {
      // No closing bracket: "[" stands for itself.
      ok = c == '[';
      next = pi + 1;
    }
  } else {
    ok = pattern_char(p, next) == c;
  }
  if (!ok) return false;
  pi = next;
  ti += length;
  return true;
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Greedy with one resume point: the last "*" seen. Each later mismatch moves that star's
  // share of the text on by one character, so nothing is retried twice.
  std::size_t p = 0, t = 0;
  std::size_t star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      star_p = p;
      star_t = t;
      continue;
    }
    if (p < pattern.size() && match_one(pattern, p, text, t)) continue;
    if (star_p == std::string_view::npos) return false;
    std::size_t length;
    decode(text, star_t, length);
    star_t += length;
    p = star_p;
    t = star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace tavro::support
