#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/invoke.hpp"
#include "support/result.hpp"

namespace tavro::app {

enum class Runs { Inline, Task };

struct CommandRow {
  std::string_view name;
  Runs runs;
};

// The 24 own commands in table order.
extern const std::array<CommandRow, 24> kCommands;

// The invoke handler: matches the name exactly, decodes the arguments in table
// order and answers; task commands run on the shell's task runtime. False when no
// command has that name.
bool invoke_dispatch(shell::App& app, shell::InvokeRequest& request);

// Reads one request's arguments under fixed keys, with the dispatch's error texts.
class ArgReader {
 public:
  explicit ArgReader(const shell::InvokeRequest& request)
      : command_(request.command), args_(request.object()) {}

  support::Result<std::string> string(std::string_view key) const;
  support::Result<std::optional<std::string>> optional_string(std::string_view key) const;
  support::Result<double> number(std::string_view key) const;
  // A non-negative JSON integer within range: no sign, fraction or exponent.
  support::Result<std::uint64_t> u64(std::string_view key) const;
  // A JSON array of integers from 0 to 255.
  support::Result<std::vector<std::uint8_t>> bytes(std::string_view key) const;

  template <class T>
  support::Result<T*> state(const shell::App& app) const {
    if (T* value = app.try_state<T>()) return value;
    return support::make_error("state not managed for field `state` on command `" + command_ +
                               "`. You must call `.manage()` before using this command");
  }

 private:
  // The value under key; nullptr when absent and `optional`.
  support::Result<const shell::Json*> lookup(std::string_view key, bool optional) const;
  support::Error mismatch(std::string_view key, const std::string& why) const;

  std::string command_;
  const shell::Json* args_;  // nullptr for a bytes payload
};

}  // namespace tavro::app
