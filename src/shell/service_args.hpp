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

// How an argument error names a value it did not expect ("string \"x\"", "integer `3`").
std::string describe_json_value(const Json& value);

}  // namespace tavro::shell
