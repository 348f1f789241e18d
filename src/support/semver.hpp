#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tavro::support {

// A semantic version: major.minor.patch with optional "-" pre-release and "+" build
// metadata. Ordering follows SemVer 2.0.0 precedence; build metadata plays no part in it.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers without the leading "-"; empty if none
  std::string build;  // dot-separated identifiers without the leading "+"; empty if none

  std::string to_string() const;
};

Result<SemVer> parse_semver(std::string_view text);

// Precedence: numbers, then a version without pre-release is greater than one with;
// pre-release identifiers compare numerically when both are numeric, else by ASCII,
// numeric below alphanumeric, and a shorter list is lower when all shared ones are equal.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

inline bool operator<(const SemVer& a, const SemVer& b) { return compare_precedence(a, b) < 0; }
inline bool operator>(const SemVer& a, const SemVer& b) { return compare_precedence(a, b) > 0; }
inline bool operator<=(const SemVer& a, const SemVer& b) { return compare_precedence(a, b) <= 0; }
inline bool operator>=(const SemVer& a, const SemVer& b) { return compare_precedence(a, b) >= 0; }
// Field-wise identity (build metadata included), not precedence.
inline bool operator==(const SemVer& a, const SemVer& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre &&
         a.build == b.build;
}

}  // namespace tavro::support
