// Update verification throughput: the updater's minisign check of a 50 MB package, read
// from its file as an install reads it, against `minisign -V` on the same file and
// signature. Run through bench/minisign_bench.sh for medians and the ratio.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/minisign.hpp"

// Passed to posix_spawnp so the child inherits this process's environment, including the PATH it
// searches for the program.
extern char** environ;

namespace {

namespace fs = std::filesystem;
// Decimal megabytes: 50,000,000 bytes, used both for the package size and for the bytes-processed
// rate.
constexpr std::size_t kPackageBytes = 50 * 1000 * 1000;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the command with its stdout and stderr sent to /dev/null and returns its exit code; -1 if
// it could not be spawned or did not exit normally. The arguments are taken by value because argv
// needs writable char pointers from data().
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A package, a throw-away key pair and the package's signature, made once.
struct Fixture {
  fs::path dir;
  fs::path package, pub, sig;
  Fixture() {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable buffer.
    std::string templ = (fs::temp_directory_path() / "tavro-minisign-bench-XXXXXX").string();
    dir = mkdtemp(templ.data());
    package = dir / "package.bin";
    pub = dir / "key.pub";
    sig = dir / "package.bin.minisig";
    std::vector<char> bytes(kPackageBytes);
    // A xorshift generator with a fixed non-zero seed fills the package with the same
    // pseudo-random bytes on every run; each byte is the low 8 bits of the state.
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& b : bytes) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = char(x);
    }
    std::ofstream(package, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    std::string sec = (dir / "key.sec").string();
    // The key pair is made without a password so signing needs no prompt; the || short-circuits,
    // so signing is skipped when key generation fails.
    if (run({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec}) != 0 ||
        run({"minisign", "-S", "-s", sec, "-m", package.string(), "-x", sig.string()}) != 0) {
      throw std::runtime_error("minisign could not make the fixture");
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  // Built on the first call by either benchmark and shared by both; its destructor removes the
  // directory at exit.
  static Fixture f;
  return f;
}

void BM_UpdaterVerify(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string key_text = read_file(f.pub);
  const std::string sig_text = read_file(f.sig);
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    // The key and signature are parsed and the verifier started inside the loop, so each iteration
    // pays the whole cost of one check.
    auto key = tavro::support::parse_minisign_public_key(key_text);
    auto sig = tavro::support::parse_minisign_signature(sig_text);
    auto verifier = tavro::support::MinisignVerifier::start(key.value(), sig.value());
    int fd = ::open(f.package.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n;
    // Reads 1 MiB chunks until read returns 0 at end of file or -1 on error.
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
      verifier->update(std::string_view(buffer.data(), std::size_t(n)));
    }
    ::close(fd);
    if (!verifier->finish().ok()) state.SkipWithError("verification failed");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kPackageBytes));
}
// Real time is used because the tool's work runs in a child process, whose CPU time is not charged
// to the benchmark thread; both benchmarks use it so they compare.
BENCHMARK(BM_UpdaterVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MinisignTool(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (run({"minisign", "-V", "-q", "-p", f.pub.string(), "-x", f.sig.string(), "-m",
             f.package.string()}) != 0) {
      state.SkipWithError("minisign -V failed");
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kPackageBytes));
}
BENCHMARK(BM_MinisignTool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
