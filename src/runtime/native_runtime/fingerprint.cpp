/*
 * Computes a device fingerprint from the host name, the build's OS and architecture words, the
 * user name and the profile path. Each text is taken only if it is valid UTF-8, or made valid, and
 * then hashed with SipHash-1-3, with a 0xFF byte after each text. The 64-bit result is written as
 * 16 hex digits between "fp-" and the target words. A missing input becomes "unknown", so a
 * fingerprint is always produced.
 */
#include "runtime/native_runtime/fingerprint.hpp"

#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "support/siphash.hpp"

namespace tavro::runtime {

namespace {

constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// Separates the texts so that moving characters between neighbours changes the hash. For example,
// host "ab" with user "c" hashes differently from host "a" with user "bc".
constexpr std::uint8_t kTextEnd = 0xFF;  // never occurs in UTF-8

// Length of the well-formed UTF-8 sequence at bytes[i], or the length of the
// maximal ill-formed prefix as a negative number.
int utf8_sequence(std::string_view bytes, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = at(i);
  if (lead < 0x80) return 1;
  int need;
  unsigned char low = 0x80, high = 0xBF;
  // Lead bytes C2 to DF take one continuation byte, E0 to EF take two, and F0 to F4 take three.
  // C0, C1, F5 to FF and stray continuation bytes are refused at once with -1.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // After E0, ED, F0 and F4, the first continuation byte has a narrower range. This refuses
    // overlong forms, surrogates and code points above U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // Running out of input or hitting a bad byte at offset k makes the k bytes before it the
    // ill-formed prefix. For example, E2 82 followed by 'A' returns -2, so the lossy conversion
    // emits one replacement and resumes at 'A'.
    if (i + k >= bytes.size()) return -k;
    const unsigned char c = at(i + k);
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    if (c < lo || c > hi) return -k;
  }
  return need + 1;
}

std::string read_host_name() {
  // The extra byte and the zero fill leave a terminating NUL even when the name is HOST_NAME_MAX
  // long. The text ends at the first NUL.
  std::vector<char> buffer(HOST_NAME_MAX + 1, '\0');
  if (::gethostname(buffer.data(), buffer.size()) != 0) return std::string(kUnknown);
  return utf8_lossy(std::string_view(buffer.data()));
}

std::string first_set(const char* primary, const char* secondary) {
  // The first name that is set and holds valid UTF-8 wins. A first variable that is set but
  // invalid falls through to the second.
  if (auto value = environment_text(primary)) return std::move(*value);
  if (auto value = environment_text(secondary)) return std::move(*value);
  return std::string(kUnknown);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = utf8_sequence(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = utf8_sequence(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(kReplacement);
      // One replacement covers the whole ill-formed prefix. The prefix is always at least one
      // byte, so the loop always advances.
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

FingerprintInputs read_fingerprint_inputs() {
  FingerprintInputs inputs;
  inputs.host_name = read_host_name();
  inputs.user_name = first_set("USERNAME", "USER");
  inputs.profile_path = first_set("USERPROFILE", "HOME");
  return inputs;
}

std::string fingerprint_text(const FingerprintInputs& inputs) {
  support::SipHash13 hasher;
  for (std::string_view text :
       {std::string_view(inputs.host_name), kTargetOs, kTargetArch,
        std::string_view(inputs.user_name), std::string_view(inputs.profile_path)}) {
    hasher.update(text);
    hasher.update_byte(kTextEnd);
  }
  const std::uint64_t hash = hasher.finish();

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "fp-";
  // Writes sixteen nibbles from the most significant down, zero-padded. For example, a hash of
  // 0xAB gives fourteen zeros followed by "ab".
  for (int shift = 60; shift >= 0; shift -= 4) text.push_back(kDigits[(hash >> shift) & 0xF]);
  text.append("-").append(kTargetOs).append("-").append(kTargetArch);
  return text;
}

std::string compute_device_fingerprint() { return fingerprint_text(read_fingerprint_inputs()); }

}  // namespace tavro::runtime
