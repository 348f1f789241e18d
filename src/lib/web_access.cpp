/*
 * Guards outgoing web requests. Every URL is parsed, must use https, and must name one of five
 * configured hosts; the request then goes to the parsed URL's serialised form. Both fetches share
 * send, which turns transport errors, unread bodies and non-2xx statuses into error texts.
 * fetch_authenticated also adds JSON and bearer headers and limits the method.
 */
#include "lib/web_access.hpp"

#include <array>

#include "build_settings.hpp"
#include "support/http.hpp"
#include "support/url.hpp"

namespace tavro::app {

using support::make_error;
using support::Result;

namespace {

// Hosts are compared as exact text, so a subdomain of an allowed host is refused.
constexpr std::array<std::string_view, 5> kAllowedHosts = {
    settings::kContentCdnHost, settings::kWebsiteHost, settings::kMakerApiHost,
    settings::kContentApiHost, settings::kContentApicdnHost};

// Some("host"), with quotes and backslashes inside escaped.
std::string debug_form(const std::optional<std::string>& host) {
  // A URL with no host reads "URL host not allowed: None".
  if (!host) return "None";
  std::string out = "Some(\"";
  for (char c : *host) {
    // For example, the host a"b is shown as Some("a\"b").
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

// The URL to send: the serialisation of the URL that passed the check, so the client connects
// to exactly the host that was checked, whatever its own parser would make of the raw text.
Result<std::string> checked_url(std::string_view text) {
  Result<support::Url> url = support::parse_url(text);
  if (!url) return make_error("Invalid URL: " + url.error());
  if (url->scheme != "https") return make_error("Only https URLs are allowed");
  bool allowed = false;
  for (std::string_view host : kAllowedHosts)
    allowed = allowed || (url->host && *url->host == host);
  if (!allowed) return make_error("URL host not allowed: " + debug_form(url->host));
  return url->href();
}

asio::awaitable<Result<std::string>> send(support::HttpRequest request) {
  Result<support::HttpResponse> answer = co_await support::http_exchange(std::move(request));
  if (!answer) co_return make_error("Request failed: " + answer.error());
  support::HttpResponse& response = answer.value();
  if (!response.body) co_return make_error("Read body failed: " + response.body.error());
  // Any status outside 200 to 299 is an error. For example, a 404 with body "no" gives "HTTP 404:
  // no".
  if (response.status < 200 || response.status > 299) {
    co_return make_error("HTTP " + std::to_string(response.status) + ": " + response.body.value());
  }
  co_return std::move(response.body).value();
}

}  // namespace

Result<void> validate_https_url(std::string_view url) {
  Result<std::string> checked = checked_url(url);
  // Only the verdict is kept; the serialised URL is dropped.
  if (!checked) return make_error(checked.error());
  return {};
}

asio::awaitable<Result<std::string>> fetch_public(std::string url) {
  Result<std::string> target = checked_url(url);
  if (!target) co_return make_error(target.error());
  support::HttpRequest request;
  request.url = std::move(target).value();
  co_return co_await send(std::move(request));
}

asio::awaitable<Result<std::string>> fetch_authenticated(std::string url, std::string token,
                                                         std::optional<std::string> method,
                                                         std::optional<std::string> body) {
  Result<std::string> target = checked_url(url);
  if (!target) co_return make_error(target.error());
  support::HttpRequest request;
  request.url = std::move(target).value();
  // GET is used unless the method is exactly upper-case POST, PUT or DELETE. For example, "post",
  // "PATCH" or no method all give GET.
  request.method = "GET";
  if (method && (*method == "POST" || *method == "PUT" || *method == "DELETE")) {
    request.method = *method;
  }
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  // An empty body counts as no body, so the request goes out without one.
  if (body && !body->empty()) request.body = std::move(body);
  co_return co_await send(std::move(request));
}

}  // namespace tavro::app
