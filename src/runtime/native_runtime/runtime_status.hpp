#pragma once

#include <cstdint>
#include <string_view>

namespace tavro::runtime {

// The runtime's status. recovering, offline and syncing are named but never set.
enum class RuntimeStatus : std::uint8_t {
  starting,
  recovering,
  running,
  paused,
  offline,
  syncing,
  shutting_down,
};

// The text name reported to the web client ("starting", ..., "shutting_down").
std::string_view runtime_status_name(RuntimeStatus status);

}  // namespace tavro::runtime
