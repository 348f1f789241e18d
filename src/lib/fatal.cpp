/*
 * Reports a fatal start-up message on standard error and ends the process at once.
 */
#include "lib/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tavro::app {

void startup_failure(std::string_view message) {
  std::string line(message);
  line += '\n';
  // _Exit does not flush stdio, so both streams are flushed here, stdout first.
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(kStartupExitCode);
}

}  // namespace tavro::app
