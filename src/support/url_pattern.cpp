/*
 * Compiles URL patterns and matches URLs against them. A constructor string is split into eight
 * component strings by ConstructorStringParser, or an init record is used directly; process_init
 * merges a base URL and canonicalises the values, and create compiles each component. For each
 * component, the tokenizer and PatternParser turn the pattern text into a part list, from which a
 * normalised pattern string is generated and a matcher is chosen: exact text, fixed head and tail
 * around one wildcard, a Pike VM program with a bit-mask fast path, or a regular expression for
 * custom groups. Matching tests the eight component values of a URL in order and stops at the
 * first failure, and PatternError thrown inside becomes an error value at each public entry point.
 */
#include "support/url_pattern.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/percent.hpp"
#include "support/url_pattern_regex.hpp"

namespace tavro::support {
namespace {

// Thrown inside this file only; every public entry point turns it into an error value.
struct PatternError {
  // Carried unchanged to the catch site: guarded passes it to make_error, while
  // exec(UrlPatternInit) drops it and returns nullopt.
  std::string message;
};

// Unwinds through every helper in this file up to guarded or a catch in an exec overload, so
// helpers never return an error status of their own.
[[noreturn]] void fail(std::string message) { throw PatternError{std::move(message)}; }

// ---- code points ------------------------------------------------------------------------------

// Decodes the UTF-8 code point at i; an ill-formed byte reads as U+FFFD of length 1.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
  // Reads bytes as unsigned so lead-byte comparisons against 0x80, 0xC0, 0xE0 and 0xF0 work
  // whatever the signedness of char.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  length = 1;
  if (c < 0x80) return c;
  // The lead byte fixes the count of continuation bytes: 0xF0 and up take three, 0xE0 two, 0xC0
  // one, and a stray continuation byte (0x80 to 0xBF) gets 0 and is rejected. Example: 0xC3 0xA9
  // gives need 1 and cp = 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  std::size_t need = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  // Rejects a sequence that would run past the end: its last continuation byte sits at i + need,
  // which must be below s.size().
  if (need == 0 || i + need >= s.size()) return 0xFFFD;
  char32_t cp = c & (0x3F >> need);
  for (std::size_t k = 1; k <= need; ++k) {
    // A bad continuation byte leaves length at 1, so the caller resumes at the very next byte
    // instead of skipping the whole sequence.
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  length = need + 1;
  return cp;
}

// Byte length of the code point at i as decode_at reads it; an ill-formed byte counts as 1, so
// loops that step by this always make progress.
std::size_t code_point_length(std::string_view s, std::size_t i) {
  std::size_t length;
  decode_at(s, i, length);
  return length;
}

// Name characters follow ICU's ID_Start and ID_Continue properties, plus '$' anywhere and ZWNJ or
// ZWJ (U+200C, U+200D) after the first. Example: ':a1' names 'a1', while ':1a' has no name because
// '1' is not ID_Start.
bool is_valid_name_code_point(char32_t cp, bool first) {
  if (first) return cp == '$' || cp == '_' || u_hasBinaryProperty(UChar32(cp), UCHAR_ID_START);
  return cp == '$' || cp == 0x200C || cp == 0x200D ||
         u_hasBinaryProperty(UChar32(cp), UCHAR_ID_CONTINUE);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Lowers ASCII letters only; bytes of multi-byte code points pass through unchanged, which LitFold
// and Component::same depend on for their byte-wise folding.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// ---- tokenizer --------------------------------------------------------------------------------

enum class TokenType {
  Open,
  Close,
  Regexp,
  Name,
  Char,
  EscapedChar,
  // '+' or '?'. '*' has its own kind because it can also stand for a full wildcard.
  OtherModifier,
  Asterisk,
  End,
  // Produced only under Policy::Lenient; Strict throws at the same points instead.
  InvalidChar,
};

struct Token {
  TokenType type;
  std::size_t index;  // byte offset of the token in the input
  // The escaped code point without its backslash, a name without its ':', a regexp without its
  // parentheses, empty for End, or the raw code point otherwise.
  std::string value;
};

// Strict throws on the first syntax error and is used for component patterns; Lenient is used by
// ConstructorStringParser, which must split a whole string even where a piece is not valid pattern
// syntax.
enum class Policy { Strict, Lenient };

// index_ is the start of the token being read, and next_ the byte after the code point held in
// cp_. Each branch of run() ends by adding exactly one token (or throwing), and add() moves index_
// to where scanning resumes.
class Tokenizer {
 public:
  Tokenizer(std::string_view input, Policy policy) : input_(input), policy_(policy) {}

  std::vector<Token> run() {
    const std::size_t n = input_.size();
    while (index_ < n) {
      seek_and_next(index_);
      if (cp_ == '*') {
        add_default(TokenType::Asterisk);
        continue;
      }
      if (cp_ == '+' || cp_ == '?') {
        add_default(TokenType::OtherModifier);
        continue;
      }
      if (cp_ == '\\') {
        // A backslash as the last code point has nothing to escape; under Lenient it becomes an
        // InvalidChar token holding just the backslash.
        if (next_ == n) {
          error(next_, index_);
          continue;
        }
        // The token's value is the escaped code point alone while its index stays at the
        // backslash. Example: '\+' gives EscapedChar '+'.
        std::size_t escaped = next_;
        next();
        add_with_length(TokenType::EscapedChar, next_, escaped);
        continue;
      }
      if (cp_ == '{') {
        add_default(TokenType::Open);
        continue;
      }
      if (cp_ == '}') {
        add_default(TokenType::Close);
        continue;
      }
      if (cp_ == ':') {
        // Scans name code points after the ':', applying the start rule to the first; position
        // stops at the first code point that fails. Example: ':id/' gives Name 'id' and scanning
        // resumes at '/'.
        std::size_t position = next_;
        const std::size_t start = position;
        while (position < n) {
          seek_and_next(position);
          if (!is_valid_name_code_point(cp_, position == start)) break;
          position = next_;
        }
        if (position <= start) {
          error(start, index_);
          continue;
        }
        add_with_length(TokenType::Name, position, start);
        continue;
      }
      if (cp_ == '(') {
        regexp();
        continue;
      }
      // Any other code point, including ')', '/' and '.', is a plain Char.
      add_default(TokenType::Char);
    }
    // The End token sits at the input length with an empty value; both parsers rely on it being
    // last.
    add_with_length(TokenType::End, index_, index_);
    return std::move(tokens_);
  }

 private:
  // Adds either the regexp token or an error token.
  void regexp() {
    const std::size_t n = input_.size();
    // depth counts open parentheses, including the one that started the group; position walks from
    // the byte after that '('.
    int depth = 1;
    std::size_t position = next_;
    const std::size_t start = position;
    while (position < n) {
      seek_and_next(position);
      // Only ASCII is allowed inside a regexp group, including escaped characters.
      if (cp_ > 0x7F) {
        error(start, index_);
        return;
      }
      // position == start means cp_ is the first code point after '(', so a group may not begin
      // with '?'.
      if (position == start && cp_ == '?') {
        error(start, index_);
        return;
      }
      // Escapes are taken as pairs, so an escaped ')' or '(' neither closes nor opens a group.
      if (cp_ == '\\') {
        if (next_ == n) {
          error(start, index_);
          return;
        }
        next();
        if (cp_ > 0x7F) {
          error(start, index_);
          return;
        }
        position = next_;
        continue;
      }
      if (cp_ == ')') {
        if (--depth == 0) {
          position = next_;
          break;
        }
      } else if (cp_ == '(') {
        // A nested '(' must be followed by '?', as in '(?:', so capturing groups inside a regexp
        // are refused.
        ++depth;
        if (next_ == n) {
          error(start, index_);
          return;
        }
        std::size_t temporary = next_;
        next();
        if (cp_ != '?') {
          error(start, index_);
          return;
        }
        // Rewinds so the '?' is scanned again on the next pass as an ordinary code point.
        next_ = temporary;
      }
      position = next_;
    }
    // The input ended before the outer group closed.
    if (depth != 0) {
      error(start, index_);
      return;
    }
    // position is past the closing ')', so the body is position - start - 1 bytes. Example: for
    // '(ab)' at offset 0, start is 1, position ends at 4 and the value is 'ab'.
    std::size_t length = position - start - 1;
    // '()' has an empty body and is an error.
    if (length == 0) {
      error(start, index_);
      return;
    }
    add(TokenType::Regexp, position, start, length);
  }

  // Decodes the code point at next_ into cp_ and advances next_ past it, leaving index_ alone.
  void next() {
    std::size_t length;
    cp_ = decode_at(input_, next_, length);
    next_ += length;
  }
  void seek_and_next(std::size_t index) {
    next_ = index;
    next();
  }
  // The value may begin after index_ (a Name skips its ':') and end before next_position (a Regexp
  // skips its ')'), while the token's index always stays at index_.
  void add(TokenType type, std::size_t next_position, std::size_t value_position,
           std::size_t value_length) {
    tokens_.push_back(
        Token{type, index_, std::string(input_.substr(value_position, value_length))});
    index_ = next_position;
  }
  void add_with_length(TokenType type, std::size_t next_position, std::size_t value_position) {
    add(type, next_position, value_position, next_position - value_position);
  }
  void add_default(TokenType type) { add_with_length(type, next_, index_); }
  // next_position is where scanning resumes; the bytes from value_position up to it become the
  // InvalidChar text.
  void error(std::size_t next_position, std::size_t value_position) {
    if (policy_ == Policy::Strict) fail("invalid pattern syntax");
    add_with_length(TokenType::InvalidChar, next_position, value_position);
  }

  std::string_view input_;
  Policy policy_;
  std::vector<Token> tokens_;
  std::size_t index_ = 0;
  std::size_t next_ = 0;
  char32_t cp_ = 0;
};

// ---- parts ------------------------------------------------------------------------------------

enum class PartType { FixedText, Regexp, SegmentWildcard, FullWildcard };
enum class Modifier { None, Optional, ZeroOrMore, OneOrMore };

// FixedText carries its encoded text in value; the other types carry a group name, an encoded
// prefix and suffix, and for Regexp the regexp body in value, which is empty for both wildcard
// types.
struct Part {
  PartType type;
  std::string value;
  Modifier modifier = Modifier::None;
  std::string name;
  std::string prefix;
  std::string suffix;
};

// delimiter is the byte a segment wildcard cannot cross; prefix is the single character that stays
// attached to a following group instead of joining the fixed text.
struct Options {
  char delimiter = 0;  // 0: none
  char prefix = 0;     // 0: none
  bool ignore_case = false;
};

constexpr Options kDefaultOptions{};
// Hostnames split segments on '.' but keep no prefix character.
constexpr Options kHostnameOptions{'.', 0, false};
// Pathnames split on '/' and keep a leading '/' as the group's prefix, so '/:id?' makes the slash
// optional together with the group.
constexpr Options kPathnameOptions{'/', '/', false};

using EncodingCallback = std::function<std::string(std::string_view)>;

// Backslash-escapes each byte that has a meaning in a regular expression so that fixed text
// matches literally; bytes of multi-byte code points are never in the list. Example: 'a.b' becomes
// 'a\.b'.
std::string escape_regexp_string(std::string_view input) {
  std::string out;
  for (char c : input) {
    switch (c) {
      case '.':
      case '+':
      case '*':
      case '?':
      case '^':
      case '$':
      case '{':
      case '}':
      case '(':
      case ')':
      case '[':
      case ']':
      case '|':
      case '/':
      case '\\':
        out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

// Escapes the bytes that are pattern syntax so a generated pattern string parses back to the same
// fixed text. Example: 'a+b' becomes 'a\+b', while '/' and '.' stay plain.
std::string escape_pattern_string(std::string_view input) {
  std::string out;
  for (char c : input) {
    switch (c) {
      case '+':
      case '*':
      case '?':
      case ':':
      case '{':
      case '}':
      case '(':
      case ')':
      case '\\':
        out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

// The text a segment wildcard stands for: '[^\/]+?' for pathnames, '[^\.]+?' for hostnames, and
// '[^]+?' with no delimiter. PatternParser compares group regexps with it to recognise wildcards.
std::string segment_wildcard_regexp(const Options& options) {
  std::string out = "[^";
  if (options.delimiter) out += escape_regexp_string(std::string(1, options.delimiter));
  out += "]+?";
  return out;
}

// The suffix written after a group for its modifier; empty for None.
const char* modifier_string(Modifier m) {
  switch (m) {
    case Modifier::ZeroOrMore:
      return "*";
    case Modifier::Optional:
      return "?";
    case Modifier::OneOrMore:
      return "+";
    case Modifier::None:
      break;
  }
  return "";
}

// Turns the strict token list into parts. Literal text gathers in pending_ and is flushed as one
// encoded FixedText part before each group, so adjacent characters merge into a single part. Each
// group gets its name from a Name token or from a counter starting at 0, and each name may appear
// only once.
class PatternParser {
 public:
  // encode is held by reference, so the callback must outlive the parser; compile_component builds
  // and runs the parser within one statement.
  PatternParser(std::string_view input, const Options& options, const EncodingCallback& encode)
      : tokens_(Tokenizer(input, Policy::Strict).run()),
        encode_(encode),
        segment_wildcard_(segment_wildcard_regexp(options)),
        options_(options) {}

  std::vector<Part> run() {
    while (index_ < tokens_.size()) {
      // The order of these tries matters: a Char can only be a group prefix when a Name, Regexp or
      // Asterisk follows it directly.
      const Token* char_token = try_consume(TokenType::Char);
      const Token* name_token = try_consume(TokenType::Name);
      const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
      if (name_token || regexp_or_wildcard) {
        std::string prefix = char_token ? char_token->value : std::string();
        // Only the options' prefix character stays attached to the group; any other character
        // joins the fixed text. Example with pathname options: '/:id' gives a group with prefix
        // '/', while 'x:id' gives fixed 'x' and then a group without a prefix.
        if (!prefix.empty() && !(prefix.size() == 1 && prefix[0] == options_.prefix)) {
          pending_ += prefix;
          prefix.clear();
        }
        maybe_add_pending();
        const Token* modifier = try_consume_modifier();
        add_part(prefix, name_token, regexp_or_wildcard, "", modifier);
        continue;
      }
      // A Char that no group follows, or an escaped character, is plain text.
      const Token* fixed = char_token;
      if (!fixed) fixed = try_consume(TokenType::EscapedChar);
      if (fixed) {
        pending_ += fixed->value;
        continue;
      }
      // '{...}' holds optional fixed text, an optional name and regexp or '*', optional fixed
      // text, a required '}' and then an optional modifier. Example: '{/:id.json}?' gives prefix
      // '/', name 'id', suffix '.json' and Optional.
      if (try_consume(TokenType::Open)) {
        std::string prefix = consume_text();
        name_token = try_consume(TokenType::Name);
        regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
        std::string suffix = consume_text();
        consume_required(TokenType::Close);
        const Token* modifier = try_consume_modifier();
        add_part(prefix, name_token, regexp_or_wildcard, suffix, modifier);
        continue;
      }
      // Only Close, OtherModifier or End can reach here, and anything but End fails. Example: a
      // '?' at the very start of a pattern fails.
      maybe_add_pending();
      consume_required(TokenType::End);
    }
    return std::move(parts_);
  }

 private:
  // Tokens end with End and run() stops once End is consumed, so index_ stays in range for every
  // try.
  const Token* try_consume(TokenType type) {
    if (tokens_[index_].type != type) return nullptr;
    return &tokens_[index_++];
  }
  const Token* try_consume_modifier() {
    if (const Token* t = try_consume(TokenType::OtherModifier)) return t;
    return try_consume(TokenType::Asterisk);
  }
  // An Asterisk right after a Name is that group's '*' modifier, not a wildcard, so it is tried as
  // a wildcard only when there is no name. Example: ':p*' is group p with ZeroOrMore.
  const Token* try_consume_regexp_or_wildcard(const Token* name_token) {
    const Token* t = try_consume(TokenType::Regexp);
    if (!name_token && !t) t = try_consume(TokenType::Asterisk);
    return t;
  }
  void consume_required(TokenType type) {
    if (!try_consume(type)) fail("invalid pattern syntax");
  }
  std::string consume_text() {
    std::string out;
    while (true) {
      const Token* t = try_consume(TokenType::Char);
      if (!t) t = try_consume(TokenType::EscapedChar);
      if (!t) break;
      out += t->value;
    }
    return out;
  }
  // Flushes the gathered literal text as one FixedText part, encoded with the component's
  // canonicaliser.
  void maybe_add_pending() {
    if (pending_.empty()) return;
    std::string encoded = encode_(pending_);
    pending_.clear();
    parts_.push_back(Part{PartType::FixedText, std::move(encoded), Modifier::None, "", "", ""});
  }
  void add_part(const std::string& prefix, const Token* name_token, const Token* regexp_or_wildcard,
                const std::string& suffix, const Token* modifier_token) {
    Modifier modifier = Modifier::None;
    if (modifier_token) {
      if (modifier_token->value == "?") modifier = Modifier::Optional;
      if (modifier_token->value == "*") modifier = Modifier::ZeroOrMore;
      if (modifier_token->value == "+") modifier = Modifier::OneOrMore;
    }
    // '{abc}' with no group and no modifier is just text and merges with the pending text around
    // it.
    if (!name_token && !regexp_or_wildcard && modifier == Modifier::None) {
      pending_ += prefix;
      return;
    }
    maybe_add_pending();
    // '{abc}?' is fixed text with a modifier and becomes a part of its own; '{}?' adds nothing.
    if (!name_token && !regexp_or_wildcard) {
      if (prefix.empty()) return;
      parts_.push_back(Part{PartType::FixedText, encode_(prefix), modifier, "", "", ""});
      return;
    }
    std::string regexp_value;
    // A name alone stands for a segment wildcard, and a bare '*' for '.*'.
    if (!regexp_or_wildcard) {
      regexp_value = segment_wildcard_;
    } else if (regexp_or_wildcard->type == TokenType::Asterisk) {
      regexp_value = ".*";
    } else {
      regexp_value = regexp_or_wildcard->value;
    }
    PartType type = PartType::Regexp;
    // A custom regexp that spells out exactly a wildcard's text becomes that wildcard type, so
    // '(.*)' and '*' compile alike.
    if (regexp_value == segment_wildcard_) {
      type = PartType::SegmentWildcard;
      regexp_value.clear();
    } else if (regexp_value == ".*") {
      type = PartType::FullWildcard;
      regexp_value.clear();
    }
    std::string name;
    if (name_token) {
      name = name_token->value;
    } else {
      // Unnamed groups are numbered 0, 1, ... in order; generate_pattern_string treats a name that
      // starts with a digit as unnamed.
      name = std::to_string(next_numeric_name_++);
    }
    // Numbered names are checked along with custom ones; a repeated name such as in '/:a/:a' fails
    // compilation.
    if (!names_.insert(name).second) fail("duplicate group name");
    parts_.push_back(Part{type, std::move(regexp_value), modifier, std::move(name), encode_(prefix),
                          encode_(suffix)});
  }

  std::vector<Token> tokens_;
  const EncodingCallback& encode_;
  // Cached wildcard text that add_part compares group regexps against.
  std::string segment_wildcard_;
  Options options_;
  std::vector<Part> parts_;
  std::unordered_set<std::string> names_;
  std::string pending_;
  std::size_t index_ = 0;
  int next_numeric_name_ = 0;
};

// Builds an anchored expression with one capturing group per non-fixed part, in part order, so
// capture k lines up with names[k]. Example with pathname options: the parts of '/:id' give
// '^(?:\/([^\/]+?))$'.
std::string generate_regexp_string(const std::vector<Part>& parts, const Options& options) {
  std::string out = "^";
  for (const auto& part : parts) {
    if (part.type == PartType::FixedText) {
      if (part.modifier == Modifier::None) {
        out += escape_regexp_string(part.value);
      } else {
        out += "(?:" + escape_regexp_string(part.value) + ")" + modifier_string(part.modifier);
      }
      continue;
    }
    std::string value = part.value;
    if (part.type == PartType::SegmentWildcard) {
      // std::regex has no "[^]"; this class means the same.
      value = options.delimiter ? segment_wildcard_regexp(options) : "[\\s\\S]+?";
    } else if (part.type == PartType::FullWildcard) {
      value = ".*";
    }
    const std::string prefix = escape_regexp_string(part.prefix);
    const std::string suffix = escape_regexp_string(part.suffix);
    const bool repeat =
        part.modifier == Modifier::ZeroOrMore || part.modifier == Modifier::OneOrMore;
    // With no prefix or suffix the group is '(R)' followed by its modifier, or '((?:R)*)' for
    // repeats so that one capture spans every repetition.
    if (prefix.empty() && suffix.empty()) {
      if (!repeat) {
        out += "(" + value + ")" + modifier_string(part.modifier);
      } else {
        out += "((?:" + value + ")" + modifier_string(part.modifier) + ")";
      }
      continue;
    }
    // Prefix and suffix go inside a non-capturing group, so the modifier applies to prefix,
    // capture and suffix together.
    if (!repeat) {
      out += "(?:" + prefix + "(" + value + ")" + suffix + ")" + modifier_string(part.modifier);
      continue;
    }
    // Repeats with affixes capture all repetitions as one group, with suffix and prefix between
    // them: '/:id+' gives '(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))', and for '*' the whole is made
    // optional.
    out += "(?:" + prefix + "((?:" + value + ")(?:" + suffix + prefix + "(?:" + value + "))*)" +
           suffix + ")";
    if (part.modifier == Modifier::ZeroOrMore) out += "?";
  }
  out += "$";
  return out;
}

// Tells whether text written right after ':name' would extend the name; it uses the non-first
// rule.
bool first_is_name_char(std::string_view s) {
  if (s.empty()) return false;
  std::size_t length;
  return is_valid_name_code_point(decode_at(s, 0, length), false);
}

// Rebuilds the normalised pattern text from parts, so equivalent inputs such as '{/:id}' and
// '/:id' with pathname options give the same string. A group is wrapped in '{}' only where writing
// it bare would parse back differently.
std::string generate_pattern_string(const std::vector<Part>& parts, const Options& options) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    const Part* previous = i > 0 ? &parts[i - 1] : nullptr;
    const Part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
    if (part.type == PartType::FixedText) {
      if (part.modifier == Modifier::None) {
        out += escape_pattern_string(part.value);
      } else {
        out += "{" + escape_pattern_string(part.value) + "}" + modifier_string(part.modifier);
      }
      continue;
    }
    // Names that start with a digit were assigned by the parser, so the group is written as its
    // regexp or '*' instead of a name.
    const bool custom_name = !is_ascii_digit(part.name[0]);
    // Braces are needed for any suffix, or for a prefix other than the options' single prefix
    // character.
    bool needs_grouping =
        !part.suffix.empty() ||
        (!part.prefix.empty() && !(part.prefix.size() == 1 && part.prefix[0] == options.prefix));
    // A bare ':name' followed directly by text that could extend the name, or by an unnamed group
    // (whose '(...)' or '*' would bind to the name), needs braces. Example: ':foo' followed by
    // fixed 'bar' is written '{:foo}bar'.
    if (!needs_grouping && custom_name && part.type == PartType::SegmentWildcard &&
        part.modifier == Modifier::None && next && next->prefix.empty() && next->suffix.empty()) {
      if (next->type == PartType::FixedText) {
        needs_grouping = first_is_name_char(next->value);
      } else {
        needs_grouping = is_ascii_digit(next->name[0]);
      }
    }
    // Written bare, a group after fixed text that ends in the prefix character would take that
    // character as its prefix when parsed again. Example with pathname options: fixed '/' followed
    // by '{:id}' stays '/{:id}'.
    if (!needs_grouping && part.prefix.empty() && previous &&
        previous->type == PartType::FixedText && !previous->value.empty() && options.prefix &&
        previous->value.back() == options.prefix) {
      needs_grouping = true;
    }
    if (needs_grouping) out += "{";
    out += escape_pattern_string(part.prefix);
    if (custom_name) out += ":" + part.name;
    if (part.type == PartType::Regexp) {
      out += "(" + part.value + ")";
    } else if (part.type == PartType::SegmentWildcard && !custom_name) {
      // An unnamed segment wildcard has no name to write, so its regexp is written out.
      out += "(" + segment_wildcard_regexp(options) + ")";
    } else if (part.type == PartType::FullWildcard) {
      // An unnamed full wildcard is written '*', unless it directly follows a group without a
      // modifier, where '*' would read as that group's modifier; in that case it is written
      // '(.*)'.
      if (!custom_name &&
          (!previous || previous->type == PartType::FixedText ||
           previous->modifier != Modifier::None || needs_grouping || !part.prefix.empty())) {
        out += "*";
      } else {
        out += "(.*)";
      }
    }
    // A suffix that starts with a name character would extend the name, so a backslash is written
    // before it. Example: group 'id' with suffix 'x' is written '{:id\x}'.
    if (part.type == PartType::SegmentWildcard && custom_name && !part.suffix.empty() &&
        first_is_name_char(part.suffix)) {
      out += "\\";
    }
    out += escape_pattern_string(part.suffix);
    if (needs_grouping) out += "}";
    out += modifier_string(part.modifier);
  }
  return out;
}

// ---- matcher ----------------------------------------------------------------------------------

// A small program over the few constructs the part list produces, run as a Pike VM: all
// threads step together over the input, one code point at a time, at most one thread per
// instruction, kept in priority order. A match costs O(program size x input length) in time
// and O(program size x groups) in memory, and gives the captures a backtracking regular
// expression engine would give.
enum class Op : std::uint8_t {
  Lit,      // one code point, byte for byte
  LitFold,  // the same, ASCII letters in either case
  // Any single code point; used for segment wildcards when there is no delimiter.
  Any,
  // Any code point whose first byte is not c.
  AnyExcept,
  // Any code point except LF, CR, U+2028 and U+2029, like '.' in a regular expression.
  AnyNoNewline,
  // Forks to x and then y, with x at the higher priority.
  Split,
  Jmp,
  // Records the current input position in capture slot x.
  Save,
  // Accepts only when the whole input has been consumed.
  Match
};

struct Inst {
  Op op;
  char c = 0;               // AnyExcept: the byte excluded
  int x = 0;                // Split: preferred target; Jmp: target; Save: slot
  int y = 0;                // Split: other target
  std::uint8_t length = 0;  // Lit, LitFold: the code point's bytes (folded to lower case)
  std::array<char, 4> bytes{};
};

// Compiles a part list into a VM program that mirrors the expression built by
// generate_regexp_string; group g records its start and end in slots 2g and 2g+1. Forward split
// targets are patched once the code they skip over has been emitted.
class ProgramBuilder {
 public:
  explicit ProgramBuilder(const Options& options) : options_(options) {}

  std::vector<Inst> build(const std::vector<Part>& parts) {
    int group = 0;
    for (const auto& part : parts) {
      if (part.type == PartType::FixedText) {
        fixed_with_modifier(part.value, part.modifier);
        continue;
      }
      // Slots count only group parts, so slot 2 * group lines up with names[group] in Component.
      const int slot = 2 * group++;
      const bool repeat =
          part.modifier == Modifier::ZeroOrMore || part.modifier == Modifier::OneOrMore;
      if (part.prefix.empty() && part.suffix.empty()) {
        if (!repeat) {
          // (R) or (R)?
          int split = part.modifier == Modifier::Optional ? emit_split() : -1;
          save(slot);
          // An optional group that would match empty is skipped instead (the empty check of
          // regular expression quantifiers), so "(.*)?" takes part only when it consumes.
          if (split >= 0 && part.type == PartType::FullWildcard) {
            prog_.push_back(Inst{Op::AnyNoNewline});
          }
          atom(part.type);
          save(slot + 1);
          // Prefers entering the group (split + 1) over skipping to here(), which is greedy like
          // '?'.
          if (split >= 0) patch_split(split, split + 1, here());
        } else {
          // ((?:R)*) or ((?:R)+)
          save(slot);
          loop(part.modifier == Modifier::OneOrMore, [&] { atom(part.type); });
          save(slot + 1);
        }
        continue;
      }
      if (!repeat) {
        // (?:p(R)s) with an optional modifier
        int split = part.modifier == Modifier::Optional ? emit_split() : -1;
        // The prefix is matched before the start slot is saved, so the capture excludes the prefix
        // and, below, the suffix.
        literal(part.prefix);
        save(slot);
        atom(part.type);
        save(slot + 1);
        literal(part.suffix);
        if (split >= 0) patch_split(split, split + 1, here());
        continue;
      }
      // (?:p((?:R)(?:s p (?:R))*)s), optional as a whole for "*"
      int split = part.modifier == Modifier::ZeroOrMore ? emit_split() : -1;
      literal(part.prefix);
      save(slot);
      atom(part.type);
      loop(false, [&] {
        literal(part.suffix);
        literal(part.prefix);
        atom(part.type);
      });
      save(slot + 1);
      literal(part.suffix);
      if (split >= 0) patch_split(split, split + 1, here());
    }
    prog_.push_back(Inst{Op::Match});
    return std::move(prog_);
  }

 private:
  int here() const { return static_cast<int>(prog_.size()); }
  int emit_split() {
    prog_.push_back(Inst{Op::Split});
    return here() - 1;
  }
  void patch_split(int at, int preferred, int other) {
    prog_[at].x = preferred;
    prog_[at].y = other;
  }
  void save(int slot) { prog_.push_back(Inst{Op::Save, 0, slot, 0}); }
  // Emits one instruction per code point, split with code_point_length so that an ill-formed byte
  // becomes a one-byte literal; under ignore_case the ASCII letters are stored in lower case.
  void literal(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t length = code_point_length(text, i);
      Inst inst{options_.ignore_case ? Op::LitFold : Op::Lit};
      inst.length = static_cast<std::uint8_t>(length);
      for (std::size_t k = 0; k < length; ++k) {
        inst.bytes[k] = options_.ignore_case ? ascii_lower(text[i + k]) : text[i + k];
      }
      prog_.push_back(inst);
      i += length;
    }
  }
  // Greedy loop over body: "*" (or "+" when one_or_more).
  template <class Body>
  void loop(bool one_or_more, Body&& body) {
    // '+': the body comes first, then a split that prefers jumping back to repeat it.
    if (one_or_more) {
      int start = here();
      body();
      int split = emit_split();
      patch_split(split, start, split + 1);
    } else {
      // '*': a split that prefers entering the body, whose end jumps back to the split.
      int split = emit_split();
      body();
      prog_.push_back(Inst{Op::Jmp, 0, split, 0});
      patch_split(split, split + 1, here());
    }
  }
  void atom(PartType type) {
    if (type == PartType::SegmentWildcard) {
      // [^d]+? : one, then lazily more
      int start = here();
      prog_.push_back(options_.delimiter ? Inst{Op::AnyExcept, options_.delimiter} : Inst{Op::Any});
      int split = emit_split();
      // Prefers leaving (split + 1) over repeating (start), so the wildcard takes one code point
      // and then as few more as the rest of the program allows.
      patch_split(split, split + 1, start);
    } else {
      // .* : greedy, no line terminators
      int split = emit_split();
      prog_.push_back(Inst{Op::AnyNoNewline});
      prog_.push_back(Inst{Op::Jmp, 0, split, 0});
      patch_split(split, split + 1, here());
    }
  }
  // Fixed text with a modifier repeats the whole text as one unit, like '(?:text)?' in the
  // expression form.
  void fixed_with_modifier(const std::string& value, Modifier modifier) {
    switch (modifier) {
      case Modifier::None:
        literal(value);
        break;
      case Modifier::Optional: {
        int split = emit_split();
        literal(value);
        patch_split(split, split + 1, here());
        break;
      }
      case Modifier::ZeroOrMore:
        loop(false, [&] { literal(value); });
        break;
      case Modifier::OneOrMore:
        loop(true, [&] { literal(value); });
        break;
    }
  }

  Options options_;
  std::vector<Inst> prog_;
};

// The line terminators that ECMAScript '.' excludes: LF, CR, and U+2028 and U+2029, whose UTF-8
// forms are E2 80 A8 and E2 80 A9.
bool is_line_terminator_at(std::string_view s, std::size_t i) {
  char c = s[i];
  if (c == '\n' || c == '\r') return true;
  return static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() &&
         static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
          static_cast<unsigned char>(s[i + 2]) == 0xA9);
}

// Marks a capture slot that was never written, meaning the group took no part.
constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);

// Holds two thread lists: current_ for the current input position and next_ for the one after,
// each with room for every instruction. A thread is an instruction plus its captures, and work_
// holds the captures of the thread being expanded. A new VM is built for each match call.
class PikeVm {
 public:
  // slots: how many capture positions to track (0 when only the answer counts).
  PikeVm(const std::vector<Inst>& prog, std::size_t slots)
      : prog_(prog), slots_(slots), current_(prog.size(), slots), next_(prog.size(), slots) {
    // Captures start unset for the first thread; each later thread loads its own captures into
    // work_ before it is expanded.
    work_.assign(slots, kNoPosition);
    stack_.reserve(2 * prog.size());
  }

  // Runs over the whole of s. On success, caps holds the start and end of each group
  // (kNoPosition when the group took no part).
  bool run(std::string_view s, std::vector<std::size_t>* caps) {
    const std::size_t n = s.size();
    // The first list holds the start thread and everything it reaches without consuming input.
    add(current_, 0, 0);
    for (std::size_t pos = 0;;) {
      // No threads are left, so no later position can match.
      if (current_.size == 0) return false;
      // At the end only Match threads count, and the first one in priority order supplies the
      // captures, as a backtracking engine would return its first success.
      if (pos == n) {
        for (std::size_t k = 0; k < current_.size; ++k) {
          if (prog_[static_cast<std::size_t>(current_.dense[k])].op != Op::Match) continue;
          if (caps) caps->assign(current_.caps_of(k, slots_), current_.caps_of(k, slots_) + slots_);
          return true;
        }
        return false;
      }
      const std::size_t length = code_point_length(s, pos);
      // Threads are stepped in priority order and next_ keeps only the first arrival at each
      // instruction, so a lower-priority thread that reaches the same instruction is dropped.
      next_.size = 0;
      for (std::size_t k = 0; k < current_.size; ++k) {
        const int pc = current_.dense[k];
        if (!consumes(prog_[static_cast<std::size_t>(pc)], s, pos, length)) continue;
        // Loads this thread's captures into work_ so that Save instructions reached from pc + 1
        // extend them.
        std::copy_n(current_.caps_of(k, slots_), slots_, work_.data());
        add(next_, pc + 1, pos + length);
      }
      // Swapping exchanges the lists' storage, so stepping does no new allocation.
      std::swap(current_, next_);
      pos += length;
    }
  }

 private:
  // A sparse set over instruction numbers: contains and insert are O(1), and clearing only sets
  // size to 0.
  struct List {
    List(std::size_t program, std::size_t slots)
        : dense(program), sparse(program), caps(program * slots) {}
    std::vector<int> dense;           // instructions reached, in priority order
    std::vector<std::size_t> sparse;  // instruction -> its index in dense
    std::vector<std::size_t> caps;    // per index in dense: the captures of its thread
    std::size_t size = 0;
    // sparse may hold stale indices from earlier steps; the check dense[i] == pc rejects them.
    bool contains(int pc) const {
      std::size_t i = sparse[static_cast<std::size_t>(pc)];
      return i < size && dense[i] == pc;
    }
    std::size_t insert(int pc) {
      sparse[static_cast<std::size_t>(pc)] = size;
      dense[size] = pc;
      return size++;
    }
    std::size_t* caps_of(std::size_t k, std::size_t slots) { return caps.data() + k * slots; }
  };
  // A deferred step of add(): either the lower-priority branch of a Split or the undo of a Save.
  struct Pending {
    int pc;  // -1: restore work_[slot] to value
    std::size_t slot;
    std::size_t value;
  };

  // Lit and LitFold need the same byte length as the stored code point. AnyExcept looks only at
  // the first byte, and since delimiters are ASCII, every multi-byte code point passes.
  // Non-consuming instructions return false, so a Match thread dies while input remains.
  bool consumes(const Inst& inst, std::string_view s, std::size_t pos, std::size_t length) const {
    switch (inst.op) {
      case Op::Lit:
        return length == inst.length && s.compare(pos, length, inst.bytes.data(), length) == 0;
      case Op::LitFold:
        if (length != inst.length) return false;
        for (std::size_t k = 0; k < length; ++k) {
          if (ascii_lower(s[pos + k]) != inst.bytes[k]) return false;
        }
        return true;
      case Op::Any:
        return true;
      case Op::AnyExcept:
        return s[pos] != inst.c;
      case Op::AnyNoNewline:
        return !is_line_terminator_at(s, pos);
      default:
        return false;
    }
  }

  // Adds the thread at pc and everything it reaches without consuming, in priority order;
  // work_ holds its captures and is as before when this returns.
  void add(List& list, int pc0, std::size_t pos) {
    stack_.clear();
    stack_.push_back(Pending{pc0, 0, 0});
    while (!stack_.empty()) {
      Pending p = stack_.back();
      stack_.pop_back();
      if (p.pc < 0) {
        work_[p.slot] = p.value;
        continue;
      }
      int pc = p.pc;
      // Follows the chain from pc until it reaches an instruction already in the list. Jmp, Split
      // and Save are entered into the list as well, so each is expanded once per step and loops
      // over empty bodies end.
      while (!list.contains(pc)) {
        const std::size_t k = list.insert(pc);
        const Inst& inst = prog_[static_cast<std::size_t>(pc)];
        if (inst.op == Op::Jmp) {
          pc = inst.x;
        } else if (inst.op == Op::Split) {
          // The Split's second target waits on the stack below any undo pushed while the first
          // target is followed, so work_ is restored before the second target is tried.
          stack_.push_back(Pending{inst.y, 0, 0});
          pc = inst.x;
        } else if (inst.op == Op::Save) {
          auto slot = static_cast<std::size_t>(inst.x);
          // Slots at or above slots_ are not tracked; slots_ is 0 when no captures are wanted.
          if (slot < slots_) {
            // Saves the old value so it is put back once this path has been fully expanded.
            stack_.push_back(Pending{-1, slot, work_[slot]});
            work_[slot] = pos;
          }
          ++pc;
        } else {
          // A consuming instruction or Match ends the chain and keeps a copy of the captures as
          // they stand here.
          std::copy_n(work_.data(), slots_, list.caps_of(k, slots_));
          break;
        }
      }
    }
  }

  const std::vector<Inst>& prog_;
  std::size_t slots_;
  List current_, next_;
  std::vector<std::size_t> work_;
  std::vector<Pending> stack_;
};

// Whether a program of at most 64 instructions matches, without captures: the set of live
// threads as a bit mask, stepped one code point at a time. Same answer as the Pike VM, with
// a handful of mask operations per input byte.
class ThreadSetMatcher {
 public:
  // One bit per instruction in a 64-bit mask.
  static constexpr std::size_t kMaxProgram = 64;

  explicit ThreadSetMatcher(const std::vector<Inst>& prog) {
    const std::size_t m = prog.size();
    // closure_ has one extra entry, 0, for the position after the last instruction, so closure_[pc
    // + 1] exists for every pc.
    closure_.assign(m + 1, 0);
    for (std::size_t pc = 0; pc < m; ++pc) closure_[pc] = closure_from(prog, static_cast<int>(pc));
    for (std::size_t pc = 0; pc < m; ++pc) {
      if (prog[pc].op == Op::Match) match_mask_ |= bit(pc);
      if (!consuming(prog[pc].op)) continue;
      consuming_.emplace_back(pc, prog[pc]);
      // For each byte taken as a one-byte code point, precomputes which consuming instructions
      // accept it; multi-byte code points go through accepting() instead.
      for (int b = 0; b < 256; ++b) {
        char unit = static_cast<char>(b);
        if (consumes(prog[pc], std::string_view(&unit, 1), 0, 1)) single_byte_[b] |= bit(pc);
      }
    }
  }

  bool matches(std::string_view s) const {
    // state is the set of consuming and Match instructions that are live before the code point at
    // pos.
    std::uint64_t state = closure_[0];
    std::uint64_t last_live = ~std::uint64_t(0), last_next = 0;
    for (std::size_t pos = 0; pos < s.size();) {
      const std::size_t length = code_point_length(s, pos);
      // The live instructions that accept this code point; each of them moves on to the closure of
      // its next instruction.
      const std::uint64_t live =
          state & (length == 1 ? single_byte_[static_cast<unsigned char>(s[pos])]
                               : accepting(s, pos, length));
      // A run of input with the same live set, such as a wildcard over many bytes, reuses the
      // previous successor set instead of recomputing it.
      if (live != last_live) {
        last_live = live;
        last_next = 0;
        for (std::uint64_t rest = live; rest; rest &= rest - 1) {
          // __builtin_ctzll gives the lowest set bit, which is the next live instruction, and rest
          // &= rest - 1 clears that bit.
          last_next |= closure_[static_cast<std::size_t>(__builtin_ctzll(rest)) + 1];
        }
      }
      state = last_next;
      if (state == 0) return false;
      pos += length;
    }
    // The input is used up, so it matches when a Match instruction is live. Empty input tests
    // closure_[0] directly.
    return (state & match_mask_) != 0;
  }

 private:
  static std::uint64_t bit(std::size_t pc) { return std::uint64_t(1) << pc; }
  static bool consuming(Op op) {
    return op == Op::Lit || op == Op::LitFold || op == Op::Any || op == Op::AnyExcept ||
           op == Op::AnyNoNewline;
  }
  static bool consumes(const Inst& inst, std::string_view s, std::size_t pos, std::size_t length) {
    switch (inst.op) {
      case Op::Lit:
        return length == inst.length && s.compare(pos, length, inst.bytes.data(), length) == 0;
      case Op::LitFold:
        if (length != inst.length) return false;
        for (std::size_t k = 0; k < length; ++k) {
          if (ascii_lower(s[pos + k]) != inst.bytes[k]) return false;
        }
        return true;
      case Op::Any:
        return true;
      case Op::AnyExcept:
        return s[pos] != inst.c;
      case Op::AnyNoNewline:
        return !is_line_terminator_at(s, pos);
      default:
        return false;
    }
  }
  std::uint64_t accepting(std::string_view s, std::size_t pos, std::size_t length) const {
    std::uint64_t mask = 0;
    for (const auto& [pc, inst] : consuming_) {
      if (consumes(inst, s, pos, length)) mask |= bit(pc);
    }
    return mask;
  }
  // The consuming instructions and matches reachable from pc without consuming.
  static std::uint64_t closure_from(const std::vector<Inst>& prog, int start) {
    std::uint64_t seen = 0, out = 0;
    std::vector<int> stack = {start};
    while (!stack.empty()) {
      int pc = stack.back();
      stack.pop_back();
      // A jump target past the end reaches nothing.
      if (pc >= static_cast<int>(prog.size())) continue;
      auto upc = static_cast<std::size_t>(pc);
      // The seen bits stop cycles through Jmp and Split.
      if (seen & bit(upc)) continue;
      seen |= bit(upc);
      const Inst& inst = prog[upc];
      if (inst.op == Op::Jmp) {
        stack.push_back(inst.x);
      } else if (inst.op == Op::Split) {
        stack.push_back(inst.y);
        stack.push_back(inst.x);
      } else if (inst.op == Op::Save) {
        stack.push_back(pc + 1);
      } else {
        out |= bit(upc);
      }
    }
    return out;
  }

  std::vector<std::uint64_t> closure_;  // per pc, and one past the end (nothing)
  std::array<std::uint64_t, 256> single_byte_{};
  std::vector<std::pair<std::size_t, Inst>> consuming_;
  std::uint64_t match_mask_ = 0;
};

// ---- components -------------------------------------------------------------------------------

struct Component {
  // Affix: fixed head, one full wildcard, fixed tail ("*", "/*", "*.example.com", "/a/*").
  enum class Kind { Affix, Exact, Program, Regex };

  // The normalised pattern text that the UrlPattern accessors return.
  std::string pattern_string;
  // One name per non-fixed part, in order; all matchers report their groups in this order.
  std::vector<std::string> names;
  // Set when any part is a custom regexp; the component then uses the Regex kind.
  bool has_regexp = false;
  bool ignore_case = false;
  Kind kind = Kind::Program;
  std::string exact;  // Exact: the text; Affix: the head
  std::string tail;   // Affix
  std::vector<Inst> program;
  std::shared_ptr<const ThreadSetMatcher> thread_set;  // Program of at most 64 instructions
  // Set only for the Regex kind.
  std::shared_ptr<const detail::RegexMatcher> regex;

  // Compares byte by byte, folding ASCII letters when ignore_case is set; multi-byte code points
  // must match exactly.
  bool same(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (ignore_case ? ascii_lower(a[i]) != ascii_lower(b[i]) : a[i] != b[i]) return false;
    }
    return true;
  }

  // Matches the whole input; fills groups when asked.
  bool match(std::string_view input,
             std::vector<std::pair<std::string, std::optional<std::string>>>* groups) const {
    switch (kind) {
      case Kind::Affix: {
        // Example for hostname '*.example.com': the head is empty and the tail is '.example.com'.
        // 'a.example.com' matches with group '0' = 'a', and '.example.com' matches with an empty
        // group.
        if (input.size() < exact.size() + tail.size()) return false;
        if (!same(input.substr(0, exact.size()), exact)) return false;
        if (!same(input.substr(input.size() - tail.size()), tail)) return false;
        std::string_view middle =
            input.substr(exact.size(), input.size() - exact.size() - tail.size());
        // The middle stands for '.*', which matches no line terminator.
        for (std::size_t i = 0; i < middle.size(); ++i) {
          if (is_line_terminator_at(middle, i)) return false;
        }
        if (groups) groups->emplace_back(names[0], std::string(middle));
        return true;
      }
      case Kind::Exact:
        return same(input, exact);
      case Kind::Program: {
        // The bit-mask matcher gives only a yes or no, so it is used only when groups are not
        // asked for.
        if (!groups && thread_set) return thread_set->matches(input);
        std::vector<std::size_t> caps;
        // Captures are tracked only when groups are wanted; otherwise the VM runs with 0 slots.
        PikeVm vm(program, groups ? names.size() * 2 : 0);
        if (!vm.run(input, groups ? &caps : nullptr)) return false;
        if (groups) {
          for (std::size_t g = 0; g < names.size(); ++g) {
            std::size_t b = caps[2 * g], e = caps[2 * g + 1];
            // A group that took no part, such as a skipped optional group, is reported as nullopt.
            if (b == kNoPosition || e == kNoPosition) {
              groups->emplace_back(names[g], std::nullopt);
            } else {
              groups->emplace_back(names[g], std::string(input.substr(b, e - b)));
            }
          }
        }
        return true;
      }
      case Kind::Regex: {
        std::vector<std::optional<std::string>> captures;
        // The engine is asked for names.size() captures, and captures[g] is read for each group
        // when groups are wanted.
        if (!regex->match(input, names.size(), groups ? &captures : nullptr)) return false;
        if (groups) {
          for (std::size_t g = 0; g < names.size(); ++g) {
            groups->emplace_back(names[g], std::move(captures[g]));
          }
        }
        return true;
      }
    }
    return false;
  }
};

// std::regex accepts identity escapes such as "\\m" that the Unicode-sets mode of ECMAScript
// rejects; refuse those before handing a custom group to it.
void check_regexp_escapes(std::string_view re) {
  int class_depth = 0;
  for (std::size_t i = 0; i < re.size(); ++i) {
    char c = re[i];
    // class_depth tracks '[' ... ']' nesting, so escapes inside a class can use the wider
    // punctuation set below.
    if (c == '[') {
      ++class_depth;
    } else if (c == ']' && class_depth > 0) {
      --class_depth;
    } else if (c == '\\' && i + 1 < re.size()) {
      char e = re[++i];
      bool ok;
      // Letter escapes are limited to the listed classes, control and Unicode escapes; any other
      // letter fails. Example: '\d' passes and '\m' fails.
      if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z')) {
        ok = std::string_view("dDsSwWbBfnrtvcxupPkq").find(e) != std::string_view::npos;
      } else if (is_ascii_digit(e)) {
        ok = true;
      } else {
        // Outside a class only syntax characters and '/' may be escaped; inside a class a wider
        // set of punctuation is allowed.
        std::string_view allowed =
            class_depth > 0 ? "^$\\.*+?()[]{}|/-&!#%,:;<=>@`~" : "^$\\.*+?()[]{}|/";
        ok = allowed.find(e) != std::string_view::npos;
      }
      if (!ok) fail("invalid escape in regular expression");
    }
  }
}

// For [fixed] wildcard [fixed] with a plain full wildcard, the head and tail texts around it.
std::optional<std::pair<std::string, std::string>> single_wildcard(const std::vector<Part>& parts) {
  std::size_t i = 0;
  std::string head, tail;
  auto plain_fixed = [&](std::size_t k) {
    return k < parts.size() && parts[k].type == PartType::FixedText &&
           parts[k].modifier == Modifier::None;
  };
  if (plain_fixed(i)) head = parts[i++].value;
  if (i >= parts.size() || parts[i].type != PartType::FullWildcard ||
      parts[i].modifier != Modifier::None) {
    return std::nullopt;
  }
  // With no modifier, the wildcard's own prefix and suffix are plain required text, so they fold
  // into the head and tail.
  head += parts[i].prefix;
  tail = parts[i].suffix;
  ++i;
  if (plain_fixed(i)) tail += parts[i++].value;
  if (i != parts.size()) return std::nullopt;
  return std::make_pair(std::move(head), std::move(tail));
}

// Parses the pattern, records the names and the normalised string, then picks the matcher. Regex
// is used for any custom regexp, Exact for no parts or a single plain text part, and Affix for one
// unmodified full wildcard between texts. Anything else becomes a VM program, which also gets the
// bit-mask matcher when it has at most 64 instructions.
Component compile_component(std::string_view input, const EncodingCallback& encode,
                            const Options& options) {
  std::vector<Part> parts = PatternParser(input, options, encode).run();
  Component c;
  c.ignore_case = options.ignore_case;
  for (const auto& p : parts) {
    if (p.type != PartType::FixedText) c.names.push_back(p.name);
    if (p.type == PartType::Regexp) c.has_regexp = true;
  }
  c.pattern_string = generate_pattern_string(parts, options);
  if (c.has_regexp) {
    c.kind = Component::Kind::Regex;
    for (const auto& p : parts) {
      // The escapes are checked before the expression is built, so a bad escape fails as a pattern
      // error.
      if (p.type == PartType::Regexp) check_regexp_escapes(p.value);
    }
    auto regex =
        detail::RegexMatcher::create(generate_regexp_string(parts, options), options.ignore_case);
    // The engine's own error text is kept in the message.
    if (!regex) fail("invalid regular expression: " + regex.error());
    c.regex = std::move(regex).value();
  } else if (parts.empty() || (parts.size() == 1 && parts[0].type == PartType::FixedText &&
                               parts[0].modifier == Modifier::None)) {
    c.kind = Component::Kind::Exact;
    // An empty part list, as from the pattern '', leaves exact empty, so only an empty value
    // matches.
    if (!parts.empty()) c.exact = parts[0].value;
  } else if (auto affix = single_wildcard(parts)) {
    c.kind = Component::Kind::Affix;
    c.exact = std::move(affix->first);
    c.tail = std::move(affix->second);
  } else {
    c.kind = Component::Kind::Program;
    c.program = ProgramBuilder(options).build(parts);
    if (c.program.size() <= ThreadSetMatcher::kMaxProgram) {
      c.thread_set = std::make_shared<const ThreadSetMatcher>(c.program);
    }
  }
  return c;
}

// ---- canonicalisation -------------------------------------------------------------------------

const Url& dummy_url() {
  // Parsed once on first use. Each canonicaliser copies it and overwrites one component through a
  // state override.
  static const Url url = parse_url("https://dummy.invalid/").value();
  return url;
}

std::string canonicalize_protocol(std::string_view value) {
  if (value.empty()) return {};
  // The value is parsed as the scheme of a full URL, and a parse failure means it is not a valid
  // scheme. Example: 'HTTPS' gives 'https'.
  auto r = parse_url(std::string(value) + "://dummy.invalid/");
  if (!r) fail("invalid protocol");
  return r->scheme;
}

std::string canonicalize_userinfo(std::string_view value) {
  return percent_encode(value, PercentSet::Userinfo);
}

std::string canonicalize_hostname(std::string_view value) {
  if (value.empty()) return {};
  Url url = dummy_url();
  // The Hostname override runs on a copy of the dummy 'https' record, so the value is parsed as
  // the host of a special URL.
  if (!parse_url_component(value, url, UrlStateOverride::Hostname)) fail("invalid hostname");
  return url.hostname();
}

// Bracketed IPv6 patterns are checked only for hex digits, ':' and brackets, and are lower-cased
// rather than parsed as addresses. Example: '[::AB]' becomes '[::ab]'.
std::string canonicalize_ipv6_hostname(std::string_view value) {
  std::string out;
  for (char c : value) {
    bool hex = is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '[' && c != ']' && c != ':') fail("invalid IPv6 hostname");
    out += ascii_lower(c);
  }
  return out;
}

std::string canonicalize_port(std::string_view value, std::optional<std::string_view> protocol) {
  if (value.empty()) return {};
  // A record of no scheme unless one is given: a default port is only dropped for its own scheme.
  Url url = dummy_url();
  url.scheme = protocol ? std::string(*protocol) : std::string();
  if (!parse_url_component(value, url, UrlStateOverride::Port)) fail("invalid port");
  return url.port_string();
}

std::string canonicalize_pathname(std::string_view value) {
  if (value.empty()) return {};
  const bool leading_slash = value[0] == '/';
  // A value without a leading '/' gets '/-' in front so it is parsed as the tail of an absolute
  // path, and those two bytes are cut again below. Example: 'foo' becomes '/-foo', parses to
  // '/-foo' and returns 'foo'.
  std::string modified = leading_slash ? std::string() : std::string("/-");
  modified += value;
  Url url = dummy_url();
  url.path.clear();
  (void)parse_url_component(modified, url, UrlStateOverride::PathStart);
  std::string result = url.path;
  // Removes the '/-' added above.
  if (!leading_slash) result = result.size() >= 2 ? result.substr(2) : std::string();
  return result;
}

std::string canonicalize_opaque_pathname(std::string_view value) {
  if (value.empty()) return {};
  Url url = dummy_url();
  url.path.clear();
  // Marks the record as having an opaque path before the OpaquePath override runs.
  url.opaque_path = true;
  if (!parse_url_component(value, url, UrlStateOverride::OpaquePath)) fail("invalid pathname");
  return url.path;
}

std::string canonicalize_search(std::string_view value) {
  if (value.empty()) return {};
  Url url = dummy_url();
  // Starts from an empty query, so the result holds only the canonical form of value.
  url.query = std::string();
  (void)parse_url_component(value, url, UrlStateOverride::Query);
  return url.query.value_or(std::string());
}

std::string canonicalize_hash(std::string_view value) {
  if (value.empty()) return {};
  Url url = dummy_url();
  // Starts from an empty fragment, so the result holds only the canonical form of value.
  url.fragment = std::string();
  (void)parse_url_component(value, url, UrlStateOverride::Fragment);
  return url.fragment.value_or(std::string());
}

// ---- init processing --------------------------------------------------------------------------

enum class InitType { Pattern, Url };

// For patterns, base URL components become literal text, so characters such as '*' or ':' in them
// are escaped; URL inputs take them unchanged.
std::string process_base_url_string(std::string_view input, InitType type) {
  if (type != InitType::Pattern) return std::string(input);
  return escape_pattern_string(input);
}

// For patterns, a path that starts with '\/' or '{/' also starts at the root. Example: '{/}foo'
// counts as absolute for a pattern but not for a URL.
bool is_absolute_pathname(std::string_view input, InitType type) {
  if (input.empty()) return false;
  if (input[0] == '/') return true;
  if (type == InitType::Url) return false;
  if (input.size() < 2) return false;
  return (input[0] == '\\' || input[0] == '{') && input[1] == '/';
}

// Pattern inputs keep their text as pattern syntax, while URL inputs are canonicalised component
// by component. When defaults is given it fills all eight components first, so all of them are
// present on return.
UrlPatternInit process_init(const UrlPatternInit& init, InitType type,
                            const std::optional<std::string>& defaults) {
  UrlPatternInit result;
  if (defaults) {
    result.protocol = result.username = result.password = result.hostname = result.port =
        result.pathname = result.search = result.hash = *defaults;
  }
  std::optional<Url> base;
  if (init.base_url) {
    auto parsed = parse_url(*init.base_url);
    if (!parsed) fail("invalid base URL");
    base = std::move(parsed.value());
    // A base component is used only when no component before it in URL order is given. Example:
    // with pathname set, search and hash are not taken from the base, and with protocol set
    // nothing is taken.
    const bool p = init.protocol.has_value(), h = init.hostname.has_value(),
               o = init.port.has_value(), u = init.username.has_value(),
               w = init.password.has_value(), a = init.pathname.has_value(),
               s = init.search.has_value(), f = init.hash.has_value();
    if (!p) result.protocol = process_base_url_string(base->scheme, type);
    // Patterns never inherit username or password from the base.
    if (type != InitType::Pattern && !p && !h && !o && !u) {
      result.username = process_base_url_string(base->username, type);
    }
    if (type != InitType::Pattern && !p && !h && !o && !u && !w) {
      result.password = process_base_url_string(base->password, type);
    }
    if (!p && !h) result.hostname = process_base_url_string(base->hostname(), type);
    if (!p && !h && !o) result.port = base->port_string();
    if (!p && !h && !o && !a) result.pathname = process_base_url_string(base->path, type);
    if (!p && !h && !o && !a && !s) {
      result.search = process_base_url_string(base->query.value_or(""), type);
    }
    if (!p && !h && !o && !a && !s && !f) {
      result.hash = process_base_url_string(base->fragment.value_or(""), type);
    }
  }
  const bool pattern = type == InitType::Pattern;
  if (init.protocol) {
    std::string v = *init.protocol;
    // A trailing ':' is dropped, so 'https:' and 'https' mean the same.
    if (!v.empty() && v.back() == ':') v.pop_back();
    result.protocol = pattern ? v : canonicalize_protocol(v);
  }
  if (init.username) {
    result.username = pattern ? *init.username : canonicalize_userinfo(*init.username);
  }
  if (init.password) {
    result.password = pattern ? *init.password : canonicalize_userinfo(*init.password);
  }
  if (init.hostname) {
    result.hostname = pattern ? *init.hostname : canonicalize_hostname(*init.hostname);
  }
  // The port is canonicalised against the protocol known so far, whether it came from init or from
  // the base.
  const std::string protocol = result.protocol.value_or("");
  if (init.port) result.port = pattern ? *init.port : canonicalize_port(*init.port, protocol);
  if (init.pathname) {
    std::string pathname = *init.pathname;
    // A relative pathname is resolved against the base path up to and including its last '/'.
    // Example: base path '/a/b' and pathname 'c' give '/a/c'.
    if (base && !base->opaque_path && !is_absolute_pathname(pathname, type)) {
      std::string base_path = process_base_url_string(base->path, type);
      std::size_t slash = base_path.rfind('/');
      if (slash != std::string::npos) pathname = base_path.substr(0, slash + 1) + pathname;
    }
    if (!pattern) {
      // Special schemes and an empty protocol use the hierarchical path rules; other schemes use
      // the opaque path rules.
      pathname = (is_special_scheme(protocol) || protocol.empty())
                     ? canonicalize_pathname(pathname)
                     : canonicalize_opaque_pathname(pathname);
    }
    result.pathname = std::move(pathname);
  }
  if (init.search) {
    std::string v = *init.search;
    // A leading '?' is dropped, as '#' is for the hash below.
    if (!v.empty() && v[0] == '?') v.erase(0, 1);
    result.search = pattern ? v : canonicalize_search(v);
  }
  if (init.hash) {
    std::string v = *init.hash;
    if (!v.empty() && v[0] == '#') v.erase(0, 1);
    result.hash = pattern ? v : canonicalize_hash(v);
  }
  return result;
}

// ---- constructor string parser ----------------------------------------------------------------

bool protocol_matches_special_scheme(const Component& protocol) {
  // '*' compiles to an Affix that accepts every scheme, so a wildcard protocol counts as special.
  for (std::string_view scheme : {"ftp", "file", "http", "https", "ws", "wss"}) {
    if (protocol.match(scheme, nullptr)) return true;
  }
  return false;
}

class ConstructorStringParser {
 public:
  explicit ConstructorStringParser(std::string_view input)
      : input_(input), tokens_(Tokenizer(input, Policy::Lenient).run()) {}

  UrlPatternInit run() {
    while (token_index_ < tokens_.size()) {
      // Reset to 1 on each step; change_state and rewind set it to 0 because they move
      // token_index_ themselves.
      token_increment_ = 1;
      if (tokens_[token_index_].type == TokenType::End) {
        // No protocol ':' was found, so the string is relative and is read again from the start as
        // a pathname, or as a search or hash when it begins with '?' or '#'.
        if (state_ == State::Init) {
          rewind();
          if (is_hash_prefix()) {
            change_state(State::Hash, 1);
          } else if (is_search_prefix()) {
            change_state(State::Search, 1);
          } else {
            change_state(State::Pathname, 0);
          }
          token_index_ += token_increment_;
          continue;
        }
        // No '@' came before the end, so the text read as authority is read again as hostname.
        if (state_ == State::Authority) {
          rewind_and_set_state(State::Hostname);
          token_index_ += token_increment_;
          continue;
        }
        // Stores the last component and stops without consuming End.
        change_state(State::Done, 0);
        break;
      }
      // Each Open raises the depth, even inside a group; only Close lowers it.
      if (tokens_[token_index_].type == TokenType::Open) {
        ++group_depth_;
        token_index_ += token_increment_;
        continue;
      }
      if (group_depth_ > 0) {
        if (tokens_[token_index_].type == TokenType::Close) {
          --group_depth_;
        } else {
          token_index_ += token_increment_;
          continue;
        }
      }
      switch (state_) {
        case State::Init:
          // A ':' outside groups means the text so far is a protocol, so parsing rewinds and reads
          // it again in Protocol state.
          if (is_protocol_suffix()) rewind_and_set_state(State::Protocol);
          break;
        case State::Protocol:
          if (is_protocol_suffix()) {
            // Finds whether the protocol pattern can match a special scheme; this makes '//'
            // optional and sets the pathname default.
            compute_protocol_matches_special_scheme();
            State next = State::Pathname;
            std::size_t skip = 1;
            // '://' skips the colon and both slashes to start the authority; a special protocol
            // without the slashes still goes to authority.
            if (next_is_authority_slashes()) {
              next = State::Authority;
              skip = 3;
            } else if (protocol_special_) {
              next = State::Authority;
            }
            change_state(next, skip);
          }
          break;
        case State::Authority:
          // An '@' shows that userinfo is present, so the authority is read again from its start
          // as username.
          if (is_identity_terminator()) {
            rewind_and_set_state(State::Username);
          } else if (is_pathname_start() || is_search_prefix() || is_hash_prefix()) {
            rewind_and_set_state(State::Hostname);
          }
          break;
        case State::Username:
          // In username, ':' starts the password and '@' ends the userinfo.
          if (is_password_prefix()) {
            change_state(State::Password, 1);
          } else if (is_identity_terminator()) {
            change_state(State::Hostname, 1);
          }
          break;
        case State::Password:
          if (is_identity_terminator()) change_state(State::Hostname, 1);
          break;
        case State::Hostname:
          // Brackets are counted so that a ':' inside an IPv6 literal is not taken as the port
          // separator.
          if (is_char(token_index_, "[")) {
            ++ipv6_depth_;
          } else if (is_char(token_index_, "]")) {
            --ipv6_depth_;
          } else if (is_char(token_index_, ":") && ipv6_depth_ == 0) {
            change_state(State::Port, 1);
          } else if (is_pathname_start()) {
            change_state(State::Pathname, 0);
          } else if (is_search_prefix()) {
            change_state(State::Search, 1);
          } else if (is_hash_prefix()) {
            change_state(State::Hash, 1);
          }
          break;
        case State::Port:
          if (is_pathname_start()) {
            change_state(State::Pathname, 0);
          } else if (is_search_prefix()) {
            change_state(State::Search, 1);
          } else if (is_hash_prefix()) {
            change_state(State::Hash, 1);
          }
          break;
        case State::Pathname:
          if (is_search_prefix()) {
            change_state(State::Search, 1);
          } else if (is_hash_prefix()) {
            change_state(State::Hash, 1);
          }
          break;
        case State::Search:
          if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Hash:
        case State::Done:
          break;
      }
      token_index_ += token_increment_;
    }
    // A hostname given without a port means the default port, which is matched as an empty string
    // instead of any port.
    if (result_.hostname && !result_.port) result_.port = std::string();
    return std::move(result_);
  }

 private:
  enum class State {
    Init,
    Protocol,
    Authority,
    Username,
    Password,
    Hostname,
    Port,
    Pathname,
    Search,
    Hash,
    Done,
  };

  // The init field where a state's text goes; Init, Authority and Done store nothing.
  std::optional<std::string>* field(State s) {
    switch (s) {
      case State::Protocol:
        return &result_.protocol;
      case State::Username:
        return &result_.username;
      case State::Password:
        return &result_.password;
      case State::Hostname:
        return &result_.hostname;
      case State::Port:
        return &result_.port;
      case State::Pathname:
        return &result_.pathname;
      case State::Search:
        return &result_.search;
      case State::Hash:
        return &result_.hash;
      default:
        return nullptr;
    }
  }

  static bool in(State s, std::initializer_list<State> set) {
    for (State x : set) {
      if (s == x) return true;
    }
    return false;
  }

  // Stores the text of the component being left and fills implied empty components when some are
  // skipped. It then moves skip tokens ahead in new_state and starts the next component there.
  void change_state(State new_state, std::size_t skip) {
    if (auto* f = field(state_)) *f = make_component_string();
    if (state_ != State::Init && new_state != State::Done) {
      // Jumping from the protocol or userinfo past the host sets the hostname to empty; create
      // would otherwise make it '*'.
      if (in(state_, {State::Protocol, State::Authority, State::Username, State::Password}) &&
          in(new_state, {State::Port, State::Pathname, State::Search, State::Hash}) &&
          !result_.hostname) {
        result_.hostname = std::string();
      }
      if (in(state_, {State::Protocol, State::Authority, State::Username, State::Password,
                      State::Hostname, State::Port}) &&
          in(new_state, {State::Search, State::Hash}) && !result_.pathname) {
        result_.pathname = protocol_special_ ? "/" : "";
      }
      if (in(state_, {State::Protocol, State::Authority, State::Username, State::Password,
                      State::Hostname, State::Port, State::Pathname}) &&
          new_state == State::Hash && !result_.search) {
        // Going to hash before any search gives an empty search.
        result_.search = std::string();
      }
    }
    state_ = new_state;
    token_index_ += skip;
    component_start_ = token_index_;
    token_increment_ = 0;
  }

  // Returns to the first token of the current component without storing anything.
  void rewind() {
    token_index_ = component_start_;
    token_increment_ = 0;
  }
  void rewind_and_set_state(State s) {
    rewind();
    state_ = s;
  }

  // Indices past the end read the End token, so lookahead such as next_is_authority_slashes never
  // runs out of range.
  const Token& safe_token(std::size_t index) const {
    if (index < tokens_.size()) return tokens_[index];
    return tokens_.back();
  }

  bool is_char(std::size_t index, std::string_view value) const {
    const Token& t = safe_token(index);
    if (t.value != value) return false;
    return t.type == TokenType::Char || t.type == TokenType::EscapedChar ||
           t.type == TokenType::InvalidChar;
  }
  bool is_protocol_suffix() const { return is_char(token_index_, ":"); }
  bool next_is_authority_slashes() const {
    return is_char(token_index_ + 1, "/") && is_char(token_index_ + 2, "/");
  }
  bool is_identity_terminator() const { return is_char(token_index_, "@"); }
  bool is_password_prefix() const { return is_char(token_index_, ":"); }
  bool is_pathname_start() const { return is_char(token_index_, "/"); }
  bool is_hash_prefix() const { return is_char(token_index_, "#"); }
  // '?' is tokenised as OtherModifier. It starts the search unless it follows a group, where it is
  // that group's modifier. Example: in '/a?x' it follows Char 'a' and starts the search, while in
  // '/:id?' it makes the group optional.
  bool is_search_prefix() const {
    if (is_char(token_index_, "?")) return true;
    if (tokens_[token_index_].value != "?") return false;
    if (token_index_ == 0) return true;
    const Token& previous = safe_token(token_index_ - 1);
    return !(previous.type == TokenType::Name || previous.type == TokenType::Regexp ||
             previous.type == TokenType::Close || previous.type == TokenType::Asterisk);
  }

  // Works on the tokens' byte offsets, so escapes and groups keep the text exactly as written.
  std::string make_component_string() const {
    const Token& token = tokens_[token_index_];
    const Token& start = safe_token(component_start_);
    return std::string(input_.substr(start.index, token.index - start.index));
  }

  void compute_protocol_matches_special_scheme() {
    // The protocol text is compiled as a pattern and tested against the special schemes, so
    // 'http{s}?' counts as special.
    Component protocol =
        compile_component(make_component_string(), canonicalize_protocol, kDefaultOptions);
    if (protocol_matches_special_scheme(protocol)) protocol_special_ = true;
  }

  std::string_view input_;
  std::vector<Token> tokens_;
  UrlPatternInit result_;
  std::size_t component_start_ = 0;
  std::size_t token_index_ = 0;
  std::size_t token_increment_ = 1;
  int group_depth_ = 0;
  int ipv6_depth_ = 0;
  bool protocol_special_ = false;
  State state_ = State::Init;
};

// A hostname that starts with '[', '{[' or '\[' is a bracketed IPv6 pattern and gets the IPv6
// canonicaliser.
bool hostname_pattern_is_ipv6(std::string_view input) {
  if (input.size() < 2) return false;
  if (input[0] == '[') return true;
  return (input[0] == '{' || input[0] == '\\') && input[1] == '[';
}

// The eight component values of a URL as the matcher sees them.
struct ComponentValues {
  std::string protocol, username, password, hostname, port, pathname, search, hash;
};

// Copies each component in the form the matcher sees; an absent query or fragment becomes empty.
ComponentValues values_of(const Url& url) {
  return ComponentValues{
      url.scheme,        url.username, url.password,           url.hostname(),
      url.port_string(), url.path,     url.query.value_or(""), url.fragment.value_or("")};
}

// One compiled component per URL component, matched in URL order.
struct CompiledPattern {
  Component protocol, username, password, hostname, port, pathname, search, hash;

  // Stops at the first component that fails; out may then hold results only for the earlier
  // components.
  bool match(const ComponentValues& v, UrlPatternResult* out) const {
    struct Item {
      const Component& c;
      const std::string& value;
      UrlPatternComponentResult* result;
    };
    const Item items[] = {
        {protocol, v.protocol, out ? &out->protocol : nullptr},
        {username, v.username, out ? &out->username : nullptr},
        {password, v.password, out ? &out->password : nullptr},
        {hostname, v.hostname, out ? &out->hostname : nullptr},
        {port, v.port, out ? &out->port : nullptr},
        {pathname, v.pathname, out ? &out->pathname : nullptr},
        {search, v.search, out ? &out->search : nullptr},
        {hash, v.hash, out ? &out->hash : nullptr},
    };
    for (const auto& item : items) {
      if (!item.c.match(item.value, item.result ? &item.result->groups : nullptr)) return false;
      if (item.result) item.result->input = item.value;
    }
    return true;
  }

  std::optional<UrlPatternResult> exec(const ComponentValues& v) const {
    UrlPatternResult result;
    if (!match(v, &result)) return std::nullopt;
    return result;
  }
};

// Unset components become '*' so they match anything. A port equal to the protocol's default is
// cleared so it matches URLs whose port is absent. Example: protocol 'https' with port '443'
// compiles port ''.
CompiledPattern create(const UrlPatternInit& init, const UrlPatternOptions& options) {
  UrlPatternInit processed = process_init(init, InitType::Pattern, std::nullopt);
  for (auto* f :
       {&processed.protocol, &processed.username, &processed.password, &processed.hostname,
        &processed.port, &processed.pathname, &processed.search, &processed.hash}) {
    if (!*f) *f = "*";
  }
  if (is_special_scheme(*processed.protocol)) {
    auto port = default_port(*processed.protocol);
    if (port && *processed.port == std::to_string(*port)) processed.port = "";
  }
  CompiledPattern compiled;
  CompiledPattern* impl = &compiled;
  // Each component is compiled with its canonicaliser as the encoding callback for fixed text,
  // prefixes and suffixes.
  impl->protocol = compile_component(*processed.protocol, canonicalize_protocol, kDefaultOptions);
  impl->username = compile_component(*processed.username, canonicalize_userinfo, kDefaultOptions);
  impl->password = compile_component(*processed.password, canonicalize_userinfo, kDefaultOptions);
  if (hostname_pattern_is_ipv6(*processed.hostname)) {
    impl->hostname =
        compile_component(*processed.hostname, canonicalize_ipv6_hostname, kHostnameOptions);
  } else {
    impl->hostname =
        compile_component(*processed.hostname, canonicalize_hostname, kHostnameOptions);
  }
  impl->port = compile_component(
      *processed.port, [](std::string_view v) { return canonicalize_port(v, std::nullopt); },
      kDefaultOptions);
  Options compile_options = kDefaultOptions;
  // ignore_case applies only to pathname, search and hash; the other components compare exactly.
  compile_options.ignore_case = options.ignore_case;
  // When the protocol pattern can match a special scheme, pathnames use '/' segments and the '/'
  // prefix; otherwise the pathname is one opaque string with no delimiter.
  if (protocol_matches_special_scheme(impl->protocol)) {
    Options path_options = kPathnameOptions;
    path_options.ignore_case = options.ignore_case;
    impl->pathname = compile_component(*processed.pathname, canonicalize_pathname, path_options);
  } else {
    impl->pathname =
        compile_component(*processed.pathname, canonicalize_opaque_pathname, compile_options);
  }
  impl->search = compile_component(*processed.search, canonicalize_search, compile_options);
  impl->hash = compile_component(*processed.hash, canonicalize_hash, compile_options);
  return compiled;
}

constexpr const char* kOutOfMemory = "out of memory while matching the URL pattern";

// Runs f and turns a PatternError or an allocation failure into an error value of f's result type;
// any other exception passes through.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const PatternError& e) {
    return make_error(e.message);
  } catch (const std::bad_alloc&) {
    return make_error("out of memory while compiling the URL pattern");
  }
}

}  // namespace

// Gives the public class a complete type to point to while CompiledPattern stays in the anonymous
// namespace.
struct UrlPattern::Impl : CompiledPattern {
  explicit Impl(CompiledPattern c) : CompiledPattern(std::move(c)) {}
};

// Splits a constructor string into init components without compiling them.
Result<UrlPatternInit> parse_url_pattern_constructor_string(std::string_view input) {
  return guarded([&]() -> Result<UrlPatternInit> { return ConstructorStringParser(input).run(); });
}

Result<UrlPattern> UrlPattern::compile(std::string_view pattern,
                                       std::optional<std::string_view> base_url,
                                       const UrlPatternOptions& options) {
  return guarded([&]() -> Result<UrlPattern> {
    UrlPatternInit init = ConstructorStringParser(pattern).run();
    // A pattern without a protocol is relative and needs a base URL to supply the rest.
    if (!base_url && !init.protocol) fail("relative pattern without a base URL");
    if (base_url) init.base_url = std::string(*base_url);
    return UrlPattern(std::make_unique<Impl>(create(init, options)));
  });
}

// An empty base string means no base.
Result<UrlPattern> UrlPattern::compile(std::string_view pattern, std::string_view base_url) {
  return compile(pattern, base_url.empty() ? std::nullopt : std::optional(base_url),
                 UrlPatternOptions{});
}

Result<UrlPattern> UrlPattern::compile(const UrlPatternInit& init,
                                       const UrlPatternOptions& options) {
  return guarded([&]() -> Result<UrlPattern> {
    return UrlPattern(std::make_unique<Impl>(create(init, options)));
  });
}

Result<UrlPattern> UrlPattern::compile_for_grant(std::string_view pattern) {
  return guarded([&]() -> Result<UrlPattern> {
    UrlPatternInit init = ConstructorStringParser(pattern).run();
    if (!init.protocol) fail("relative pattern without a base URL");
    if (!init.search || init.search->empty()) init.search = "*";
    if (!init.hash || init.hash->empty()) init.hash = "*";
    if (!init.pathname || init.pathname->empty() || *init.pathname == "/") init.pathname = "*";
    return UrlPattern(std::make_unique<Impl>(create(init, UrlPatternOptions{})));
  });
}

// Matches the raw record fields directly: host is the serialised host, port is written into a
// stack buffer, and absent parts become empty views.
Result<bool> UrlPattern::try_test(const Url& url) const {
  try {
    // The common components are tested on views of the record, without copies.
    const Impl& p = *impl_;
    char port_buffer[8];
    std::string_view port;
    if (url.port) {
      // A 16-bit port has at most five digits, so the 8-byte buffer always fits it.
      auto end = std::to_chars(port_buffer, port_buffer + sizeof port_buffer, *url.port).ptr;
      port = std::string_view(port_buffer, static_cast<std::size_t>(end - port_buffer));
    }
    // Short-circuits in URL order. No groups are asked for, so Program components use the bit-mask
    // matcher when they have one.
    return p.protocol.match(url.scheme, nullptr) && p.username.match(url.username, nullptr) &&
           p.password.match(url.password, nullptr) &&
           p.hostname.match(url.host ? std::string_view(*url.host) : std::string_view(), nullptr) &&
           p.port.match(port, nullptr) && p.pathname.match(url.path, nullptr) &&
           p.search.match(url.query ? std::string_view(*url.query) : std::string_view(), nullptr) &&
           p.hash.match(url.fragment ? std::string_view(*url.fragment) : std::string_view(),
                        nullptr);
  } catch (const std::bad_alloc&) {
    return make_error(kOutOfMemory);
  }
}

// A failed match and an allocation failure both give false.
bool UrlPattern::test(const Url& url) const {
  auto matched = try_test(url);
  return matched && *matched;
}

bool UrlPattern::test(std::string_view url) const {
  try {
    auto parsed = parse_url(url);
    // A string that does not parse as a URL never matches.
    return parsed && test(parsed.value());
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// values_of copies the fields, so the result's inputs and groups are built from owned strings.
std::optional<UrlPatternResult> UrlPattern::exec(const Url& url) const {
  try {
    return impl_->exec(values_of(url));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<UrlPatternResult> UrlPattern::exec(std::string_view url,
                                                 std::optional<std::string_view> base_url) const {
  try {
    std::optional<Url> base;
    if (base_url) {
      auto b = parse_url(*base_url);
      // An unparsable base gives nullopt, the same as an unparsable URL below.
      if (!b) return std::nullopt;
      base = std::move(b.value());
    }
    auto parsed = parse_url(url, base ? &*base : nullptr);
    if (!parsed) return std::nullopt;
    return exec(parsed.value());
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<UrlPatternResult> UrlPattern::exec(const UrlPatternInit& input) const {
  try {
    // Processed as a URL input with empty defaults, so all eight components are present and can be
    // dereferenced below; canonicalisation errors give nullopt.
    UrlPatternInit applied = process_init(input, InitType::Url, std::string());
    ComponentValues v{*applied.protocol, *applied.username, *applied.password, *applied.hostname,
                      *applied.port,     *applied.pathname, *applied.search,   *applied.hash};
    return impl_->exec(v);
  } catch (const PatternError&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// Each accessor returns its component's normalised pattern string, owned by the pattern.
const std::string& UrlPattern::protocol() const { return impl_->protocol.pattern_string; }
const std::string& UrlPattern::username() const { return impl_->username.pattern_string; }
const std::string& UrlPattern::password() const { return impl_->password.pattern_string; }
const std::string& UrlPattern::hostname() const { return impl_->hostname.pattern_string; }
const std::string& UrlPattern::port() const { return impl_->port.pattern_string; }
const std::string& UrlPattern::pathname() const { return impl_->pathname.pattern_string; }
const std::string& UrlPattern::search() const { return impl_->search.pattern_string; }
const std::string& UrlPattern::hash() const { return impl_->hash.pattern_string; }

// True when any component holds a custom regexp group.
bool UrlPattern::has_regexp_groups() const {
  const Impl& p = *impl_;
  return p.protocol.has_regexp || p.username.has_regexp || p.password.has_regexp ||
         p.hostname.has_regexp || p.port.has_regexp || p.pathname.has_regexp ||
         p.search.has_regexp || p.hash.has_regexp;
}

// The special members are defined here, where Impl is complete, because unique_ptr needs the full
// type to destroy it.
UrlPattern::UrlPattern(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UrlPattern::UrlPattern(UrlPattern&&) noexcept = default;
UrlPattern& UrlPattern::operator=(UrlPattern&&) noexcept = default;
UrlPattern::~UrlPattern() = default;

}  // namespace tavro::support
