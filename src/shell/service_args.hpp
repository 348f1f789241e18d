#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invoke.hpp"
#include "support/result.hpp"

namespace tavro::shell {

// Reads a service command's arguments, with the shell's argument error texts:
// "invalid args `<key>` for command `<command>`: <why>".
class ServiceArgs {
 public:
  ServiceArgs(const InvokeRequest& request, std::string_view command)
      : args_(request.object()), command_(command) {}

  support::Result<std::string> string(std::string_view key) const;
  // Absent or null: nullopt.
  support::Result<std::optional<std::string>> optional_string(std::string_view key) const;
  // An unsigned 64-bit integer.
  support::Result<std::uint64_t> u64(std::string_view key) const;
  // The value under key; nullptr when absent or null.
  support::Result<const Json*> optional(std::string_view key) const;

  support::Error invalid(std::string_view key, std::string_view why) const;
  support::Error wrong_type(std::string_view key, const Json& got, std::string_view expected) const;

 private:
  const Json* args_;  // nullptr for a byte payload
  std::string command_;
};

// A JSON array of byte values (0 to 255) appended to out, a std::string or a vector of
// bytes; false for anything else.
template <class Bytes>
bool read_byte_array(const Json& value, Bytes& out) {
  if (!value.is_array()) return false;
  out.reserve(out.size() + value.size());
  for (const auto& b : value) {
    if (!b.is_number_unsigned() || b.template get<std::uint64_t>() > 255) return false;
    out.push_back(static_cast<typename Bytes::value_type>(b.template get<std::uint64_t>()));
  }
  return true;
}

// How an argument error names a value it did not expect ("string \"x\"", "integer `3`").
std::string describe_json_value(const Json& value);

}  // namespace tavro::shell
