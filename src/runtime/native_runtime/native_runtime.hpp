#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/native_runtime/cell.hpp"
#include "runtime/native_runtime/runtime_status.hpp"

namespace tavro::runtime {

// Handle on the runtime's five shared cells. Copies (and clone()) share the
// cells; each cell is freed with its last handle. Each cell is its own lock,
// taken for one read or one write; only a reader of status and uptime together
// holds two, status first.
class NativeRuntime {
 public:
  using StatusCell = Cell<RuntimeStatus>;
  using UptimeCell = Cell<std::uint64_t>;
  using TextCell = Cell<std::optional<std::string>>;
  using FingerprintCell = Cell<std::string>;

  // Computes the device fingerprint, logs its first 16 characters and creates
  // the cells (starting, 0, absent, absent, the fingerprint). The counterpart
  // of the runtime's "new" (a keyword here).
  static NativeRuntime create();

  NativeRuntime clone() const { return *this; }

  // Starts the detached runtime thread on a copy of this handle. A thread that
  // cannot be created is fatal ("failed to spawn thread: ...").
  void start() const;

  // Set paused / running and log the change while holding the status lock.
  void pause() const;
  void resume() const;
  // Makes both credentials present, one lock at a time, then logs.
  void set_auth(std::string token, std::string session_id) const;
  // Sets shutting_down; no line, no wake-up: the loop sees it at its next read.
  void shutdown() const;

  StatusCell& status() const { return *status_; }
  UptimeCell& uptime_seconds() const { return *uptime_seconds_; }
  TextCell& auth_token() const { return *auth_token_; }
  TextCell& session_id() const { return *session_id_; }
  FingerprintCell& device_fingerprint() const { return *device_fingerprint_; }

 private:
  explicit NativeRuntime(std::string fingerprint);

  std::shared_ptr<StatusCell> status_;
  std::shared_ptr<UptimeCell> uptime_seconds_;
  std::shared_ptr<TextCell> auth_token_;
  std::shared_ptr<TextCell> session_id_;
  std::shared_ptr<FingerprintCell> device_fingerprint_;
};

}  // namespace tavro::runtime
