#pragma once

// The body of an own-scheme answer as a GInputStream that reads straight from
// the shared buffer, without a copy.

#include <gio/gio.h>

#include <memory>
#include <string>

namespace tavro::shell::gtk {

GInputStream* new_asset_stream(std::shared_ptr<const std::string> body);

}  // namespace tavro::shell::gtk
