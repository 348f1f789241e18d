/*
 * Compiles a shell-style wildcard into a flat list of one-character elements, whose bracket
 * classes point into a shared range table, and cuts that list at every star into runs. Matching
 * decodes the text into code points and places the runs from left to right. Patterns and texts are
 * both read as UTF-8, and each ill-formed byte is decoded to a value of its own so that it can
 * still be compared like a character.
 */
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
  // The lead byte sets how many continuation bytes follow: 0xC0 to 0xDF one, 0xE0 to 0xEF two,
  // from 0xF0 three. A stray continuation byte (0x80 to 0xBF) gets need 0 and is ill-formed.
  std::size_t need = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  // An ill-formed byte, or a sequence cut off by the end of the string, becomes 0xDC00 plus the
  // byte and advances by one; for example a lone 0xC3 at the end yields 0xDCC3.
  if (need == 0 || i + need >= s.size()) return 0xDC00 + c;
  // The mask keeps the lead byte's payload bits: 0x1F for two-byte, 0x0F for three-byte and 0x07
  // for four-byte sequences.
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
  // A backslash that ends the pattern is not skipped, so it is read as itself.
  if (p[i] == '\\' && i + 1 < p.size()) ++i;
  char32_t c = decode(p, i, length);
  i += length;
  return c;
}

}  // namespace

Result<WildcardPattern> WildcardPattern::compile(std::string_view p) {
  WildcardPattern out;
  out.text_ = std::string(p);
  // run_begin is the element index where the current run, the stretch between stars, starts.
  std::size_t run_begin = 0;
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '*') {
      while (i < p.size() && p[i] == '*') ++i;
      out.runs_.emplace_back(run_begin, out.elements_.size());
      run_begin = out.elements_.size();
      out.has_star_ = true;
      continue;
    }
    Element e{Element::Kind::Literal};
    if (p[i] == '?') {
      e.kind = Element::Kind::Any;
      ++i;
    } else if (p[i] == '[') {
      e.kind = Element::Kind::Class;
      std::size_t k = i + 1;
      // After an optional "!" or "^", the next character is taken as a member even if it is "]",
      // because first is still true.
      if (k < p.size() && (p[k] == '!' || p[k] == '^')) {
        e.negate = true;
        ++k;
      }
      e.first = out.ranges_.size();
      bool first = true;
      while (k < p.size() && (p[k] != ']' || first)) {
        first = false;
        char32_t lo = pattern_char(p, k);
        char32_t hi = lo;
        // A "-" makes a range only when a character other than "]" follows, so in "[a-]" the "-"
        // is a member of its own.
        if (k + 1 < p.size() && p[k] == '-' && p[k + 1] != ']') {
          ++k;
          hi = pattern_char(p, k);
        }
        out.ranges_.push_back(Range{lo, hi});
      }
      if (k >= p.size()) {
        return make_error("label pattern \"" + out.text_ + "\": \"[\" at offset " +
                          std::to_string(i) + " has no closing \"]\"");
      }
      e.count = out.ranges_.size() - e.first;
      i = k + 1;
    } else {
      e.c = pattern_char(p, i);
    }
    out.elements_.push_back(e);
  }
  // The run after the last star closes the list. It is empty when the pattern ends in a star, and
  // with no star it is the whole pattern, so runs_ always has at least one entry.
  out.runs_.emplace_back(run_begin, out.elements_.size());
  return out;
}

bool WildcardPattern::element_matches(const Element& e, char32_t c) const {
  switch (e.kind) {
    case Element::Kind::Literal:
      return e.c == c;
    case Element::Kind::Any:
      return true;
    case Element::Kind::Class: {
      bool found = false;
      for (std::size_t r = e.first; r < e.first + e.count && !found; ++r) {
        found = ranges_[r].lo <= c && c <= ranges_[r].hi;
      }
      // A range whose lo exceeds hi matches nothing.
      return found != e.negate;
    }
  }
  return false;
}

bool WildcardPattern::run_matches(std::size_t run, const std::vector<char32_t>& text,
                                  std::size_t at) const {
  // Callers keep at plus the run's width within text.
  auto [begin, end] = runs_[run];
  for (std::size_t k = begin; k < end; ++k) {
    if (!element_matches(elements_[k], text[at + k - begin])) return false;
  }
  return true;
}

bool WildcardPattern::matches(std::string_view input) const {
  std::vector<char32_t> text;
  text.reserve(input.size());
  for (std::size_t i = 0, length = 0; i < input.size(); i += length) {
    text.push_back(decode(input, i, length));
  }
  const std::size_t n = text.size();
  auto width = [&](std::size_t run) { return runs_[run].second - runs_[run].first; };
  // An empty pattern matches only empty text.
  if (!has_star_) return width(0) == n && run_matches(0, text, 0);

  // Between stars every run matches at its leftmost place after the one before: any later
  // place leaves less text for the runs that follow, and the stars absorb what lies between.
  // The first run is pinned to the start and the last to the end.
  const std::size_t last = runs_.size() - 1;
  // This check also keeps n - width(last) from wrapping around and keeps the first and last runs
  // from overlapping.
  if (width(0) + width(last) > n) return false;
  if (!run_matches(0, text, 0) || !run_matches(last, text, n - width(last))) return false;
  std::size_t pos = width(0);
  const std::size_t limit = n - width(last);
  // Example: "a*b*c" against "abbc" gives n 4. a matches at 0 and c at 3, pos starts at 1 with
  // limit 3, b is found at 1 and pos moves to 2, so the text matches.
  for (std::size_t run = 1; run < last; ++run) {
    const std::size_t w = width(run);
    bool found = false;
    for (; pos + w <= limit; ++pos) {
      if (run_matches(run, text, pos)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
    pos += w;
  }
  return true;
}

}  // namespace tavro::support
