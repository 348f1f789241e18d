#include "runtime/native_runtime/heartbeat.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "build_settings.hpp"
#include "support/http.hpp"

namespace tavro::runtime {

const std::string& session_base() {
  static const std::string base =
      "https://" + std::string(settings::kMakerApiHost) + "/tavro/session";
  return base;
}

std::int64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : seconds;
}

HeartbeatRequest build_heartbeat_request(std::string_view token, std::string_view session_id,
                                         std::string_view fingerprint, std::int64_t unix_seconds) {
  nlohmann::ordered_json body;
  body["deviceFingerprint"] = std::string(fingerprint);
  body["integrityHash"] = "native-" + std::to_string(unix_seconds < 0 ? 0 : unix_seconds);
  body["sessionId"] = std::string(session_id);

  HeartbeatRequest request;
  request.url = session_base() + "/heartbeat";
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  // Texts from the client are UTF-8; a stray invalid byte becomes U+FFFD rather
  // than failing the heartbeat.
  request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return request;
}

support::Result<double> parse_heartbeat_progress(std::string_view body) {
  // The JSON reader takes a NUL for the end of its input; no JSON text holds one, so a body
  // with a NUL is refused here rather than read up to it.
  if (const auto nul = body.find('\0'); nul != std::string_view::npos) {
    return support::make_error("Parse error: NUL byte at offset " + std::to_string(nul) +
                               " of the body");
  }
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& error) {
    return support::make_error(std::string("Parse error: ") + error.what());
  }
  if (!document.is_object()) return 0.0;
  const auto progress = document.find("progress");
  if (progress == document.end() || !progress->is_number()) return 0.0;
  return progress->get<double>();
}

}  // namespace tavro::runtime

namespace tavro::runtime {

asio::awaitable<support::Result<double>> send_heartbeat(std::string token, std::string session_id,
                                                        std::string fingerprint,
                                                        std::chrono::milliseconds time_limit) {
  HeartbeatRequest built =
      build_heartbeat_request(token, session_id, fingerprint, unix_seconds_now());
  support::HttpRequest request;
  request.method = "POST";
  request.url = std::move(built.url);
  for (auto& [name, value] : built.headers) {
    request.headers.push_back({std::move(name), std::move(value)});
  }
  request.body = std::move(built.body);
  request.time_limit = time_limit;

  // A fresh client for this one exchange; a token that is no valid header value is
  // refused by the HTTP layer before anything is sent.
  support::Result<support::HttpResponse> response =
      co_await support::http_exchange(std::move(request));
  if (!response) co_return support::make_error("Network error: " + response.error());

  const int status = response->status;
  if (status >= 200 && status <= 299) {
    if (!response->body) co_return support::make_error("Parse error: " + response->body.error());
    co_return parse_heartbeat_progress(*response->body);
  }
  const std::string text = response->body ? *response->body : std::string();
  co_return support::make_error("HTTP " + std::to_string(status) + ": " + text);
}

}  // namespace tavro::runtime
