#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/json.hpp"
#include "shell/responder.hpp"

namespace tavro::shell {

// Where a request came from: the pages the shell serves itself, or another page.
struct Origin {
  enum class Kind { OwnPages, RemotePage };
  Kind kind = Kind::OwnPages;
  std::string url;  // the remote page's URL; empty for own pages
  // From the window's top frame. A subframe's request is refused unless a grant
  // admits subframes (none does).
  bool main_frame = true;

  bool own() const { return kind == Kind::OwnPages; }
};

// One document load in one window: the page that made a request, and the owner of
// what that request leaves behind (listeners, channels, resources).
struct PageRef {
  std::string window_label;
  std::uint64_t page_load = 0;

  auto operator<=>(const PageRef&) const = default;
};

// One grant that the capability check matched for a request; services read their
// command scope through it.
struct Grant {
  std::optional<std::uint64_t> scope_number;
};

// The arguments of a request: a JSON object, or a raw byte payload.
using InvokeArgs = std::variant<Json, std::vector<std::uint8_t>>;

struct InvokeRequest {
  std::string command;  // exactly as the page sent it
  InvokeArgs args = Json::object();
  std::string window_label;
  std::string webview_label;
  PageRef page;  // the page load that sent the request
  Origin origin;
  std::vector<Grant> grants;  // empty when no check was needed
  Responder responder;

  bool has_bytes() const { return std::holds_alternative<std::vector<std::uint8_t>>(args); }
  // The arguments object; nullptr for a byte payload.
  const Json* object() const { return std::get_if<Json>(&args); }
};

}  // namespace tavro::shell
