/*
 * Parses URL strings into Url values by the WHATWG URL parsing algorithm and serialises them back.
 * parse_url trims and cleans the input. A Parser then runs a single-pass state machine over it,
 * writing scheme, credentials, host, port, path, query and fragment into the Url and copying parts
 * from an optional base for relative input. parse_host chooses IPv6, opaque, IPv4 or domain
 * parsing; domains go through ICU's UTS #46 conversion in bounded batches of labels.
 * parse_url_component reruns the same machine from a chosen state to replace one part of an
 * existing Url.
 */
#include "support/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <string>
#include <vector>

#include "support/percent.hpp"

namespace tavro::support {
namespace {

constexpr int kEof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// ASCII-only lower-casing: non-ASCII bytes and the locale have no effect.
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }
// Callers check is_ascii_hex first; any other input falls into the upper-case branch.
int hex_digit(int c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// A domain also refuses C0 controls, '%' and DEL, on top of the bytes forbidden in every host.
bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// "C:" or "C|".
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// True for "C:" or "C|" alone, or followed by a slash, backslash, '?' or '#'. "C:x" does not
// count.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Percent-encoded dots count too, in either case: "%2E" is a single dot and ".%2e" is a double
// dot.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

// Replaces ill-formed UTF-8 with U+FFFD (maximal subparts), as decoding to code points would.
bool utf8_valid_prefix(std::string_view s, std::size_t i, std::size_t& length) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // Reads one multi-byte sequence whose lead byte is at i and sets length to the bytes it covers.
  // lo and hi narrow only the second byte's range, which rules out overlong forms, surrogates and
  // values above U+10FFFF; every later byte must be 80 to BF. On error, length stops at the first
  // byte that does not fit. F0 90 80 followed by the end gives length 3 and false, so those three
  // bytes become a single U+FFFD.
  unsigned char c = b(i);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5 to FF is an error of length 1.
    length = 1;
    return false;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char t = b(i + k);
    if (t < lo || t > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  length = k;
  return k == need + 1;
}

// ASCII bytes are copied straight through, and each ill-formed piece becomes a single U+FFFD.
std::string utf8_sanitized(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    std::size_t length = 0;
    if (utf8_valid_prefix(s, i, length)) {
      out.append(s.substr(i, length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += length;
  }
  return out;
}

// The same walk as utf8_sanitized, but it stops at the first bad sequence and copies nothing.
bool utf8_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    if (!utf8_valid_prefix(s, i, length)) return false;
    i += length;
  }
  return true;
}

// ---- IPv4 -------------------------------------------------------------------------------------

// Parses one dotted part; values beyond 2^32 saturate, which every caller rejects.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // A "0x" prefix selects hex and a leading "0" selects octal; anything else is decimal. "0x1F" is
  // 31, "010" is 8 and "09" fails. "0x" alone and "0" both give 0.
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_digit(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // Clamping keeps value * radix within 64 bits however many digits follow.
    if (value > (std::uint64_t(1) << 40)) value = std::uint64_t(1) << 40;
  }
  return value;
}

// Calls f once for each dot-separated part, empty parts included: "a..b" gives "a", "" and "b",
// and "" gives one empty part.
template <class F>
void split_dots(std::string_view s, F&& f) {
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      f(s.substr(start));
      return;
    }
    f(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host is parsed as IPv4 by looking at its last dot-separated part, after
// dropping one trailing dot. "1.2.3." checks "3" and is true, "example.com" checks "com" and is
// false, and "a.0x1f" is true because "0x1f" parses as a number.
bool ends_in_a_number(std::string_view input) {
  if (!input.empty() && input.back() == '.') {
    // Only the last empty part goes; "." alone leaves one empty part.
    std::string_view trimmed = input.substr(0, input.size() - 1);
    if (trimmed.find('.') != std::string_view::npos || !trimmed.empty()) input = trimmed;
  }
  std::size_t dot = input.rfind('.');
  std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  // One trailing dot is ignored, unless it is the whole input.
  if (!input.empty() && input.back() == '.' && input.size() > 1) input.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  bool bad = false;
  // Collects up to four numbers. A fifth part, or any part that fails to parse, marks the input
  // bad; this includes the empty part in "1..2".
  split_dots(input, [&](std::string_view part) {
    if (bad) return;
    if (count == 4) {
      bad = true;
      return;
    }
    auto n = parse_ipv4_number(part);
    if (!n) {
      bad = true;
      return;
    }
    numbers[count++] = *n;
  });
  if (bad) return make_error("invalid IPv4 address");
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return make_error("IPv4 address part out of range");
  }
  std::uint64_t limit = std::uint64_t(1) << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return make_error("IPv4 address out of range");
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i) out += '.';
  }
  return out;
}

// ---- IPv6 -------------------------------------------------------------------------------------

Result<std::string> parse_ipv6(std::string_view input) {
  // Fills eight 16-bit pieces from left to right. compress records the piece index where "::"
  // appeared, and the pieces written after it are later moved to the end. An embedded dotted IPv4
  // tail fills two pieces.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t k) -> int {
    return k < input.size() ? static_cast<unsigned char>(input[k]) : kEof;
  };
  auto fail = [] { return make_error("invalid IPv6 address"); };
  // A leading ':' must be part of "::", so ":1" fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return fail();
    if (at(p) == ':') {
      if (compress != -1) return fail();
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Takes at most four hex digits per piece. A fifth digit is then neither '.', ':' nor the end,
    // so the address fails.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + hex_digit(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail();
      // Rewinds to re-read the digits as decimal. The dotted part needs two free pieces, so it
      // fails beyond piece 6.
      p -= length;
      if (piece > 6) return fail();
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (!is_ascii_digit(at(p))) return fail();
        while (is_ascii_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail();
          ++p;
        }
        address[piece] = std::uint16_t(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail();
      break;
    } else if (at(p) == ':') {
      // A single ':' separates pieces and must be followed by more input, so "1:" fails.
      ++p;
      if (at(p) == kEof) return fail();
    } else if (at(p) != kEof) {
      return fail();
    }
    address[piece] = std::uint16_t(value);
    ++piece;
  }
  // Moves the pieces written after "::" to the end. For "1::2": "1" goes to piece 0, "::" sets
  // compress to 2, "2" goes to piece 2, and one swap moves it to piece 7, giving 1:0:0:0:0:0:0:2.
  // Without "::", all eight pieces must have been written.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  // Serialise: compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  // Pieces print in lower-case hex with no leading zeros. At best, a ":" is added after the
  // preceding piece's own ":" to form "::", or "::" is written at the start. The zeros that follow
  // are then skipped: 1:0:0:2:0:0:0:3 prints "[1:0:0:2::3]", and all zeros print "[::]".
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, address[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- domain to ASCII --------------------------------------------------------------------------

// Labels per ICU call; small enough that ICU's cost per call stays bounded.
constexpr std::size_t kLabelsPerIdnaCall = 16;

// Opens one shared UTS #46 converter on first use; C++ runs the static initialiser once, even with
// concurrent callers. A failed open is kept as nullptr, and every later conversion then reports
// IDNA as unavailable.
const UIDNA* uts46() {
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    // CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength are off: their errors are ignored below.
    UIDNA* p =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return U_SUCCESS(status) ? p : nullptr;
  }();
  return idna;
}

constexpr uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// One UTS #46 to-ASCII conversion; the errors as ICU reports them. Empty input gives empty
// output and no error, as an empty label does inside a domain.
Result<std::string> icu_to_ascii(std::string_view domain, uint32_t& errors) {
  errors = 0;
  if (domain.empty()) return std::string();
  const UIDNA* idna = uts46();
  if (!idna) return make_error("IDNA unavailable");
  // The first buffer guess is twice the input plus some slack. On overflow, ICU returns the needed
  // length, and one retry follows with that size plus one.
  std::string out(domain.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return make_error("invalid domain");
    // errors is set only on a successful conversion; the caller decides which bits to ignore.
    errors = info.errors;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return make_error("invalid domain");
}

// Length of the label separator at i (".", or one of the three full stops that UTS #46 maps
// to it), 0 when there is none.
std::size_t separator_at(std::string_view s, std::size_t i) {
  // Callers pass i < s.size(). The three-byte forms match only when all three bytes are present.
  if (s[i] == '.') return 1;
  if (i + 3 > s.size()) return 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x82) return 3;  // U+3002
  if (b(0) == 0xEF && b(1) == 0xBC && b(2) == 0x8E) return 3;  // U+FF0E
  if (b(0) == 0xEF && b(1) == 0xBD && b(2) == 0xA1) return 3;  // U+FF61
  return 0;
}

}  // namespace

namespace detail {

// ICU converts a whole domain in time that grows with the square of its non-ASCII labels, so a
// long domain goes to it in runs of labels_per_call labels, cut at label separators. Labels are
// converted independently, except for one rule: when any label holds a right-to-left
// character, every label must pass the Bidi rule. ICU answers both questions when asked about
// a run with a label added: "1" (which fails that rule, so it fails only in a right-to-left
// domain) and "\u05D0" (a valid right-to-left label, which makes the domain one).
Result<std::string> domain_to_ascii(std::string_view domain, std::size_t labels_per_call) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // No byte is non-ASCII, so ICU is skipped entirely.
  if (ascii) {
    // An ASCII domain is only lower-cased: its labels, "xn--" ones included, are not validated.
    std::string out(domain);
    for (char& c : out) c = to_lower(c);
    if (out.empty()) return make_error("empty host");
    return out;
  }

  std::vector<std::string_view> runs;
  // Splits the domain at separators into runs of at most labels_per_call labels; labels counts the
  // labels in the current run. With 16, a domain of 20 labels becomes a run of 16 and a run of 4.
  // The separator at each cut is dropped, and a '.' takes its place when the converted runs are
  // joined.
  std::size_t run_start = 0, labels = 1;
  for (std::size_t i = 0; i < domain.size();) {
    std::size_t length = separator_at(domain, i);
    if (length == 0) {
      ++i;
      continue;
    }
    if (labels == labels_per_call) {
      runs.push_back(domain.substr(run_start, i - run_start));
      run_start = i + length;
      labels = 1;
    } else {
      ++labels;
    }
    i += length;
  }
  runs.push_back(domain.substr(run_start));

  std::string out;
  out.reserve(domain.size() + 16);
  for (std::size_t r = 0; r < runs.size(); ++r) {
    uint32_t errors = 0;
    auto converted = icu_to_ascii(runs[r], errors);
    if (!converted) return converted;
    // Any error outside the ignored set rejects the domain. Each run is checked on its own here,
    // so the Bidi rule across runs is handled below.
    if (errors & ~kIgnoredIdnaErrors) return make_error("invalid domain");
    if (r > 0) out += '.';
    out += *converted;
  }
  // With a single run, ICU has already seen every label, so the cross-run check is needed only
  // when there are several runs.
  if (runs.size() > 1) {
    auto asks = [&](std::string_view run, bool prefix, std::string_view label) -> Result<bool> {
      std::string text;
      if (prefix) text.append(label).append(".");
      text.append(run);
      if (!prefix) text.append(".").append(label);
      uint32_t errors = 0;
      auto converted = icu_to_ascii(text, errors);
      if (!converted) return Error{converted.error()};
      return (errors & UIDNA_ERROR_BIDI) != 0;
    };
    std::vector<bool> right_to_left(runs.size());
    bool any_right_to_left = false;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      // Prefixing the run with "1." makes ICU report a Bidi error only when the run holds a
      // right-to-left character; this classifies each run.
      auto rtl = asks(runs[r], true, "1");
      if (!rtl) return make_error(rtl.error());
      right_to_left[r] = *rtl;
      any_right_to_left = any_right_to_left || *rtl;
    }
    // The domain is right-to-left if any run is. Each remaining run is then converted again with a
    // right-to-left label appended, so a Bidi error means one of its labels breaks the rule in a
    // right-to-left domain.
    if (any_right_to_left) {
      for (std::size_t r = 0; r < runs.size(); ++r) {
        if (right_to_left[r]) continue;  // already judged as part of a right-to-left domain
        auto fails = asks(runs[r], false, "\xD7\x90");
        if (!fails) return make_error(fails.error());
        if (*fails) return make_error("invalid domain");
      }
    }
  }
  if (out.empty()) return make_error("empty host");
  return out;
}

}  // namespace detail

namespace {

Result<std::string> domain_to_ascii(std::string_view domain) {
  return detail::domain_to_ascii(domain, kLabelsPerIdnaCall);
}

// An opaque host is only screened for forbidden bytes and given C0-control encoding; it is neither
// lower-cased nor passed to IDNA.
Result<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_byte(static_cast<unsigned char>(c))) {
      return make_error("forbidden code point in host");
    }
  }
  return percent_encode(input, PercentSet::C0Control);
}

// ---- state machine ----------------------------------------------------------------------------

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Returns the path's first segment without its leading '/': "/C:/x" gives "C:".
std::string_view first_segment(const std::string& path) {
  if (path.empty()) return {};
  std::string_view rest(path);
  rest.remove_prefix(1);
  return rest.substr(0, rest.find('/'));
}

// Drops the last segment: "/a/b" becomes "/a", and "/a" becomes "". A file URL whose path is only
// a normalized drive letter, such as "/C:", keeps it.
void shorten_path(Url& url) {
  if (url.path.empty()) return;
  if (url.scheme == "file") {
    std::size_t slash = url.path.rfind('/');
    if (slash == 0 && is_normalized_windows_drive_letter(std::string_view(url.path).substr(1))) {
      return;
    }
  }
  url.path.erase(url.path.rfind('/'));
}

// Holds one parse. input_ is read through at(), and url_ is written in place. special_ caches
// whether url_.scheme is special and must be refreshed through set_scheme whenever the scheme
// changes. base_ may be null, and override_ is set only by parse_url_component.
class Parser {
 public:
  Parser(std::string_view input, Url& url, const Url* base, std::optional<UrlStateOverride> over)
      : input_(input), url_(url), base_(base), override_(over) {}

  Result<void> run();

 private:
  // Negative and past-the-end positions read as kEof, so the loop may step p back to -1 or forward
  // to the end.
  int at(std::ptrdiff_t k) const {
    return k >= 0 && static_cast<std::size_t>(k) < input_.size()
               ? static_cast<unsigned char>(input_[static_cast<std::size_t>(k)])
               : kEof;
  }
  std::string_view remaining_from(std::ptrdiff_t k) const {
    auto u = static_cast<std::size_t>(k);
    return u < input_.size() ? input_.substr(u) : std::string_view{};
  }
  bool special() const { return special_; }
  void set_scheme(std::string scheme) {
    url_.scheme = std::move(scheme);
    special_ = is_special_scheme(url_.scheme);
  }
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }
  bool has_override() const { return override_.has_value(); }
  // Reserves room for the rest of the path, which ends at '?' or '#' unless an override makes
  // those part of the path.
  void reserve_path_from(std::ptrdiff_t k) {
    std::string_view rest = remaining_from(k);
    if (!has_override()) rest = rest.substr(0, rest.find_first_of("?#"));
    url_.path.reserve(url_.path.size() + rest.size() + 1);
  }

  std::string_view input_;
  Url& url_;
  const Url* base_;
  std::optional<UrlStateOverride> override_;
  bool special_ = false;
};

Result<void> Parser::run() {
  // Computed from the scheme already in url_, because an override may start past the Scheme state.
  special_ = is_special_scheme(url_.scheme);
  State state = State::SchemeStart;
  if (override_) {
    switch (*override_) {
      case UrlStateOverride::SchemeStart:
        state = State::SchemeStart;
        break;
      case UrlStateOverride::Hostname:
        state = State::Host;
        break;
      case UrlStateOverride::Port:
        state = State::Port;
        break;
      case UrlStateOverride::PathStart:
        state = State::PathStart;
        break;
      case UrlStateOverride::OpaquePath:
        state = State::OpaquePath;
        break;
      case UrlStateOverride::Query:
        state = State::Query;
        break;
      case UrlStateOverride::Fragment:
        state = State::Fragment;
        break;
    }
  }
  std::string buffer;
  buffer.reserve(input_.size());
  // at_sign_seen and password_token_seen track the userinfo split across several '@'. A ':' seen
  // while inside_brackets belongs to an IPv6 literal, not to a port.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto size = static_cast<std::ptrdiff_t>(input_.size());

  // Each pass reads at(p), and a state may step back with --p so the new state reprocesses the
  // same character. The loop stops only once a state has handled kEof at p == size without
  // stepping back.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer += to_lower(static_cast<char>(c));
          state = State::Scheme;
        } else if (!has_override()) {
          state = State::NoScheme;
          --p;
        } else {
          return make_error("invalid scheme");
        }
        break;

      case State::Scheme:
        if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer += to_lower(static_cast<char>(c));
        } else if (c == ':') {
          if (has_override()) {
            // With an override, the change is dropped and success returned, leaving url_
            // unchanged, in three cases: it would move between special and non-special, give file
            // a URL that has credentials or a port, or change a file URL whose host is empty.
            bool buffer_special = is_special_scheme(buffer);
            if (special() != buffer_special) return {};
            if ((!url_.username.empty() || !url_.password.empty() || url_.port) &&
                buffer == "file") {
              return {};
            }
            if (url_.scheme == "file" && url_.host && url_.host->empty()) return {};
          }
          set_scheme(std::move(buffer));
          buffer.clear();
          if (has_override()) {
            // After an override, a port equal to the new scheme's default is dropped, for example
            // port 443 on a switch to "https".
            if (url_.port && url_.port == default_port(url_.scheme)) url_.port.reset();
            return {};
          }
          if (url_.scheme == "file") {
            state = State::File;
          } else if (special() && base_ && base_->scheme == url_.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url_.path.clear();
            url_.opaque_path = true;
            state = State::OpaquePath;
          }
        } else if (!has_override()) {
          buffer.clear();
          state = State::NoScheme;
          // No ':' ended the scheme, so the input is re-read from its start as scheme-less; -1
          // becomes 0 after ++p.
          p = -1;
        } else {
          return make_error("invalid scheme");
        }
        break;

      case State::NoScheme:
        // Relative input needs a base. A base with an opaque path accepts only a fragment, such as
        // "#x" against "mailto:a".
        if (!base_ || (base_->opaque_path && c != '#')) {
          return make_error("relative URL without a base");
        } else if (base_->opaque_path && c == '#') {
          set_scheme(base_->scheme);
          url_.path = base_->path;
          url_.opaque_path = true;
          url_.query = base_->query;
          url_.fragment = std::string();
          state = State::Fragment;
        } else if (base_->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        set_scheme(base_->scheme);
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            url_.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query.reset();
            shorten_path(url_);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority_from_base();
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        // Consumes "//" if present, otherwise reprocesses the character; either way, further
        // slashes are skipped next.
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // Each '@' moves the buffered text into userinfo. The first ':' splits username from
          // password and is dropped, and every other byte is percent-encoded. A later '@' is kept
          // as "%40" in front of the next batch, so "a@b@host" gives username "a%40b".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_append(password_token_seen ? url_.password : url_.username,
                                  std::string_view(&b, 1), PercentSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return make_error("credentials without a host");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        if (has_override() && url_.scheme == "file") {
          --p;
          state = State::FileHost;
        } else if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return make_error("missing host");
          if (override_ == UrlStateOverride::Hostname) return make_error("port in a hostname");
          auto host = parse_host(buffer, !special());
          if (!host) return make_error(host.error());
          url_.host = std::move(host.value());
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return make_error("missing host");
          // With an override, an empty host is refused without error when credentials or a port
          // exist, and url_ keeps its old host.
          if (has_override() && buffer.empty() &&
              (!url_.username.empty() || !url_.password.empty() || url_.port)) {
            return {};
          }
          auto host = parse_host(buffer, !special());
          if (!host) return make_error(host.error());
          url_.host = std::move(host.value());
          buffer.clear();
          state = State::PathStart;
          if (has_override()) return {};
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\') ||
                   has_override()) {
          // Digits are checked one at a time, so port stays within 32 bits: the largest value
          // before a check is 65535 * 10 + 9. A port equal to the scheme's default, such as 80 for
          // http, is stored as no port.
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + std::uint32_t(d - '0');
              if (port > 65535) return make_error("port out of range");
            }
            if (default_port(url_.scheme) == port) {
              url_.port.reset();
            } else {
              url_.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
            if (has_override()) return {};
          }
          // With an override, any non-digit ends the port, and the override fails if no digits
          // came before it.
          if (has_override()) return make_error("invalid port");
          state = State::PathStart;
          --p;
        } else {
          return make_error("invalid port");
        }
        break;

      case State::File:
        // File URLs always carry a host, empty by default. Against a file base, input that does
        // not start with a slash is relative to the base. Input starting with a drive letter, such
        // as "C:/x", clears the base path instead of shortening it.
        set_scheme("file");
        url_.host = std::string();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ && base_->scheme == "file") {
          url_.host = base_->host;
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            url_.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query.reset();
            if (!starts_with_windows_drive_letter(remaining_from(p))) {
              shorten_path(url_);
            } else {
              url_.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          // "/x" against a file base keeps the base's host. It also keeps the base's drive letter
          // as the first segment unless the input brings its own.
          if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            if (!starts_with_windows_drive_letter(remaining_from(p))) {
              std::string_view first = first_segment(base_->path);
              if (is_normalized_windows_drive_letter(first)) {
                url_.path += '/';
                url_.path += first;
              }
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          // A host that is a drive letter, "C:" or "C|", is not a host: the buffer is left for the
          // Path state, which appends it as the first segment. A parsed host of "localhost"
          // becomes the empty host.
          if (!has_override() && is_windows_drive_letter(buffer)) {
            // The buffer stays: it becomes the first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url_.host = std::string();
            if (has_override()) return {};
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, !special());
            if (!host) return make_error(host.error());
            if (host.value() == "localhost") host.value().clear();
            url_.host = std::move(host.value());
            if (has_override()) return {};
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        // The path is built segment by segment: room for all of it at once keeps a long
        // path from being copied at every doubling.
        reserve_path_from(p);
        // Special schemes always enter Path and consume one leading slash or backslash.
        // Non-special ones handle '?' and '#' here. With an override, a hostless URL given empty
        // input gets path "/".
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (!has_override() && c == '?') {
          url_.query = std::string();
          state = State::Query;
        } else if (!has_override() && c == '#') {
          url_.fragment = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        } else if (has_override() && !url_.host) {
          url_.path += '/';
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') ||
            (!has_override() && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || (special() && c == '\\');
          // ".." drops the last segment. A trailing ".." or "." that is not followed by a slash
          // leaves a trailing "/": "/a/b/.." gives "/a/", and "/a/./b" gives "/a/b". A first
          // segment "C|" in a file URL is stored as "C:".
          if (is_double_dot(buffer)) {
            shorten_path(url_);
            if (!slash) url_.path += '/';
          } else if (is_single_dot(buffer) && !slash) {
            url_.path += '/';
          } else if (!is_single_dot(buffer)) {
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url_.path += '/';
            url_.path += buffer;
          }
          buffer.clear();
          if (c == '?') {
            url_.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment = std::string();
            state = State::Fragment;
          }
        } else {
          char b = static_cast<char>(c);
          // Only bytes in the Path set are encoded. "%2e" typed in the input stays literal, so
          // is_single_dot and is_double_dot still recognise it.
          if (in_percent_set(static_cast<unsigned char>(c), PercentSet::Path)) {
            percent_encode_append(buffer, std::string_view(&b, 1), PercentSet::Path);
          } else {
            buffer += b;
          }
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url_.query = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment = std::string();
          state = State::Fragment;
        } else if (c == ' ') {
          // A space directly before '?' or '#' becomes "%20", and any other space stays literal;
          // other bytes get C0-control encoding only.
          int next = at(p + 1);
          url_.path += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          char b = static_cast<char>(c);
          percent_encode_append(url_.path, std::string_view(&b, 1), PercentSet::C0Control);
        }
        break;

      case State::Query:
        // Query bytes collect in buffer and are encoded in one call when the query ends, using the
        // special-query set for special schemes. With an override, '#' belongs to the query.
        if ((!has_override() && c == '#') || c == kEof) {
          if (!url_.query) url_.query = std::string();
          url_.query->reserve(url_.query->size() + buffer.size());
          percent_encode_append(*url_.query, buffer,
                                special() ? PercentSet::SpecialQuery : PercentSet::Query);
          buffer.clear();
          if (c == '#') {
            url_.fragment = std::string();
            state = State::Fragment;
          }
        } else if (c != kEof) {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        if (c != kEof) {
          if (!url_.fragment) url_.fragment = std::string();
          // On the first fragment byte, reserves room for the rest of the input.
          if (url_.fragment->empty()) url_.fragment->reserve(input_.size() - std::size_t(p));
          char b = static_cast<char>(c);
          percent_encode_append(*url_.fragment, std::string_view(&b, 1), PercentSet::Fragment);
        }
        break;
    }
    if (p >= size) break;
  }
  return {};
}

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Removes tabs and newlines (and ill-formed UTF-8); returns a view into storage when it had to
// copy.
std::string_view clean_input(std::string_view input, std::string& storage) {
  // Scans once to see whether a copy is needed. Ill-formed UTF-8 is replaced first, then tabs, CR
  // and LF are removed, so "ht\ttp:" reads as "http:". When a copy is made, the result views
  // storage, which must outlive it.
  bool needs_copy = false;
  bool non_ascii = false;
  for (char c : input) {
    needs_copy = needs_copy || is_tab_or_newline(c);
    non_ascii = non_ascii || static_cast<unsigned char>(c) >= 0x80;
  }
  if (non_ascii && !utf8_valid(input)) {
    storage = utf8_sanitized(input);
    input = storage;
    needs_copy = true;
  }
  if (!needs_copy) return input;
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (!is_tab_or_newline(c)) out += c;
  }
  storage = std::move(out);
  return storage;
}

}  // namespace

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  // Chooses a parser by shape: "[...]" is IPv6, non-special schemes get an opaque host, and
  // everything else is a domain, which becomes IPv4 when its last label is numeric.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return make_error("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  // The common case: plain ASCII, nothing encoded. Lower-case it in one pass.
  bool plain = true;
  for (char c : input) plain = plain && static_cast<unsigned char>(c) < 0x80 && c != '%';
  if (plain && !input.empty()) {
    std::string out(input);
    for (char& c : out) {
      c = to_lower(c);
      if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
        return make_error("forbidden code point in host");
      }
    }
    if (ends_in_a_number(out)) return parse_ipv4(out);
    return out;
  }
  // Percent-decoding happens before IDNA, so "%41" becomes "A" and then "a". Decoded bytes that
  // form ill-formed UTF-8 are replaced before ICU sees them. The result is screened again, because
  // decoding can produce forbidden bytes.
  std::string decoded =
      input.find('%') == std::string_view::npos ? std::string(input) : percent_decode(input);
  if (!utf8_valid(decoded)) decoded = utf8_sanitized(decoded);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return ascii;
  for (char c : ascii.value()) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
      return make_error("forbidden code point in host");
    }
  }
  if (ends_in_a_number(ascii.value())) return parse_ipv4(ascii.value());
  return ascii;
}

Result<Url> parse_url(std::string_view input, const Url* base) {
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string storage;
  input = clean_input(input, storage);
  Url url;
  Parser parser(input, url, base, std::nullopt);
  auto r = parser.run();
  if (!r) return make_error(r.error());
  return url;
}

Result<void> parse_url_component(std::string_view input, Url& url, UrlStateOverride state) {
  std::string storage;
  input = clean_input(input, storage);
  // Runs from the chosen state with no base. Some refused changes still return success, leaving
  // url as it was.
  Parser parser(input, url, nullptr, state);
  return parser.run();
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::href() const {
  std::string out;
  out.reserve(scheme.size() + path.size() + 16 + (host ? host->size() : 0) +
              (query ? query->size() + 1 : 0) + (fragment ? fragment->size() + 1 : 0));
  out += scheme;
  out += ':';
  // The "//" and the authority are written only when host is set; credentials appear only when one
  // of them is non-empty.
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Keeps an empty first segment from reading as an authority.
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse_url(path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
      scheme == "ftp") {
    return scheme + "://" + host_and_port();
  }
  return "null";
}

std::string Url::protocol() const { return scheme + ":"; }
std::string Url::hostname() const { return host.value_or(std::string()); }
std::string Url::port_string() const { return port ? std::to_string(*port) : std::string(); }
std::string Url::host_and_port() const {
  std::string out = hostname();
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}
// An empty query or fragment prints as "", the same as a missing one.
std::string Url::search() const { return query && !query->empty() ? "?" + *query : std::string(); }
std::string Url::hash() const {
  return fragment && !fragment->empty() ? "#" + *fragment : std::string();
}

}  // namespace tavro::support
