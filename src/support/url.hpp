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

  // The component strings as the URL API shows them ("https:", "?q", "#f", "" when absent).
  std::string protocol() const;
  std::string hostname() const;
  std::string port_string() const;
  std::string host_and_port() const;
  std::string search() const;
  std::string hash() const;
};

// Parses input against an optional base. The error text is a short description
// of the fault (it is shown after "Invalid URL: ").
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The parser's state overrides, used to canonicalise a single component against an existing
// record (as the URL setters and URL Pattern do).
enum class UrlStateOverride {
  SchemeStart,
  Hostname,
  Port,
  PathStart,
  OpaquePath,
  Query,
  Fragment,
};

// Runs the parser on input with url as the record and the given state override. On failure the
// record may be partly modified.
Result<void> parse_url_component(std::string_view input, Url& url, UrlStateOverride state);

// The default port of a special scheme, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// The host parser: a serialised host (IPv4 dotted, IPv6 in brackets, ASCII domain or opaque
// host), or an error.
Result<std::string> parse_host(std::string_view input, bool is_opaque);

namespace detail {
// UTS #46 to-ASCII of a domain as the URL Standard asks it, handing ICU at most
// labels_per_call labels at a time (0: all at once; the parser uses a small fixed number).
// Exposed for tests.
Result<std::string> domain_to_ascii(std::string_view domain, std::size_t labels_per_call);
}  // namespace detail

}  // namespace tavro::support
