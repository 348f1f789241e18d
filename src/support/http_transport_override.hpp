#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tavro::support {

// Where exchanges go in tests: host names sent to a port on 127.0.0.1 (the URL, the Host header
// and the TLS name stay as they are) and the CA file that vouches for the local server. Only test
// code installs one; nothing else, the environment included, can redirect the HTTP layer.
struct HttpTransportOverride {
  std::map<std::string, std::uint16_t> loopback_ports;
  std::string ca_file;
  // What the connection is made to: the address itself, or a name that must be looked up first.
  std::string loopback_host = "127.0.0.1";
};

// Applies to exchanges started afterwards; nullopt removes it.
void set_http_transport_override_for_tests(std::optional<HttpTransportOverride> override_);

}  // namespace tavro::support
