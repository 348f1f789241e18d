#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace tavro::support {

// A shell-style wildcard pattern over labels, compiled once: "*" (any run, also empty), "?"
// (one character), bracket classes ("[abc]", "[a-z]", "[!x]" or "[^x]"; a "]" right after the
// opening bracket or its negation is a member) and backslash escapes (a trailing backslash is
// itself). Characters are code points; an ill-formed UTF-8 byte is a character of its own.
class WildcardPattern {
 public:
  // A "[" without its closing "]" does not compile.
  static Result<WildcardPattern> compile(std::string_view pattern);

  // Whole-text match, case-sensitive. Time O(text x longest run between stars), no
  // backtracking; memory O(text).
  bool matches(std::string_view text) const;

  const std::string& text() const { return text_; }

  struct Range {
    char32_t lo, hi;
  };
  // One character position: a code point, any code point, or a bracket class.
  struct Element {
    enum class Kind { Literal, Any, Class } kind;
    char32_t c = 0;                    // Literal
    bool negate = false;               // Class
    std::size_t first = 0, count = 0;  // Class: its ranges in ranges_
  };

 private:
  bool element_matches(const Element& e, char32_t c) const;
  bool run_matches(std::size_t run, const std::vector<char32_t>& text, std::size_t at) const;

  std::string text_;
  std::vector<Element> elements_;
  std::vector<Range> ranges_;
  // The pattern cut at its stars: runs_[i] is [begin, end) in elements_.
  std::vector<std::pair<std::size_t, std::size_t>> runs_;
  bool has_star_ = false;
};

}  // namespace tavro::support
