/*
 * Tests how a device fingerprint is formed. read_fingerprint_inputs collects the host name, user
 * name and profile path. fingerprint_text hashes them together with the build's OS and
 * architecture words using SipHash-1-3, giving "fp-", 16 lowercase hex digits, then the OS and
 * architecture. compute_device_fingerprint chains the two steps. The environment tests change
 * process-wide variables, so a fixture saves and restores them, and the host-name test runs in a
 * forked child so the name change stays there.
 */
#include "runtime/native_runtime/fingerprint.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "support/siphash.hpp"

namespace tavro::runtime {
namespace {

// kTargetOs and kTargetArch are also the words appended to every fingerprint text below.
TEST(FingerprintTest, TargetWordsComeFromTheBuildTarget) {
  // This suite runs on Linux on x86-64.
  EXPECT_EQ(kTargetOs, "linux");
  EXPECT_EQ(kTargetArch, "x86_64");
}

// Expected values computed independently (CPython's zero-key SipHash-1-3 over
// the same message).
TEST(FingerprintTest, HashesTheFiveTextsEachClosedBy0xFF) {
  struct Case {
    FingerprintInputs inputs;
    std::string expected;
  };
  const Case cases[] = {
      {{"desktop-01", "mekron1", "/home/mekron1/tv"}, "fp-37bcad1627d1aa7a-linux-x86_64"},
      // No case change before hashing.
      {{"Desktop-01", "mekron1", "/home/mekron1/tv"}, "fp-707a1b3311b89cd1-linux-x86_64"},
      // Non-ASCII letters as their UTF-8 bytes.
      {{"h\xC3\xB4te",
        "\xC3\xBCn\xC3\xAF"
        "code",
        "/home/\xC3\xBC"},
       "fp-20039b06e3a31b07-linux-x86_64"},
      // Every input fallen back.
      {{"unknown", "unknown", "unknown"}, "fp-d49ec5303bbdd396-linux-x86_64"},
      // An empty user name is hashed as the empty text.
      {{"unknown", "", "unknown"}, "fp-b1895dc0c8551e58-linux-x86_64"},
  };
  // Each case changes one property of the inputs, so any change to byte handling, separators or
  // fallback text moves one of these fixed digests.
  for (const Case& c : cases) {
    EXPECT_EQ(fingerprint_text(c.inputs), c.expected) << c.inputs.host_name;
  }
}

TEST(FingerprintTest, MessageIsTheConcatenationInHashingOrder) {
  // The inputs are 10, 7 and 16 bytes long; the doubled backslashes are single bytes.
  const FingerprintInputs inputs{"0123456789", "1234567", "C:\\Users\\abcdefg"};
  std::string message;
  for (const std::string& part : {inputs.host_name, std::string("linux"), std::string("x86_64"),
                                  inputs.user_name, inputs.profile_path}) {
    // Each part is followed by a 0xFF byte, which never occurs in well-formed UTF-8. So ("ab","c")
    // and ("a","bc") hash differently.
    message += part + "\xFF";
  }
  // The parts give 10 + 5 + 6 + 7 + 16 bytes, plus five 0xFF separators, for 49 bytes.
  ASSERT_EQ(message.size(), 10u + 5u + 6u + 7u + 16u + 5u);
  support::SipHash13 hasher;
  hasher.update(message);
  // 16 hex digits plus the terminator. %016llx zero-pads, so leading zeros stay in the text.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hasher.finish()));
  const std::string text = fingerprint_text(inputs);
  EXPECT_EQ(text, std::string("fp-") + hex + "-linux-x86_64");
  EXPECT_TRUE(std::regex_match(text, std::regex("fp-[0-9a-f]{16}-linux-x86_64")));
}

// Sets and restores the four variables the fingerprint reads.
class FingerprintEnvironmentTest : public ::testing::Test {
 protected:
  // From the test below, USERNAME then USER supply the user name, and USERPROFILE then HOME supply
  // the profile path.
  static constexpr const char* kNames[] = {"USERNAME", "USER", "USERPROFILE", "HOME"};

  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // An optional records unset apart from empty, so TearDown can restore each exactly.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
  }
  void TearDown() override {
    // Restores every saved variable, unsetting those that were absent before the test.
    for (const auto& [name, value] : saved_) set(name.c_str(), value);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The first variable that is set and valid UTF-8 wins, even when it is empty. If neither
// qualifies, the value is "unknown".
TEST_F(FingerprintEnvironmentTest, FirstSetValidSourceWins) {
  using Value = std::optional<std::string>;
  const Value unset;
  const std::string invalid = "bad\xFF\xFE";
  struct Case {
    const char* what;
    Value primary, secondary;
    std::string expected;
  };
  const Case cases[] = {
      {"primary set", "alice", "bob", "alice"},
      {"primary unset", unset, "alice", "alice"},
      {"primary empty counts as set", "", "bob", ""},
      {"primary not UTF-8", invalid, "bob", "bob"},
      {"both missing", unset, unset, "unknown"},
      {"both not UTF-8", invalid, invalid, "unknown"},
      {"secondary empty", unset, "", ""},
  };
  // The primary value goes to both first-choice variables and the secondary to both fallbacks, so
  // one table checks the user name and the profile path.
  for (const Case& c : cases) {
    set("USERNAME", c.primary);
    set("USER", c.secondary);
    set("USERPROFILE", c.primary);
    set("HOME", c.secondary);
    const FingerprintInputs inputs = read_fingerprint_inputs();
    EXPECT_EQ(inputs.user_name, c.expected) << c.what;
    EXPECT_EQ(inputs.profile_path, c.expected) << c.what;
  }
}

// Only the chosen value enters the hash, not which variable it came from, and case matters.
TEST_F(FingerprintEnvironmentTest, UserFromUserEqualsUserFromUsername) {
  set("USERPROFILE", "/home/alice");
  set("USERNAME", std::nullopt);
  set("USER", "alice");
  const std::string via_user = compute_device_fingerprint();
  set("USERNAME", "alice");
  set("USER", "someone-else");
  EXPECT_EQ(compute_device_fingerprint(), via_user);
  set("USERNAME", "Alice");
  EXPECT_NE(compute_device_fingerprint(), via_user);
}

TEST_F(FingerprintEnvironmentTest, HostNameIsTheSystemsNodeName) {
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  set("USERNAME", "u");
  set("USERPROFILE", "/p");
  // The node name passes through utf8_lossy before it is used.
  EXPECT_EQ(read_fingerprint_inputs().host_name, utf8_lossy(names.nodename));
  EXPECT_EQ(compute_device_fingerprint(),
            fingerprint_text({utf8_lossy(names.nodename), "u", "/p"}));
}

// Linux allows 64 bytes; the name is set in a private UTS namespace of a child process so
// that the machine's own name is untouched. The child reports through its exit code: 0 the
// name was read whole, 1 it was not, 2 the namespace or the name could not be set up.
TEST(FingerprintHostTest, LongestHostNameIsReadWhole) {
  const std::string name(64, 'h');
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // First tries a new user namespace together with the UTS one, which can work unprivileged. It
    // then falls back to a UTS namespace alone, which needs privilege.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0 && ::unshare(CLONE_NEWUTS) != 0) _exit(2);
    if (::sethostname(name.data(), name.size()) != 0) _exit(2);
    // _exit leaves the child without running the parent's exit handlers or test teardown.
    _exit(read_fingerprint_inputs().host_name == name ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit code 2 means the setup failed, not the read, so the test is skipped rather than failed.
  if (WEXITSTATUS(status) == 2) {
    GTEST_SKIP() << "no private UTS namespace here (user namespaces disabled or not permitted)";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a 64-byte host name was not read whole";
}

TEST(Utf8Test, LossyConversionReplacesEachMaximalIllFormedPart) {
  // r is the UTF-8 form of U+FFFD, one per maximal ill-formed subpart.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},                   // truncated three-byte sequence
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},  // euro sign
      {"\xED\xA0\x80", r + r + r},       // encoded surrogate
      {"\xC0\xAF", r + r},               // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98"
       "x",
       r + "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // A string counts as valid exactly when the lossy conversion leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

}  // namespace
}  // namespace tavro::runtime
