/*
 * Reports a failed unwrap on standard error as a panic line giving file, line and column, followed
 * by the parser's error. It flushes stderr so the report appears before unwinding starts, then
 * throws BuildPanic carrying the message part alone.
 */
#include "manifest/panic.hpp"

#include <cstdio>

namespace tavro::manifest {

void panic_unwrap(std::string_view error, const std::source_location& where) {
  std::string message = "called `Result::unwrap()` on an `Err` value: ";
  message += error;
  std::string line = "thread '<unnamed>' panicked at ";
  line += where.file_name();
  line += ':' + std::to_string(where.line()) + ':' + std::to_string(where.column()) + ":\n";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  throw BuildPanic(message);
}

}  // namespace tavro::manifest
