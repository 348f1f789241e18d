#pragma once

#include <string_view>

namespace tavro::runtime {

inline constexpr std::string_view kLogPrefix = "[Tavro Native Runtime] ";

// Writes kLogPrefix, text and a line feed to standard output in one write(2),
// serialised with every other log line of the process so lines never interleave.
// A standard output that is closed, full or broken drops the line: logging never
// stops the runtime and never throws for an I/O failure.
void log_line(std::string_view text);

}  // namespace tavro::runtime
