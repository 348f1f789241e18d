#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace tavro::support {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Takes a successful (2xx) response's body piece by piece as it arrives, in place of
// HttpResponse::body (which then stays empty). Runs on the HTTP engine's thread, so each call
// must be quick; false from either ends the exchange with an error.
struct HttpBodyStream {
  // Once, when the final response's status and headers are in (also for an empty body).
  std::function<bool(int status, const std::vector<HttpHeader>& headers)> start;
  // Each piece of the body, in order.
  std::function<bool(std::string_view bytes)> data;
};

// One HTTPS request. Only the headers listed here are added to the client's own minimum
// (Host, Accept, Content-Length).
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;  // sent only when present
  // Ends an exchange that takes longer with an error describing the expiry, even when the
  // status and headers have already arrived. None by default;
  // only callers whose exchange may bound itself set one.
  std::optional<std::chrono::milliseconds> time_limit;
  // Streams a successful response's body; other responses keep theirs in HttpResponse::body.
  std::optional<HttpBodyStream> stream;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // of the final response, in arrival order
  // The body decoded by the charset of "Content-Type", or why it could not be read whole
  // (the transfer broke after the status and headers had arrived).
  Result<std::string> body = std::string();

  // The first header of that name (case-insensitive).
  const std::string* header(std::string_view name) const;
};

// Checks the request before anything is sent: header names must be tokens, and header values
// valid field values (no control byte other than HTAB, no DEL).
Result<void> check_http_request(const HttpRequest& request);

// Called once, on an internal thread, when the exchange ends. The error is a description of why
// no response arrived.
using HttpCompletion = std::function<void(Result<HttpResponse>)>;

// Starts one exchange on a fresh client: a new connection that is closed afterwards, no time-out,
// no retry, no cache, no redirects, HTTPS only. All exchanges of the process share one
// event-driven engine (one thread, one libcurl multi handle) and one parsed trust store.
void start_http_exchange(HttpRequest request, HttpCompletion done);

// Asio form: completes on the handler's associated executor, with signature
// void(Result<HttpResponse>). Keeps that executor's work alive until the exchange ends.
template <class CompletionToken>
auto async_http_exchange(HttpRequest request, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(Result<HttpResponse>)>(
      [](auto handler, HttpRequest req) {
        using Handler = decltype(handler);
        auto work = asio::make_work_guard(handler);
        auto state = std::make_shared<std::pair<Handler, decltype(work)>>(std::move(handler),
                                                                          std::move(work));
        start_http_exchange(std::move(req), [state](Result<HttpResponse> result) {
          asio::post(state->second.get_executor(), [state, result = std::move(result)]() mutable {
            std::move(state->first)(std::move(result));
          });
          // Released only once post has returned: the executor's context may end as soon as
          // its work runs out, and post still touches it.
          state->second.reset();
        });
      },
      token, std::move(request));
}

// Coroutine form; resumes on the awaiting coroutine's executor.
asio::awaitable<Result<HttpResponse>> http_exchange(HttpRequest request);

}  // namespace tavro::support
