/*
 * Creates and drives the NativeRuntime handle. create computes the fingerprint and fills the five
 * cells. start gives a copy of the handle to a detached thread that runs the heartbeat loop. The
 * control methods write the shared cells, which that loop reads once per cycle.
 */
#include "runtime/native_runtime/native_runtime.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "runtime/native_runtime/fingerprint.hpp"
#include "runtime/native_runtime/heartbeat_loop.hpp"
#include "runtime/native_runtime/log.hpp"

namespace tavro::runtime {

namespace {

// The log shows "fp-" and the first 13 digits, never the whole fingerprint.
constexpr std::size_t kLoggedFingerprintChars = 16;

}  // namespace

NativeRuntime::NativeRuntime(std::string fingerprint)
    : status_(std::make_shared<StatusCell>("status", RuntimeStatus::starting)),
      uptime_seconds_(std::make_shared<UptimeCell>("uptime_seconds", 0)),
      auth_token_(std::make_shared<TextCell>("auth_token", std::nullopt)),
      session_id_(std::make_shared<TextCell>("session_id", std::nullopt)),
      device_fingerprint_(
          std::make_shared<FingerprintCell>("device_fingerprint", std::move(fingerprint))) {}

NativeRuntime NativeRuntime::create() {
  std::string fingerprint = compute_device_fingerprint();
  // substr clamps to the string's length, so a fingerprint shorter than 16 characters is logged
  // whole.
  log_line("Device fingerprint: " + fingerprint.substr(0, kLoggedFingerprintChars));
  return NativeRuntime(std::move(fingerprint));
}

void NativeRuntime::start() const {
  try {
    // The thread owns its own clone, so the cells stay alive after the caller's handles are gone;
    // nothing joins the detached thread.
    std::thread([runtime = clone()]() mutable {
      runtime_thread_main(std::move(runtime));
    }).detach();
  } catch (const std::system_error& error) {
    fatal_error(std::string("failed to spawn thread: ") + error.what());
  }
}

void NativeRuntime::pause() const {
  // The store and its log line happen under one lock, so concurrent pause and resume calls log in
  // the order they take effect.
  status_->with_lock([](RuntimeStatus& status) {
    status = RuntimeStatus::paused;
    log_line("Runtime paused");
  });
}

void NativeRuntime::resume() const {
  status_->with_lock([](RuntimeStatus& status) {
    status = RuntimeStatus::running;
    log_line("Runtime resumed");
  });
}

void NativeRuntime::set_auth(std::string token, std::string session_id) const {
  auth_token_->store(std::move(token));
  session_id_->store(std::move(session_id));
  log_line("Auth configured for native heartbeat");
}

void NativeRuntime::shutdown() const { status_->store(RuntimeStatus::shutting_down); }

}  // namespace tavro::runtime
