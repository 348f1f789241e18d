/*
 * Turns a command's JSON arguments into typed values, or into errors that all share one form.
 * string and u64 require their key, while optional_string accepts a missing key. All three go
 * through optional, which refuses a byte payload. wrong_type builds on invalid and names the
 * unexpected value with describe_json_value.
 */
#include "shell/service_args.hpp"

namespace tavro::shell {

std::string describe_json_value(const Json& value) {
  // Booleans and numbers show their own text in backquotes. Arrays are named only by kind, so
  // their contents never reach the message. Every remaining type, objects included, is called a
  // map.
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
    case Json::value_t::number_float:
      return "number `" + value.dump() + "`";
    case Json::value_t::string: {
      // Long texts are cut: the error names the value, it does not echo it.
      const auto& text = value.get_ref<const std::string&>();
      if (text.size() <= 64) return "string " + to_json_text(value);
      std::size_t cut = 64;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      return "string " + to_json_text(Json(text.substr(0, cut))) + "...";
    }
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

support::Error ServiceArgs::invalid(std::string_view key, std::string_view why) const {
  return support::make_error("invalid args `" + std::string(key) + "` for command `" + command_ +
                             "`: " + std::string(why));
}

support::Error ServiceArgs::wrong_type(std::string_view key, const Json& got,
                                       std::string_view expected) const {
  return invalid(
      key, "invalid type: " + describe_json_value(got) + ", expected " + std::string(expected));
}

support::Result<const Json*> ServiceArgs::optional(std::string_view key) const {
  // Without an object (a byte payload), every accessor fails here before any key is looked up.
  if (args_ == nullptr) return invalid(key, "expected an arguments object, not a bytes payload");
  auto it = args_->find(key);
  // A null value counts as absent, so a caller that needs the key must use contains() to tell the
  // two apart, as string and u64 do.
  if (it == args_->end() || it->is_null()) return static_cast<const Json*>(nullptr);
  return &*it;
}

support::Result<std::string> ServiceArgs::string(std::string_view key) const {
  auto value = optional(key);
  if (!value) return support::make_error(value.error());
  if (*value == nullptr) {
    // Null is a value of the wrong type, not a missing key.
    if (args_->contains(key)) return wrong_type(key, Json(), "a string");
    return invalid(key, "missing required key " + std::string(key));
  }
  if (!(*value)->is_string()) return wrong_type(key, **value, "a string");
  return (*value)->get<std::string>();
}

support::Result<std::uint64_t> ServiceArgs::u64(std::string_view key) const {
  auto value = optional(key);
  if (!value) return support::make_error(value.error());
  if (*value == nullptr) {
    if (args_->contains(key)) return wrong_type(key, Json(), "u64");
    return invalid(key, "missing required key " + std::string(key));
  }
  // Only JSON unsigned integers pass; a negative number or 3.0 is reported as a wrong type.
  if (!(*value)->is_number_unsigned()) return wrong_type(key, **value, "u64");
  return (*value)->get<std::uint64_t>();
}

support::Result<std::optional<std::string>> ServiceArgs::optional_string(
    std::string_view key) const {
  auto value = optional(key);
  if (!value) return support::make_error(value.error());
  // Unlike string, a null value is accepted here and gives nullopt rather than a type error.
  if (*value == nullptr) return std::optional<std::string>();
  if (!(*value)->is_string()) return wrong_type(key, **value, "a string");
  return std::optional<std::string>((*value)->get<std::string>());
}

}  // namespace tavro::shell
