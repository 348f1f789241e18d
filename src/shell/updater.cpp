/*
 * Carries out the updater's work below the service: it checks the configuration, parses an update
 * manifest, collects a download in an unnamed temporary file, writes and signature-checks the
 * installer, and starts it detached. Data moves through these steps in that order. The manifest
 * supplies the package url and signature. PackageFile collects the downloaded bytes and counts
 * them, write_verified_installer reads them back by offset through its descriptor, and
 * start_detached runs the path that this produces. Temporary locations come from TMPDIR only when
 * it holds an absolute path; otherwise /tmp is used.
 */
#include "shell/updater.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/url.hpp"

// Passed to posix_spawn so the installer inherits this process's environment.
extern char** environ;

namespace tavro::shell {

namespace {

using support::make_error;

// Must be called straight after the failing call, before anything else can overwrite errno.
std::string os_error(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

std::string temp_root() {
  const char* dir = std::getenv("TMPDIR");
  // A relative or empty TMPDIR is ignored, so TMPDIR=tmp still yields "/tmp".
  return dir && *dir == '/' ? std::string(dir) : std::string("/tmp");
}

bool is_https_url(std::string_view text) {
  auto url = support::parse_url(text);
  // An https URL without a host, or with an empty host, is refused.
  return url && url->scheme == "https" && url->host && !url->host->empty();
}

// Reads exactly n decimal digits starting at `at`; for example, digits("2026-", 0, 4, v) gives v =
// 2026. It returns false when the text is too short or holds a non-digit, and value may already be
// partly set by then.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

Result<void> write_all(int fd, const char* data, std::size_t size) {
  // write may accept fewer bytes than asked, so the loop advances by what was written. EINTR
  // retries without advancing.
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error("cannot write"));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<UpdaterSettings> read_updater_settings(const nlohmann::ordered_json& section) {
  if (!section.is_object()) return make_error("the updater's configuration is not an object");
  UpdaterSettings settings;
  auto endpoints = section.find("endpoints");
  if (endpoints == section.end() || !endpoints->is_array() || endpoints->empty()) {
    return make_error("the updater's configuration names no endpoint");
  }
  // A single bad endpoint rejects the whole configuration rather than being skipped; the listed
  // order is kept.
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return make_error("an updater endpoint is not a text");
    const std::string& text = e.get_ref<const std::string&>();
    if (!is_https_url(text)) return make_error("updater endpoint is not an https URL: " + text);
    settings.endpoints.push_back(text);
  }
  auto pubkey = section.find("pubkey");
  if (pubkey == section.end() || !pubkey->is_string()) {
    return make_error("the updater's configuration has no public key");
  }
  // "pubkey" holds Base64 of the minisign key text, so it is decoded once before the key itself is
  // parsed.
  auto key_text = support::decode_base64(pubkey->get_ref<const std::string&>());
  if (!key_text) return make_error("the updater's public key is not Base64");
  auto key = support::parse_minisign_public_key(*key_text);
  if (!key) return make_error("the updater's " + key.error());
  settings.key = *key;
  return settings;
}

bool is_rfc3339_date_time(std::string_view s) {
  int year, month, day, hour, minute, second;
  // Fixed positions: YYYY-MM-DD, T, HH:MM:SS fill indices 0 to 18. The size check of at least 20
  // guarantees that index 19 exists for the fraction or zone test below.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return false;
  }
  // Day limits ignore the year, so February always admits 29, and a second of 60 is accepted.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 ||
      second > 60) {
    return false;
  }
  std::size_t at = 19;
  // A fraction needs at least one digit, so ":00.Z" is refused.
  if (s[at] == '.') {
    std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  // Z must be the last character.
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) return at + 1 == s.size();
  int oh, om;
  // An offset must be exactly the last six characters: "+01:00" after ":00.5" ends at 21 + 6,
  // which equals the size, with hours up to 23 and minutes up to 59.
  return at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && digits(s, at + 1, 2, oh) &&
         s[at + 3] == ':' && digits(s, at + 4, 2, om) && oh <= 23 && om <= 59;
}

Result<std::optional<UpdateManifest>> read_update_manifest(std::string_view body,
                                                           const support::SemVer& current,
                                                           std::string_view target) {
  auto fault = [](std::string why) { return make_error("Invalid update manifest: " + why); };
  // Parses without exceptions; invalid JSON produces a discarded value instead.
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded()) return fault("not JSON");
  if (!doc.is_object()) return fault("not a JSON object");

  UpdateManifest m;
  auto version = doc.find("version");
  if (version == doc.end()) return fault("no `version`");
  if (!version->is_string()) return fault("`version` is not a text");
  m.version = version->get<std::string>();
  auto parsed = support::parse_semver(m.version);
  if (!parsed) {
    return fault("`version` \"" + m.version + "\" is not a semantic version: " + parsed.error());
  }
  m.parsed_version = *parsed;
  // No downgrade, and nothing to do for the running version.
  if (!(m.parsed_version > current)) return std::optional<UpdateManifest>();

  // A null notes value is treated like an absent one.
  if (auto notes = doc.find("notes"); notes != doc.end() && !notes->is_null()) {
    if (!notes->is_string()) return fault("`notes` is not a text");
    m.notes = notes->get<std::string>();
  }
  if (auto date = doc.find("pub_date"); date != doc.end() && !date->is_null()) {
    if (!date->is_string() || !is_rfc3339_date_time(date->get_ref<const std::string&>())) {
      return fault("`pub_date` is not an RFC 3339 date-time");
    }
    m.pub_date = date->get<std::string>();
  }

  auto platforms = doc.find("platforms");
  if (platforms == doc.end()) return fault("no `platforms`");
  if (!platforms->is_object()) return fault("`platforms` is not an object");
  // Only the entry for target is validated; other platforms' entries may hold anything.
  auto entry = platforms->find(std::string(target));
  const std::string where = "`platforms." + std::string(target);
  if (entry == platforms->end())
    return fault("no entry for " + std::string(target) + " in `platforms`");
  if (!entry->is_object()) return fault(where + "` is not an object");

  auto url = entry->find("url");
  if (url == entry->end()) return fault("no " + where + ".url`");
  if (!url->is_string()) return fault(where + ".url` is not a text");
  m.url = url->get<std::string>();
  if (!is_https_url(m.url)) return fault(where + ".url` is not an https URL: " + m.url);

  auto signature = entry->find("signature");
  if (signature == entry->end()) return fault("no " + where + ".signature`");
  if (!signature->is_string()) return fault(where + ".signature` is not a text");
  auto text = support::decode_base64(signature->get_ref<const std::string&>());
  if (!text) return fault(where + ".signature` is not Base64");
  auto sig = support::parse_minisign_signature(*text);
  if (!sig) return fault(where + ".signature`: " + sig.error());
  m.signature = std::move(*sig);
  return std::optional<UpdateManifest>(std::move(m));
}

Result<PackageFile> PackageFile::create() {
  std::string dir = temp_root();
  // O_TMPFILE makes a file with no name in dir, so it vanishes when the descriptor closes.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A file system without unnamed files: a named one, removed at once.
    std::string templ = dir + "/tavro-download-XXXXXX";
    fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) return make_error(os_error("cannot create a file for the download in " + dir));
    ::unlink(templ.c_str());
  }
  return PackageFile(fd);
}

// The moved-from object holds -1, so its destructor closes nothing.
PackageFile::PackageFile(PackageFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

// A self-move is skipped; otherwise this object's descriptor is closed before it takes the
// other's.
PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PackageFile::~PackageFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> PackageFile::append(std::string_view bytes) {
  auto written = write_all(fd_, bytes.data(), bytes.size());
  if (!written) return written;
  // size_ grows only after every byte is written. After a failed write some bytes may be in the
  // file while size_ is unchanged.
  size_ += bytes.size();
  return {};
}

Result<std::string> write_verified_installer(const PackageFile& package,
                                             const support::MinisignPublicKey& key,
                                             const support::MinisignSignature& signature) {
  // The verifier starts before anything is created, so a key that does not match the signature
  // leaves no folder behind.
  auto verifier = support::MinisignVerifier::start(key, signature);
  if (!verifier) return make_error("Signature verification failed: " + verifier.error());

  std::string folder = temp_root() + "/tavro-update-XXXXXX";
  // mkdtemp creates the folder with mode 0700 and replaces the XXXXXX suffix in place.
  if (!::mkdtemp(folder.data())) return make_error(os_error("cannot create the install folder"));
  std::string path = folder + "/installer";
  auto discard = [&](std::string why) {
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
    return make_error(std::move(why));
  };
  // O_EXCL and O_NOFOLLOW refuse an existing file or a symlink at the path.
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) return discard(os_error("cannot create the installer file"));
  // The creation mode passes through the umask; the file must be exactly 0700.
  if (::fchmod(out, 0700) != 0) {
    ::close(out);
    return discard(os_error("cannot set the installer's mode"));
  }

  // The bytes checked are the bytes written: read once, hashed and written together.
  std::vector<char> buffer(1 << 20);
  // pread reads by position, so the package descriptor's own offset is neither used nor moved.
  // Reading stops at the size counted by append.
  std::uint64_t offset = 0;
  while (offset < package.size()) {
    ssize_t n = ::pread(package.fd(), buffer.data(), buffer.size(), off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 before the counted size is reached means the file is shorter than recorded.
    if (n <= 0) {
      ::close(out);
      return discard(n < 0 ? os_error("cannot read the download") : "the download is cut short");
    }
    verifier->update(std::string_view(buffer.data(), std::size_t(n)));
    if (auto w = write_all(out, buffer.data(), std::size_t(n)); !w) {
      ::close(out);
      return discard("cannot write the installer: " + w.error());
    }
    offset += std::uint64_t(n);
  }
  // The signature is judged only after all bytes are written, so on a mismatch the written
  // installer is deleted.
  if (auto verified = verifier->finish(); !verified) {
    ::close(out);
    return discard("Signature verification failed: " + verified.error());
  }
  // fsync makes sure the bytes are on disk before the installer runs; a failed close counts as a
  // write failure too.
  if (::fsync(out) != 0 || ::close(out) != 0)
    return discard(os_error("cannot write the installer"));
  return path;
}

Result<void> start_detached(const std::string& path) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  // This program ignores SIGPIPE, and ignored signals survive exec.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  // Resets SIGPIPE to its default in the child, and the empty mask unblocks every signal there.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  // POSIX_SPAWN_SETSID starts a new session, so the installer does not share this program's
  // session or process group.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Only standard input is replaced; standard output and error are inherited.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

  std::string arg0 = path;
  // argv needs mutable char pointers, hence the copy of path.
  char* argv[] = {arg0.data(), nullptr};
  int rc = 0;
  // A file just written may still be open for writing in a child that another thread
  // forked at that moment; that passes within moments.
  for (int attempt = 0; attempt < 50; ++attempt) {
    pid_t pid = 0;
    rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
    // Any result other than ETXTBSY ends the loop, success or another error; at most 50 tries 20
    // ms apart, about one second in all.
    if (rc != ETXTBSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
  if (rc != 0) return make_error(std::string("cannot start the installer: ") + std::strerror(rc));
  return {};
}

}  // namespace tavro::shell
