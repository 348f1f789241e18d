#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tavro::shell {

using Json = nlohmann::json;

// The same text written at the end of out: compact JSON, with invalid UTF-8 in strings
// written as U+FFFD instead of throwing.
void append_json_text(std::string& out, const Json& value);

inline std::string to_json_text(const Json& value) {
  std::string text;
  append_json_text(text, value);
  return text;
}

}  // namespace tavro::shell
