#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace tavro::runtime {

// "https://" + the maker's API host + "/tavro/session".
const std::string& session_base();

struct HeartbeatRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
};

// Whole seconds since 1970 on the wall clock; 0 for a clock set before 1970.
std::int64_t unix_seconds_now();

// The POST of one heartbeat: session base + "/heartbeat", Content-Type then
// Authorization, and the compact body {"deviceFingerprint","integrityHash","sessionId"}.
HeartbeatRequest build_heartbeat_request(std::string_view token, std::string_view session_id,
                                         std::string_view fingerprint, std::int64_t unix_seconds);

// The progress of a 2xx answer's body: the top-level member "progress" when it is
// a JSON number, else 0; "Parse error: ..." when the body is not JSON.
support::Result<double> parse_heartbeat_progress(std::string_view body);

// The system sets no time-out on the exchange, but the loop's next status check
// waits for it; an exchange that has not ended after this long is given up as a
// "Network error: " naming the expiry.
inline constexpr std::chrono::milliseconds kHeartbeatTimeLimit = std::chrono::seconds(120);

// One heartbeat exchange on a fresh HTTP client: progress, or "Network error: ...",
// "HTTP <code>: <body>", "Parse error: ...". time_limit is shortened only by tests.
asio::awaitable<support::Result<double>> send_heartbeat(
    std::string token, std::string session_id, std::string fingerprint,
    std::chrono::milliseconds time_limit = kHeartbeatTimeLimit);

}  // namespace tavro::runtime
