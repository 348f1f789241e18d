/*
 * Translates an ECMAScript regular expression into RE2 syntax and wraps the compiled RE2 as a
 * RegexMatcher. Translator walks the input once, one character at a time, handing each step to
 * outside_char() or class_char() depending on in_class_, and appends RE2 text to out_. The first
 * refusal stops the walk, and run() returns it as the error. RegexMatcher::create() translates,
 * then compiles with RE2, returning RE2's own error when compilation fails. Re2Matcher::match()
 * always anchors at both ends and reports groups 1 to group_count.
 */
#include "support/url_pattern_regex.hpp"

#include <re2/re2.h>

#include <charconv>
#include <cstdint>

namespace tavro::support::detail {
namespace {

// ECMAScript's "\s": White_Space plus the byte order mark, as ranges; and its complement.
constexpr std::string_view kSpaceRanges =
    "\\x{9}-\\x{d}\\x{20}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}"
    "\\x{205f}\\x{3000}\\x{feff}";
// Every code point outside kSpaceRanges, spelled as plain ranges so that "\S" can be pasted inside
// a character class, where a negated class cannot be nested.
constexpr std::string_view kNonSpaceRanges =
    "\\x{0}-\\x{8}\\x{e}-\\x{1f}\\x{21}-\\x{9f}\\x{a1}-\\x{167f}\\x{1681}-\\x{1fff}"
    "\\x{200b}-\\x{2027}\\x{202a}-\\x{202e}\\x{2030}-\\x{205e}\\x{2060}-\\x{2fff}"
    "\\x{3001}-\\x{fefe}\\x{ff00}-\\x{10ffff}";
// ECMAScript's ".": anything but a line terminator.
constexpr std::string_view kDot = "[^\\n\\r\\x{2028}\\x{2029}]";

// General categories by their long names, as ECMAScript accepts them.
constexpr std::pair<std::string_view, std::string_view> kCategories[] = {
    {"Letter", "L"},
    {"Cased_Letter", "LC"},
    {"Uppercase_Letter", "Lu"},
    {"Lowercase_Letter", "Ll"},
    {"Titlecase_Letter", "Lt"},
    {"Modifier_Letter", "Lm"},
    {"Other_Letter", "Lo"},
    {"Mark", "M"},
    {"Nonspacing_Mark", "Mn"},
    {"Spacing_Mark", "Mc"},
    {"Enclosing_Mark", "Me"},
    {"Number", "N"},
    {"Decimal_Number", "Nd"},
    {"Letter_Number", "Nl"},
    {"Other_Number", "No"},
    {"Punctuation", "P"},
    {"Connector_Punctuation", "Pc"},
    {"Dash_Punctuation", "Pd"},
    {"Open_Punctuation", "Ps"},
    {"Close_Punctuation", "Pe"},
    {"Initial_Punctuation", "Pi"},
    {"Final_Punctuation", "Pf"},
    {"Other_Punctuation", "Po"},
    {"Symbol", "S"},
    {"Math_Symbol", "Sm"},
    {"Currency_Symbol", "Sc"},
    {"Modifier_Symbol", "Sk"},
    {"Other_Symbol", "So"},
    {"Separator", "Z"},
    {"Space_Separator", "Zs"},
    {"Line_Separator", "Zl"},
    {"Paragraph_Separator", "Zp"},
    {"Other", "C"},
    {"Control", "Cc"},
    {"Format", "Cf"},
    {"Surrogate", "Cs"},
    {"Private_Use", "Co"},
    {"Unassigned", "Cn"},
};

// Single use: construct, then call run() once. re_ is a view, so the expression must outlive the
// translator.
class Translator {
 public:
  explicit Translator(std::string_view re) : re_(re) {}

  Result<std::string> run() {
    while (i_ < re_.size() && error_.empty()) {
      if (in_class_) {
        class_char();
      } else {
        outside_char();
      }
    }
    // For example, "[a" ends with in_class_ still set and fails here.
    if (error_.empty() && in_class_) error_ = "unterminated character class";
    if (!error_.empty()) return make_error(error_);
    return std::move(out_);
  }

 private:
  static bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  bool next_is(std::string_view s) const { return re_.substr(i_, s.size()) == s; }
  // Keeps only the first reason; the loop in run() stops once error_ is set, but a step may refuse
  // more than once before returning.
  void refuse(std::string why) {
    if (error_.empty()) error_ = std::move(why);
  }
  // Emits every literal as "\x{hex}", so a character is never read as RE2 syntax; 0x41 becomes
  // "\x{41}" (to_chars writes lowercase hex). The surrogate range 0xD800 to 0xDFFF is refused.
  void code_point(std::uint32_t cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) return refuse("a lone surrogate cannot be matched");
    char buf[16];
    auto end = std::to_chars(buf, buf + sizeof buf, cp, 16).ptr;
    out_ += "\\x{";
    out_.append(buf, end);
    out_ += '}';
  }
  // Reads exactly n hex digits at i_; -1 when they are not there.
  long hex_digits(std::size_t n) {
    // i_ never exceeds re_.size(), so the subtraction cannot wrap. i_ advances only on success;
    // "4A" yields 0x4A (74), with (c | 0x20) lowering the letter.
    if (re_.size() - i_ < n) return -1;
    long v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = re_[i_ + k];
      if (!is_hex(c)) return -1;
      v = v * 16 + (is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    i_ += n;
    return v;
  }
  void unicode_escape() {
    if (i_ < re_.size() && re_[i_] == '{') {
      auto close = re_.find('}', i_);
      if (close == std::string_view::npos || close == i_ + 1) return refuse("invalid \\u{} escape");
      std::uint32_t v = 0;
      for (std::size_t k = i_ + 1; k < close; ++k) {
        char c = re_[k];
        if (!is_hex(c)) return refuse("invalid \\u{} escape");
        v = v * 16 + static_cast<std::uint32_t>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        // Checked after each digit, so v stays far below the uint32 limit.
        if (v > 0x10FFFF) return refuse("invalid \\u{} escape");
      }
      i_ = close + 1;
      return code_point(v);
    }
    long v = hex_digits(4);
    if (v < 0) return refuse("invalid \\u escape");
    if (v >= 0xD800 && v <= 0xDBFF && next_is("\\u")) {
      std::size_t back = i_;
      i_ += 2;
      long low = hex_digits(4);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        return code_point(
            static_cast<std::uint32_t>(0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00)));
      }
      i_ = back;
    }
    code_point(static_cast<std::uint32_t>(v));
  }
  // "name=value" is accepted only for General_Category, gc, Script or sc, and the value is passed
  // on bare: "\p{Script=Greek}" becomes "\p{Greek}". A bare long category name is shortened:
  // "\p{Letter}" becomes "\p{L}". RE2 rejects names it does not know when the result is compiled.
  void property(bool negated) {
    if (i_ >= re_.size() || re_[i_] != '{') return refuse("invalid Unicode property escape");
    auto close = re_.find('}', i_);
    if (close == std::string_view::npos) return refuse("invalid Unicode property escape");
    std::string_view body = re_.substr(i_ + 1, close - i_ - 1);
    i_ = close + 1;
    std::string_view value = body;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      std::string_view name = body.substr(0, eq);
      value = body.substr(eq + 1);
      if (name != "General_Category" && name != "gc" && name != "Script" && name != "sc") {
        return refuse("Unicode property " + std::string(name) + " is not supported");
      }
    } else {
      for (auto [long_name, short_name] : kCategories) {
        if (value == long_name) value = short_name;
      }
    }
    if (value.empty()) return refuse("invalid Unicode property escape");
    // Only letters, digits and underscores may reach the RE2 text.
    for (char c : value) {
      if (!(is_hex(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) {
        return refuse("invalid Unicode property escape");
      }
    }
    out_ += negated ? "\\P{" : "\\p{";
    out_ += value;
    out_ += '}';
  }
  // The escape after a backslash (i_ is past the backslash), in or out of a class.
  void escape() {
    if (i_ >= re_.size()) return refuse("\\ at end of pattern");
    char e = re_[i_++];
    switch (e) {
      // These escapes are spelled the same in RE2 and are copied unchanged.
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        out_ += '\\';
        out_ += e;
        return;
      case 'b':
      case 'B':
        // Inside a class, "\b" means backspace (code point 8), and "\B" has no meaning.
        if (in_class_) {
          if (e == 'B') return refuse("invalid escape \\B in a character class");
          return code_point(8);
        }
        out_ += '\\';
        out_ += e;
        return;
      case 's':
      case 'S': {
        // Written as explicit ranges to get ECMAScript's set; brackets are added only outside a
        // class.
        std::string_view ranges = e == 's' ? kSpaceRanges : kNonSpaceRanges;
        if (in_class_) {
          out_ += ranges;
        } else {
          out_ += '[';
          out_ += ranges;
          out_ += ']';
        }
        return;
      }
      case 'v':
        return code_point(0x0B);
      case '0':
        // "\0" followed by a digit is treated as a backreference and refused.
        if (i_ < re_.size() && is_digit(re_[i_])) return refuse("backreferences are not supported");
        return code_point(0);
      case 'c': {
        char l = i_ < re_.size() ? re_[i_] : '\0';
        if (!((l >= 'a' && l <= 'z') || (l >= 'A' && l <= 'Z')))
          return refuse("invalid \\c escape");
        ++i_;
        // The letter's value mod 32: "\cJ" gives 74 % 32 = 10.
        return code_point(static_cast<std::uint32_t>(l % 32));
      }
      case 'x': {
        long v = hex_digits(2);
        if (v < 0) return refuse("invalid \\x escape");
        return code_point(static_cast<std::uint32_t>(v));
      }
      case 'u':
        return unicode_escape();
      case 'p':
      case 'P':
        return property(e == 'P');
      case 'k':
        return refuse("backreferences are not supported");
      default:
        break;
    }
    // Digits 1 to 9, letters not handled above and non-ASCII bytes are refused; other escaped
    // characters fall through.
    if (is_digit(e)) return refuse("backreferences are not supported");
    if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z') || static_cast<unsigned char>(e) >= 0x80) {
      return refuse(std::string("invalid escape \\") + e);
    }
    // An escaped syntax character stands for itself.
    out_ += '\\';
    out_ += e;
  }
  // A quantifier "{n}", "{n,}" or "{n,m}" starting at i_; its length, or 0.
  std::size_t quantifier_length() const {
    std::size_t k = i_ + 1;
    auto digits = [&] {
      std::size_t start = k;
      while (k < re_.size() && is_digit(re_[k])) ++k;
      return k > start;
    };
    if (!digits()) return 0;
    if (k < re_.size() && re_[k] == ',') {
      ++k;
      digits();
    }
    if (k >= re_.size() || re_[k] != '}') return 0;
    return k + 1 - i_;
  }
  void outside_char() {
    char c = re_[i_];
    switch (c) {
      case '\\':
        ++i_;
        return escape();
      case '.':
        ++i_;
        out_ += kDot;
        return;
      case '(':
        ++i_;
        // A plain "(" is a capturing group.
        if (!next_is("?")) {
          out_ += '(';
          return;
        }
        if (next_is("?:")) {
          i_ += 2;
          out_ += "(?:";
          return;
        }
        if (next_is("?=") || next_is("?!") || next_is("?<=") || next_is("?<!")) {
          return refuse("lookaround assertions are not supported");
        }
        // "(?<name>" becomes RE2's "(?P<name>", with the name copied unchanged.
        if (next_is("?<")) {
          i_ += 2;
          out_ += "(?P<";
          return;
        }
        return refuse("unsupported group (?" + std::string(re_.substr(i_ + 1, 1)) + "...)");
      case '[':
        ++i_;
        // "[]" matches nothing and "[^]" matches any code point, line terminators included, so
        // both become explicit classes.
        if (next_is("]")) {
          ++i_;
          out_ += "[^\\x{0}-\\x{10ffff}]";
          return;
        }
        if (next_is("^]")) {
          i_ += 2;
          out_ += "[\\x{0}-\\x{10ffff}]";
          return;
        }
        out_ += '[';
        if (next_is("^")) {
          ++i_;
          out_ += '^';
        }
        // The characters that follow are read by class_char() until an unescaped ']'.
        in_class_ = true;
        return;
      case '{': {
        // '{' is accepted only as a complete quantifier, which is copied verbatim.
        std::size_t n = quantifier_length();
        if (n == 0) return refuse("lone \"{\"");
        out_ += re_.substr(i_, n);
        i_ += n;
        return;
      }
      case '}':
        return refuse("lone \"}\"");
      case ']':
        return refuse("lone \"]\"");
      default:
        out_ += c;
        ++i_;
        return;
    }
  }
  // Characters in a class are copied as they are, except escapes; an unescaped ']' closes the
  // class and is copied too.
  void class_char() {
    char c = re_[i_];
    if (c == '\\') {
      ++i_;
      return escape();
    }
    if (c == '[') return refuse("nested character classes are not supported");
    // "--" and "&&" are refused as class set operations.
    if (next_is("--") || next_is("&&")) return refuse("class set operations are not supported");
    ++i_;
    if (c == ']') in_class_ = false;
    out_ += c;
  }

  std::string_view re_;
  std::size_t i_ = 0;
  bool in_class_ = false;
  std::string out_;
  std::string error_;
};

class Re2Matcher final : public RegexMatcher {
 public:
  // RE2 compiles here; callers must check ok() before matching, as create() does.
  Re2Matcher(const std::string& pattern, const RE2::Options& options) : re_(pattern, options) {}

  bool ok() const { return re_.ok(); }
  const std::string& error() const { return re_.error(); }

  // ANCHOR_BOTH makes this a whole-string match. Without captures, no submatches are extracted.
  // Slot 0 holds the whole match, and a null data pointer marks a group that took no part, giving
  // nullopt. Results are appended to *captures, not assigned.
  bool match(std::string_view input, std::size_t group_count,
             std::vector<std::optional<std::string>>* captures) const override {
    const re2::StringPiece text(input.data(), input.size());
    if (!captures) return re_.Match(text, 0, text.size(), RE2::ANCHOR_BOTH, nullptr, 0);
    std::vector<re2::StringPiece> groups(group_count + 1);
    if (!re_.Match(text, 0, text.size(), RE2::ANCHOR_BOTH, groups.data(),
                   static_cast<int>(groups.size()))) {
      return false;
    }
    for (std::size_t g = 1; g <= group_count; ++g) {
      if (groups[g].data() == nullptr) {
        captures->emplace_back(std::nullopt);
      } else {
        captures->emplace_back(std::string(groups[g].data(), groups[g].size()));
      }
    }
    return true;
  }

 private:
  RE2 re_;
};

}  // namespace

// Exposes the translation alone, without compiling.
Result<std::string> translate_ecmascript_regexp(std::string_view expression) {
  return Translator(expression).run();
}

Result<std::shared_ptr<const RegexMatcher>> RegexMatcher::create(std::string_view expression,
                                                                 bool ignore_case) {
  auto translated = translate_ecmascript_regexp(expression);
  if (!translated) return make_error(translated.error());
  RE2::Options options;
  // With logging off, RE2 reports failures only through error(), which create() returns.
  options.set_log_errors(false);
  options.set_case_sensitive(!ignore_case);
  auto matcher = std::make_shared<Re2Matcher>(*translated, options);
  // Translation can succeed while RE2 still fails, for instance on a property name it does not
  // know.
  if (!matcher->ok()) return make_error(matcher->error());
  return std::shared_ptr<const RegexMatcher>(std::move(matcher));
}

}  // namespace tavro::support::detail
