#pragma once

#include <string_view>

namespace tavro::runtime {

// Thrown by fatal_error on the runtime thread to end that thread: it unwinds the
// heartbeat loop up to runtime_thread_main, which returns. Not a std::exception,
// so generic handlers on the way do not swallow it.
struct RuntimeThreadExit {};

// Marks the current thread as the runtime thread for as long as it lives.
class RuntimeThreadScope {
 public:
  RuntimeThreadScope();
  ~RuntimeThreadScope();
  RuntimeThreadScope(const RuntimeThreadScope&) = delete;
  RuntimeThreadScope& operator=(const RuntimeThreadScope&) = delete;

 private:
  bool previous_;
};

bool on_runtime_thread();

// Exit code of a fatal error outside the runtime thread.
inline constexpr int kFatalExitCode = 101;

// Writes the message and a line feed to standard error, then ends the runtime
// thread (by throwing RuntimeThreadExit) when called on it, else the process
// with kFatalExitCode.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace tavro::runtime
