#include "runtime/native_runtime/fatal.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tavro::runtime {

namespace {

thread_local bool g_runtime_thread = false;

}  // namespace

RuntimeThreadScope::RuntimeThreadScope() : previous_(g_runtime_thread) { g_runtime_thread = true; }

RuntimeThreadScope::~RuntimeThreadScope() { g_runtime_thread = previous_; }

bool on_runtime_thread() { return g_runtime_thread; }

void fatal_error(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  // Best effort: standard error may be gone too.
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  if (g_runtime_thread) throw RuntimeThreadExit{};
  // Other threads (the runtime thread among them) may still run; skip static
  // destructors and atexit handlers that could race with them.
  std::fflush(nullptr);
  std::_Exit(kFatalExitCode);
}

}  // namespace tavro::runtime
