/*
 * Bodies of the main-thread commands. Each takes a shared NativeRuntime handle and forwards to it
 * or reads its locked cells. update_tray_status also rewrites the tray's menu lines held in
 * TrayState and the icon's tooltip.
 */
#include "lib/runtime_commands.hpp"

#include "runtime/native_runtime/log.hpp"
#include "support/text_format.hpp"

namespace tavro::app {

std::string pause_runtime(const runtime::NativeRuntime& runtime) {
  runtime.pause();
  return "paused";
}

std::string resume_runtime(const runtime::NativeRuntime& runtime) {
  runtime.resume();
  return "running";
}

void set_native_auth(const runtime::NativeRuntime& runtime, std::string token,
                     std::string session_id) {
  runtime.set_auth(std::move(token), std::move(session_id));
}

// Clears the token and the session id with two separate stores, then logs the change.
void clear_native_auth(const runtime::NativeRuntime& runtime) {
  runtime.auth_token().store(std::nullopt);
  runtime.session_id().store(std::nullopt);
  runtime::log_line("Auth cleared \u2014 native heartbeats disabled");
}

void update_tray_status(shell::App& app, TrayState& tray, const std::string& status,
                        double progress, std::uint64_t heartbeats) {
  // Formatted once, so the menu line and the tooltip show the same progress text.
  const std::string percent = support::format_fixed2(progress);
  tray.with_lock([&](std::optional<TrayState::Items>& items) {
    // If setup has not stored the items yet, or the lock is poisoned and fn is skipped, the menu
    // lines stay as they are. The tooltip below is still updated.
    if (!items) return;
    (void)items->status_item.set_text("Tavro Runtime: " + support::to_upper_full(status));
    (void)items->progress_item.set_text("Progress: " + percent +
                                        "% | Heartbeats: " + std::to_string(heartbeats));
  });
  // Looked up by the id that setup gave the icon. The tooltip takes the status as given, not
  // upper-cased.
  if (auto icon = app.tray_by_id(kTrayId)) {
    (void)icon->set_tooltip("Mekron Tavro | " + status + " | " + percent + "%");
  }
}

shell::Json get_runtime_status(const runtime::NativeRuntime& runtime) {
  // The two locks nest in a fixed order: status first, then uptime. Code that takes both should
  // follow the same order.
  return runtime.status().with_lock([&](runtime::RuntimeStatus& status) {
    return runtime.uptime_seconds().with_lock([&](std::uint64_t& uptime) {
      shell::Json answer = shell::Json::object();
      answer["status"] = std::string(runtime::runtime_status_name(status));
      answer["uptimeSeconds"] = uptime;
      return answer;
    });
  });
}

std::string get_device_fingerprint(const runtime::NativeRuntime& runtime) {
  return runtime.device_fingerprint().load();
}

}  // namespace tavro::app
