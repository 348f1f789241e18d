#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "support/result.hpp"

namespace tavro::app {

// One poll of the website's token endpoint for this device: the session text on 200, the error
// "pending" on 404, "HTTP <code>: <body>" for any other status.
asio::awaitable<support::Result<std::string>> fetch_tavro_token(std::string device_id);

}  // namespace tavro::app
