#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shell/invoke.hpp"

namespace tavro::shell {

// Limits on what a page may post; anything beyond is refused, never built.
inline constexpr std::size_t kMaxMessageBytes = 64u << 20;
inline constexpr std::size_t kMaxMessageDepth = 128;

// A page message after the bridge's checks. `drop` means: no answer at all (the
// invoke key did not match); otherwise `error` empty means a valid request.
struct ParsedMessage {
  bool drop = false;
  std::string error;  // why the message was refused (shown to the page and logged)
  std::string command;
  InvokeArgs args = Json::object();
  std::string url;          // the sending document's URL, as the bridge read it
  bool main_frame = false;  // sent from the window's top frame
};

// Parses {"key": text, "cmd": text, "args": object, "url": text, "main": bool}, or the
// same with "bytes": base64 in place of "args".
// The key is read and compared (in constant time) before anything else is judged: a message
// without this run's key, or whose key cannot be read, is dropped, whatever else is wrong.
ParsedMessage parse_page_message(std::string_view body, std::string_view invoke_key);

namespace detail {
// The reading of a message whose key has passed, its size and bytes checked, as the JSON
// reader reads it in full: the result parse_page_message gives for every such message.
ParsedMessage read_page_message(std::string_view body);
}  // namespace detail

// The first top-level member "key" of a message, read in one pass without parsing the rest;
// nullopt when it cannot be read as a JSON string.
std::optional<std::string> read_invoke_key(std::string_view body);

// Deepest nesting of arrays and objects in a JSON text, counting no further than limit+1;
// strings are skipped, nothing else is judged.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

bool decode_base64(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace tavro::shell
