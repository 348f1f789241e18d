#pragma once

#include <string_view>

namespace tavro::app {

// Exit code of every start-up that cannot go on.
inline constexpr int kStartupExitCode = 101;

// Writes the message and a line feed to standard error and ends the process at
// once with kStartupExitCode.
[[noreturn]] void startup_failure(std::string_view message);

}  // namespace tavro::app
