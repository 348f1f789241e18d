#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tavro::support {

// A URL record after the WHATWG URL Standard's basic URL parser.
struct Url {
  std::string scheme;                 // lower case, without ":"
  std::string username;               // percent-encoded
  std::string password;               // percent-encoded
  std::optional<std::string> host;    // serialised host; IPv6 in brackets
  std::optional<std::uint16_t> port;  // absent when default for the scheme
  std::string path;                   // serialised path (opaque or "/"-joined)
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  std::string href() const;    // the URL serialiser's output
  std::string origin() const;  // ASCII serialisation of the origin, "null" when opaque
};

// Parses input against an optional base. The error text is a short description
// of the fault (it is shown after "Invalid URL: ").
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

}  // namespace tavro::support
