#include "shell/message.hpp"

#include <array>

namespace tavro::shell {

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

bool decode_base64(std::string_view text, std::vector<std::uint8_t>& out) {
  static constexpr auto table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
      t[static_cast<unsigned char>(chars[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  if (text.size() % 4 != 0) return false;
  out.clear();
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int pad = 0;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      int v;
      if (c == '=') {
        if (i + 4 != text.size() || j < 2) return false;
        ++pad;
        v = 0;
      } else {
        if (pad) return false;
        v = table[static_cast<unsigned char>(c)];
        if (v < 0) return false;
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return true;
}

namespace {

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

ParsedMessage refused(std::string why) {
  ParsedMessage m;
  m.error = std::move(why);
  return m;
}

}  // namespace

ParsedMessage parse_page_message(std::string_view body, std::string_view invoke_key) {
  if (body.size() > kMaxMessageBytes) {
    return refused("message of " + std::to_string(body.size()) + " bytes exceeds the limit of " +
                   std::to_string(kMaxMessageBytes) + " bytes");
  }
  if (json_nesting_depth(body, kMaxMessageDepth) > kMaxMessageDepth) {
    return refused("message nests deeper than " + std::to_string(kMaxMessageDepth) + " levels");
  }
  Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return refused("message is not valid JSON");
  if (!doc.is_object()) return refused("message is not a JSON object");

  auto key = doc.find("key");
  if (key == doc.end() || !key->is_string() ||
      !same_key(key->get_ref<const std::string&>(), invoke_key)) {
    ParsedMessage m;
    m.drop = true;
    m.error = "invoke key mismatch";
    return m;
  }

  auto cmd = doc.find("cmd");
  if (cmd == doc.end()) return refused("message has no field `cmd`");
  if (!cmd->is_string()) return refused("field `cmd` is not a string");

  auto url = doc.find("url");
  if (url == doc.end()) return refused("message has no field `url`");
  if (!url->is_string()) return refused("field `url` is not a string");
  auto main = doc.find("main");
  if (main == doc.end()) return refused("message has no field `main`");
  if (!main->is_boolean()) return refused("field `main` is not a boolean");

  ParsedMessage m;
  m.command = std::move(cmd->get_ref<std::string&>());
  m.url = std::move(url->get_ref<std::string&>());
  m.main_frame = main->get<bool>();
  auto args = doc.find("args");
  auto bytes = doc.find("bytes");
  if (args != doc.end() && bytes != doc.end()) {
    return refused("message has both `args` and `bytes`");
  }
  if (bytes != doc.end()) {
    if (!bytes->is_string()) return refused("field `bytes` is not a string");
    std::vector<std::uint8_t> raw;
    if (!decode_base64(bytes->get_ref<const std::string&>(), raw)) {
      return refused("field `bytes` is not valid Base64");
    }
    m.args = std::move(raw);
    return m;
  }
  if (args == doc.end()) return refused("message has no field `args`");
  if (!args->is_object()) return refused("field `args` is not a JSON object");
  m.args = std::move(*args);
  return m;
}

}  // namespace tavro::shell
