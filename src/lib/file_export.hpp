#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tavro::app {

// Admits a path whose folder, once canonical, lies in or below the application data folder
// (XDG data home + the application identifier) or the user's Downloads folder. Answers the path
// exactly as given; a path holding a NUL is refused first.
support::Result<std::string> validate_write_path(std::string_view path);

// Creates or truncates the file at an admitted path and writes the bytes. A symbolic link at the
// file's own name is never followed, and only a regular file is written (a FIFO, device or socket
// at that name is refused without waiting). Blocks on disk I/O; run it off the task workers.
support::Result<void> write_file_bytes(std::string_view path,
                                       std::span<const std::uint8_t> contents);

}  // namespace tavro::app
