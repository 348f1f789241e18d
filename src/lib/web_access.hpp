#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tavro::app {

// Admits only an absolute https URL whose host is one of the five service hosts.
support::Result<void> validate_https_url(std::string_view url);

// GET without credentials; the body text on 2xx, else "HTTP <code>: <body>".
asio::awaitable<support::Result<std::string>> fetch_public(std::string url);

// GET, POST, PUT or DELETE (by exact method text) with "Content-Type: application/json" and
// "Authorization: Bearer <token>"; the body is sent only when present and not empty.
asio::awaitable<support::Result<std::string>> fetch_authenticated(std::string url,
                                                                  std::string token,
                                                                  std::optional<std::string> method,
                                                                  std::optional<std::string> body);

}  // namespace tavro::app
