/*
 * Polls the website once over HTTPS for this device's session token. A 404 gets its own error
 * text, "pending", separate from the errors for other statuses and transport failures.
 */
#include "lib/token_fetch.hpp"

#include "build_settings.hpp"
#include "support/http.hpp"
#include "support/percent.hpp"

namespace tavro::app {

using support::make_error;
using support::Result;

asio::awaitable<Result<std::string>> fetch_tavro_token(std::string device_id) {
  support::HttpRequest request;
  // Percent-encoded so that only unreserved characters stay literal, which keeps any id a single
  // query value.
  request.url = "https://" + std::string(settings::kWebsiteHost) +
                "/api/auth/tavro-token?deviceId=" +
                support::percent_encode(device_id, support::PercentSet::Unreserved);

  Result<support::HttpResponse> answer = co_await support::http_exchange(std::move(request));
  if (!answer) co_return make_error("tavro-token request failed: " + answer.error());
  support::HttpResponse& response = answer.value();
  // A body that failed to read is an error even for a 200 or a 404.
  if (!response.body) co_return make_error("Read body failed: " + response.body.error());
  if (response.status == 200) co_return std::move(response.body).value();
  if (response.status == 404) co_return make_error("pending");
  co_return make_error("HTTP " + std::to_string(response.status) + ": " + response.body.value());
}

}  // namespace tavro::app
