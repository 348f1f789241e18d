#pragma once

#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.hpp"

namespace tavro::manifest {

// Thrown when a compiled-in value fails to parse while the manifest is built. It
// unwinds the builder (releasing what was built so far, newest first) and ends the
// start-up thread; whoever joins that thread turns it into the start-up failure.
class BuildPanic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes the failed-unwrap message with the parser's error to standard error and
// throws BuildPanic.
[[noreturn]] void panic_unwrap(std::string_view error, const std::source_location& where);

template <class T>
T unwrap(support::Result<T>&& result, const std::source_location& where) {
  if (!result.ok()) panic_unwrap(result.error(), where);
  return std::move(result).value();
}

}  // namespace tavro::manifest
