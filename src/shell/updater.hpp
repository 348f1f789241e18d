#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/json.hpp"
#include "shell/service.hpp"
#include "support/minisign.hpp"
#include "support/result.hpp"
#include "support/semver.hpp"

namespace tavro::shell {

using support::Result;

// The platform key this build reads from an update manifest's "platforms".
inline constexpr std::string_view kUpdateTarget = "linux-x86_64";

// What the updater takes from its configuration section: "endpoints" (https
// addresses of the update manifest, tried in order) and "pubkey" (Base64 of the
// minisign public-key text). Other members are skipped.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  support::MinisignPublicKey key;
};
Result<UpdaterSettings> read_updater_settings(const nlohmann::ordered_json& section);

// One release as its update manifest describes it for this platform.
struct UpdateManifest {
  std::string version;  // as written
  support::SemVer parsed_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;                       // of the package, https
  support::MinisignSignature signature;  // decoded from the manifest's Base64
};

// Reads a manifest body. Nothing (no error) when its version is not newer than
// `current` by precedence; an error naming the fault when the body is not a
// manifest or lacks what an update needs.
Result<std::optional<UpdateManifest>> read_update_manifest(std::string_view body,
                                                           const support::SemVer& current,
                                                           std::string_view target = kUpdateTarget);

// RFC 3339 date-time ("2026-12-16T11:00:00Z", fractions and offsets allowed).
bool is_rfc3339_date_time(std::string_view text);

// A downloaded package: an unnamed private file that grows as bytes arrive.
class PackageFile {
 public:
  static Result<PackageFile> create();
  PackageFile(PackageFile&&) noexcept;
  PackageFile& operator=(PackageFile&&) noexcept;
  ~PackageFile();

  Result<void> append(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  int fd() const { return fd_; }

 private:
  PackageFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Writes the package into a fresh private folder (mode 0700) as a file only the user
// can read, write and run (mode 0700), checking its signature on the bytes written.
// The installer's path on success; on any failure nothing is left behind.
Result<std::string> write_verified_installer(const PackageFile& package,
                                             const support::MinisignPublicKey& key,
                                             const support::MinisignSignature& signature);

// Starts the installer in a session of its own, with standard input from /dev/null
// and default signal handling; does not wait for it.
Result<void> start_detached(const std::string& path);

// The "updater" service; its settings come from the manifest's "updater" section.
std::unique_ptr<Service> make_updater_service();

}  // namespace tavro::shell
