#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavro::runtime {

// Words of the build's target, from the compiler's target macros.
#if defined(_WIN32)
inline constexpr std::string_view kTargetOs = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kTargetOs = "macos";
#elif defined(__linux__)
inline constexpr std::string_view kTargetOs = "linux";
#elif defined(__FreeBSD__)
inline constexpr std::string_view kTargetOs = "freebsd";
#else
#error "unknown target operating system"
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kTargetArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kTargetArch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kTargetArch = "x86";
#elif defined(__arm__)
inline constexpr std::string_view kTargetArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kTargetArch = "riscv64";
#else
#error "unknown target architecture"
#endif

// The three texts of the device that enter the fingerprint besides the two words.
struct FingerprintInputs {
  std::string host_name;
  std::string user_name;
  std::string profile_path;
};

// Host name (lossily made UTF-8, "unknown" if unreadable), USERNAME else USER,
// USERPROFILE else HOME ("unknown" when neither holds valid UTF-8).
FingerprintInputs read_fingerprint_inputs();

// "fp-" + 16 lower-case hex digits of SipHash-1-3 (zero key) over host, OS word,
// architecture word, user name and profile path, each followed by 0xFF, then
// "-" + OS word + "-" + architecture word.
std::string fingerprint_text(const FingerprintInputs& inputs);

// fingerprint_text(read_fingerprint_inputs()). Never fails.
std::string compute_device_fingerprint();

// The value of an environment variable if it is set and valid UTF-8; set to the
// empty text counts as set.
std::optional<std::string> environment_text(const char* name);

bool is_valid_utf8(std::string_view bytes);

// Replaces every maximal ill-formed subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tavro::runtime
