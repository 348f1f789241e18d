/*
 * Tests the updater pieces in the order an update uses them. It covers reading the compiled-in
 * updater section, parsing an update manifest and keeping it only if it is newer, and validating
 * RFC 3339 dates. It also covers writing a signature-checked package as an installer and starting
 * that installer detached. Signatures come from throwaway minisign key pairs made by MinisignKeys.
 * File work runs under PrivateTmp, which points TMPDIR at a fresh folder so leftover files can be
 * counted and are deleted at the end.
 */
#include "shell/updater.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "../support/minisign_keys.hpp"
#include "build_settings.hpp"
#include "manifest/app_config.hpp"

namespace tavro::shell {
namespace {

namespace fs = std::filesystem;
using test::MinisignKeys;

// sodium_base64_encoded_len counts the terminating NUL that sodium_bin2base64 writes, so the last
// character is dropped. For example, 3 bytes give a length of 5, which becomes 4 Base64
// characters.
std::string base64(std::string_view bin) {
  std::string out(sodium_base64_encoded_len(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                    bin.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Meant only for literals that parse, since it calls value() on the result.
support::SemVer version(const char* text) { return support::parse_semver(text).value(); }

// A private TMPDIR for the test's files, removed afterwards.
class PrivateTmp {
 public:
  // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700. The previous
  // TMPDIR is kept so the destructor can put it back.
  PrivateTmp() {
    std::string templ = (fs::temp_directory_path() / "tavro-updater-test-XXXXXX").string();
    dir_ = mkdtemp(templ.data());
    const char* old = std::getenv("TMPDIR");
    if (old) old_ = old;
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  // Restores or unsets TMPDIR before deleting the folder. The error_code overload keeps a failed
  // removal from throwing in a destructor.
  ~PrivateTmp() {
    if (old_) {
      setenv("TMPDIR", old_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  // What the code under test left here (the key pairs' folders aside).
  std::size_t entries() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (!e.path().filename().string().starts_with("tavro-minisign-")) ++n;
    }
    return n;
  }

 private:
  fs::path dir_;
  std::optional<std::string> old_;
};

TEST(UpdaterSettings, ReadsTheCompiledInSection) {
  auto settings = read_updater_settings(manifest::updater_section());
  ASSERT_TRUE(settings.ok()) << settings.error();
  ASSERT_EQ(settings->endpoints.size(), 1u);
  EXPECT_EQ(settings->endpoints[0], settings::kReleaseEndpoint);
  // The key file's comment names the id the key carries.
  std::string text = support::decode_base64(settings::kUpdaterPubkey).value();
  // The key id parsed from the settings must match the id written in the decoded key file's
  // comment line.
  EXPECT_NE(text.find("minisign public key " + support::minisign_key_id_text(settings->key.key_id)),
            std::string::npos)
      << text;
}

TEST(UpdaterSettings, RefusesSectionsItCannotUse) {
  MinisignKeys keys;
  const std::string key = base64(keys.public_key_text());
  using J = nlohmann::ordered_json;
  // error_part only needs to appear somewhere in the error, so the cases pin the gist of each
  // message rather than its full text.
  struct Case {
    J section;
    const char* error_part;
  };
  // An endpoints value that is a plain string counts as no endpoint, and a numeric pubkey counts
  // as no public key. A key text holding only the comment line fails as a public key.
  const Case cases[] = {
      {J::array(), "not an object"},
      {J{{"pubkey", key}}, "no endpoint"},
      {J{{"endpoints", J::array()}, {"pubkey", key}}, "no endpoint"},
      {J{{"endpoints", "https://a.example/latest.json"}, {"pubkey", key}}, "no endpoint"},
      {J{{"endpoints", {7}}, {"pubkey", key}}, "not a text"},
      {J{{"endpoints", {"http://a.example/latest.json"}}, {"pubkey", key}}, "not an https URL"},
      {J{{"endpoints", {"latest.json"}}, {"pubkey", key}}, "not an https URL"},
      {J{{"endpoints", {"https://a.example/l.json"}}}, "no public key"},
      {J{{"endpoints", {"https://a.example/l.json"}}, {"pubkey", 5}}, "no public key"},
      {J{{"endpoints", {"https://a.example/l.json"}}, {"pubkey", "%%%"}}, "not Base64"},
      {J{{"endpoints", {"https://a.example/l.json"}}, {"pubkey", base64("untrusted comment: x\n")}},
       "public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section.dump());
    auto s = read_updater_settings(c.section);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find(c.error_part), std::string::npos) << s.error();
  }
  // Extra keys such as "active" do not stop an otherwise valid section.
  auto good = read_updater_settings(
      J{{"active", true}, {"endpoints", {"https://a.example/l.json"}}, {"pubkey", key}});
  EXPECT_TRUE(good.ok()) << good.error();
}

// The key pair and the signature of "package" are static, so every test in the suite shares one of
// each. They are made once in SetUpTestSuite and freed in TearDownTestSuite.
class UpdateManifestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new MinisignKeys();
    signature_ = new std::string(base64(keys_->sign("package")));
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete signature_;
  }
  // Only the linux-x86_64 entry is read here, as the "no entry for linux-x86_64" error shows, so
  // the windows entry's signature "x" never fails a parse.
  static nlohmann::json manifest(const char* version = "1.0.29") {
    return {{"version", version},
            {"notes", "Fixes"},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms",
             {{"linux-x86_64", {{"url", "https://dl.example/pkg.run"}, {"signature", *signature_}}},
              {"windows-x86_64", {{"url", "https://dl.example/pkg.exe"}, {"signature", "x"}}}}}};
  }
  static MinisignKeys* keys_;
  static std::string* signature_;
};
MinisignKeys* UpdateManifestTest::keys_ = nullptr;
std::string* UpdateManifestTest::signature_ = nullptr;

TEST_F(UpdateManifestTest, NewerVersionsOnlyBySemverPrecedence) {
  const support::SemVer current = version("1.0.28");
  struct Case {
    const char* version;
    bool newer;
  };
  // Pre-releases rank below their release, so 1.0.29-rc.1 is newer than 1.0.28 but 1.0.28-rc.1 is
  // not. Build metadata is ignored. Parts compare as numbers, so 1.0.100 beats 1.0.28.
  const Case cases[] = {
      {"1.0.29", true},  {"1.1.0", true},           {"2.0.0-alpha", true},  {"1.0.29-rc.1", true},
      {"1.0.28", false}, {"1.0.28+build.5", false}, {"1.0.28-rc.1", false}, {"1.0.27", false},
      {"0.9.99", false}, {"1.0.100", true},         {"10.0.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // A successful read holds an optional: empty means the manifest is valid but not newer.
    auto m = read_update_manifest(manifest(c.version).dump(), current);
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_EQ(m->has_value(), c.newer);
    if (c.newer) {
      EXPECT_EQ((*m)->version, c.version);
      EXPECT_EQ((*m)->notes, "Fixes");
      EXPECT_EQ((*m)->pub_date, "2026-12-01T10:00:00Z");
      EXPECT_EQ((*m)->url, "https://dl.example/pkg.run");
      // Signatures made without the legacy flag parse as prehashed.
      EXPECT_TRUE((*m)->signature.prehashed);
    }
  }
  // Optional texts may be absent or null.
  auto bare = manifest();
  bare.erase("notes");
  bare["pub_date"] = nullptr;
  auto m = read_update_manifest(bare.dump(), current);
  ASSERT_TRUE(m.ok() && m->has_value()) << (m.ok() ? "" : m.error());
  EXPECT_FALSE((*m)->notes);
  EXPECT_FALSE((*m)->pub_date);
}

TEST_F(UpdateManifestTest, MalformedManifestsAreClearErrors) {
  const support::SemVer current = version("1.0.28");
  // Both helpers edit a copy through a JSON pointer. without erases the last token from its parent
  // object, so a nested key can be dropped.
  auto with = [](nlohmann::json m, const std::string& pointer, nlohmann::json value) {
    m[nlohmann::json::json_pointer(pointer)] = std::move(value);
    return m.dump();
  };
  auto without = [](nlohmann::json m, const std::string& pointer) {
    nlohmann::json::json_pointer p(pointer);
    m[p.parent_pointer()].erase(p.back());
    return m.dump();
  };
  const std::string good = manifest().dump();
  struct Case {
    std::string body;
    const char* error_part;
  };
  // Every failure, from empty or truncated input to a bad nested field, must carry the common
  // "Invalid update manifest: " prefix checked below.
  const Case cases[] = {
      {"", "not JSON"},
      {good.substr(0, good.size() / 2), "not JSON"},
      {good + "x", "not JSON"},
      {"[1]", "not a JSON object"},
      {without(manifest(), "/version"), "no `version`"},
      {with(manifest(), "/version", 1029), "`version` is not a text"},
      {with(manifest(), "/version", "1.0"), "not a semantic version"},
      {with(manifest(), "/version", "v1.0.29"), "not a semantic version"},
      {with(manifest(), "/notes", 5), "`notes` is not a text"},
      {with(manifest(), "/pub_date", "yesterday"), "RFC 3339"},
      {with(manifest(), "/pub_date", 17), "RFC 3339"},
      {without(manifest(), "/platforms"), "no `platforms`"},
      {with(manifest(), "/platforms", "linux"), "`platforms` is not an object"},
      {without(manifest(), "/platforms/linux-x86_64"), "no entry for linux-x86_64"},
      {with(manifest(), "/platforms/linux-x86_64", "x"), "is not an object"},
      {without(manifest(), "/platforms/linux-x86_64/url"), "no `platforms.linux-x86_64.url`"},
      {with(manifest(), "/platforms/linux-x86_64/url", 3), ".url` is not a text"},
      {with(manifest(), "/platforms/linux-x86_64/url", "http://dl.example/p"), "not an https URL"},
      {with(manifest(), "/platforms/linux-x86_64/url", "ftp://dl.example/p"), "not an https URL"},
      {with(manifest(), "/platforms/linux-x86_64/url", "pkg.run"), "not an https URL"},
      {without(manifest(), "/platforms/linux-x86_64/signature"),
       "no `platforms.linux-x86_64.signature`"},
      {with(manifest(), "/platforms/linux-x86_64/signature", true), ".signature` is not a text"},
      {with(manifest(), "/platforms/linux-x86_64/signature", "not*base64"), "is not Base64"},
      {with(manifest(), "/platforms/linux-x86_64/signature", base64("untrusted comment: x\n")),
       "cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto m = read_update_manifest(c.body, current);
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.error().starts_with("Invalid update manifest: ")) << m.error();
    EXPECT_NE(m.error().find(c.error_part), std::string::npos) << m.error();
  }
}

TEST(UpdateManifestDates, Rfc3339DateTimes) {
  // Accepted: lowercase t and z, leap second 60, fractional seconds, and an offset as large as
  // -23:59.
  for (const char* good : {"2026-12-16T11:00:00Z", "2026-12-16t11:00:00z", "2024-02-29T23:59:60Z",
                           "2026-12-16T11:00:00.123456+01:00", "2026-01-01T00:00:00-23:59"}) {
    EXPECT_TRUE(is_rfc3339_date_time(good)) << good;
  }
  // Refused: no time or no offset, month 13, day 32, hour 24, minute 60, a space separator, an
  // empty fraction, an offset without a colon, trailing text, and the basic format without
  // separators.
  for (const char* bad :
       {"", "2026-12-16", "2026-12-16T11:00:00", "2026-13-16T11:00:00Z", "2026-12-32T11:00:00Z",
        "2026-12-16T24:00:00Z", "2026-12-16T11:60:00Z", "2026-12-16 11:00:00Z",
        "2026-12-16T11:00:00.Z", "2026-12-16T11:00:00+0100", "2026-12-16T11:00:00Zx",
        "20261216T110000Z"}) {
    EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
  }
}

class UpdateInstall : public ::testing::Test {
 protected:
  // Feeds the bytes in 1000-byte pieces, so the 250000-byte package arrives in 250 appends and a
  // short script in one.
  PackageFile package(std::string_view bytes) {
    auto p = PackageFile::create();
    EXPECT_TRUE(p.ok()) << p.error();
    // In pieces, as a download arrives.
    for (std::size_t at = 0; at < bytes.size(); at += 1000) {
      EXPECT_TRUE(p->append(bytes.substr(at, 1000)).ok());
    }
    return std::move(p.value());
  }
  support::MinisignSignature signature(std::string_view bytes, bool legacy = false) {
    return support::parse_minisign_signature(keys_.sign(bytes, "tc", legacy)).value();
  }
  support::MinisignPublicKey key() {
    return support::parse_minisign_public_key(keys_.public_key_text()).value();
  }

  // tmp_ is declared before keys_, so TMPDIR already points at the private folder when keys_ is
  // built. entries() leaves its tavro-minisign- folders out of the count.
  PrivateTmp tmp_;
  MinisignKeys keys_;
};

TEST_F(UpdateInstall, WritesAVerifiedPackageAsAPrivateExecutable) {
  std::string bytes(250000, '\0');
  // i*31 % 251 gives a pattern that does not line up with the 1000-byte pieces, so a misplaced or
  // dropped piece changes the content.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 31 % 251);
  PackageFile p = package(bytes);
  EXPECT_EQ(p.size(), bytes.size());
  // The download file has no name anywhere.
  EXPECT_EQ(tmp_.entries(), 0u);

  // On success, the returned path is a regular file with mode exactly 0700. It sits in a folder
  // with mode 0700 directly inside TMPDIR.
  auto path = write_verified_installer(p, key(), signature(bytes));
  ASSERT_TRUE(path.ok()) << path.error();
  struct stat file, folder;
  ASSERT_EQ(::stat(path->c_str(), &file), 0);
  ASSERT_EQ(::stat(fs::path(*path).parent_path().c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 07777, 0700u);
  EXPECT_TRUE(S_ISREG(file.st_mode));
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(fs::path(*path).parent_path().parent_path(), tmp_.dir());
  EXPECT_EQ(MinisignKeys::read(*path), bytes);

  // Each install gets a fresh folder.
  auto again = write_verified_installer(p, key(), signature(bytes));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(fs::path(*again).parent_path(), fs::path(*path).parent_path());
}

TEST_F(UpdateInstall, RefusedPackagesLeaveNothingBehind) {
  const std::string bytes = "#!/bin/sh\nexit 0\n";
  MinisignKeys other;
  const std::string tampered = "#!/bin/sh\nexit 1\n";
  struct Case {
    const char* what;
    std::string package;
    support::MinisignSignature sig;
    const char* error_part;
  };
  // Tampered bytes, a legacy signature and another key's signature must each fail with the common
  // prefix. None may leave a file.
  const Case cases[] = {
      {"tampered payload", tampered, signature(bytes), "does not match the data"},
      {"legacy signature", bytes, signature(bytes, true), "legacy"},
      {"another key", bytes, support::parse_minisign_signature(other.sign(bytes)).value(),
       "configured key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PackageFile p = package(c.package);
    auto path = write_verified_installer(p, key(), c.sig);
    ASSERT_FALSE(path.ok());
    EXPECT_TRUE(path.error().starts_with("Signature verification failed: ")) << path.error();
    EXPECT_NE(path.error().find(c.error_part), std::string::npos) << path.error();
    EXPECT_EQ(tmp_.entries(), 0u);
  }
}

TEST_F(UpdateInstall, StartsTheInstallerDetached) {
  const fs::path marker = tmp_.dir() / "marker";
  // The script writes its session id (field 6 of /proc stat), its ignored-signal mask and the
  // target of stdin. It writes them to a .part file and renames it, so the marker appears only
  // once complete.
  const std::string script =
      "#!/bin/sh\n{ cut -d' ' -f6 /proc/$$/stat; grep SigIgn /proc/$$/status; "
      "readlink /proc/$$/fd/0; } > '" +
      marker.string() + ".part' && mv '" + marker.string() + ".part' '" + marker.string() + "'\n";
  PackageFile p = package(script);
  auto path = write_verified_installer(p, key(), signature(script));
  ASSERT_TRUE(path.ok()) << path.error();

  // SIGPIPE is ignored while starting, and ignored signals carry across exec. The marker then
  // shows whether start_detached restores the default for the installer.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  auto started = start_detached(*path);
  std::signal(SIGPIPE, old);
  ASSERT_TRUE(started.ok()) << started.error();
  // Polls for up to 500 x 10 ms = 5 s.
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(marker));
  std::ifstream in(marker);
  std::string sid, sigign, stdin_target;
  std::getline(in, sid);
  std::getline(in, sigign);
  std::getline(in, stdin_target);
  EXPECT_NE(std::stol(sid), long(getsid(0))) << "a session of its own";
  // SIGPIPE (13) is bit 12 of the mask: not ignored in the installer.
  unsigned long long mask = std::stoull(sigign.substr(sigign.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << 12), 0u) << sigign;
  EXPECT_EQ(stdin_target, "/dev/null");

  // A path that does not exist must be reported as a failure.
  EXPECT_FALSE(start_detached((tmp_.dir() / "missing").string()).ok());
}

}  // namespace
}  // namespace tavro::shell
