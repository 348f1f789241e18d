#pragma once

#include <memory>

#include "shell/resources.hpp"
#include "shell/service.hpp"
#include "support/http.hpp"

namespace tavro::shell {

// A request that `fetch` built for the page: checked against the call's URL
// scope, owned by the page, never sent (no later step of the request is
// granted).
struct HttpRequestResource final : Resource {
  explicit HttpRequestResource(support::HttpRequest r) : request(std::move(r)) {}
  const support::HttpRequest request;
};

// The "http" service: `fetch` builds a request resource for a URL inside the
// scope of the grants that allowed the call.
std::unique_ptr<Service> make_http_service();

}  // namespace tavro::shell
