#pragma once

// The body of an own-scheme answer as a GInputStream: read straight from the
// shared buffer without a copy, or decoded from its Brotli stream as the engine
// reads, so that no read holds the main thread for long.

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "shell/backend.hpp"

namespace tavro::shell::gtk {

GInputStream* new_asset_stream(std::shared_ptr<const std::string> body);
// The stream's bytes are borrowed and must outlive the GInputStream.
GInputStream* new_asset_stream(std::span<const std::uint8_t> brotli);
// The answer's body either way; length is -1 when it is known only once decoded.
GInputStream* new_asset_stream(const AssetResponse& answer, gint64* length);

}  // namespace tavro::shell::gtk
