/*
 * Maps each RuntimeStatus value to the lower-case name reported to the web client.
 */
#include "runtime/native_runtime/runtime_status.hpp"

namespace tavro::runtime {

std::string_view runtime_status_name(RuntimeStatus status) {
  // The switch has no default, so a new enum value without a case can be flagged by the compiler's
  // switch warnings.
  switch (status) {
    case RuntimeStatus::starting:
      return "starting";
    case RuntimeStatus::recovering:
      return "recovering";
    case RuntimeStatus::running:
      return "running";
    case RuntimeStatus::paused:
      return "paused";
    case RuntimeStatus::offline:
      return "offline";
    case RuntimeStatus::syncing:
      return "syncing";
    case RuntimeStatus::shutting_down:
      return "shutting_down";
  }
  return "starting";  // unreachable: every value is listed above
}

}  // namespace tavro::runtime
