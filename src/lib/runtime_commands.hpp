#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/tray_state.hpp"
#include "runtime/native_runtime/native_runtime.hpp"
#include "shell/app.hpp"
#include "shell/json.hpp"

namespace tavro::app {

inline constexpr std::string_view kTrayId = "main-tray";

// The seven commands that run on the main thread.
std::string pause_runtime(const runtime::NativeRuntime& runtime);   // "paused"
std::string resume_runtime(const runtime::NativeRuntime& runtime);  // "running"
void set_native_auth(const runtime::NativeRuntime& runtime, std::string token,
                     std::string session_id);
void clear_native_auth(const runtime::NativeRuntime& runtime);
void update_tray_status(shell::App& app, TrayState& tray, const std::string& status,
                        double progress, std::uint64_t heartbeats);
// {"status": <name>, "uptimeSeconds": <uptime>}, read under the status lock, then the
// uptime lock, held together.
shell::Json get_runtime_status(const runtime::NativeRuntime& runtime);
std::string get_device_fingerprint(const runtime::NativeRuntime& runtime);

}  // namespace tavro::app
