#include "shell/message.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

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

// A left-to-right reader of the few JSON pieces the key check needs. It never recurses
// and reads each byte at most once.
class KeyScanner {
 public:
  explicit KeyScanner(std::string_view text) : s_(text) {}

  // The value of the first top-level member "key" when it is a string; nullopt when the text
  // does not begin as a JSON object up to that member, or the member is missing or no string.
  std::optional<std::string> key() {
    skip_space();
    if (!take('{')) return std::nullopt;
    skip_space();
    if (take('}')) return std::nullopt;
    while (true) {
      skip_space();
      auto name = string();
      if (!name) return std::nullopt;
      skip_space();
      if (!take(':')) return std::nullopt;
      skip_space();
      if (*name == "key") return string();
      if (!skip_value()) return std::nullopt;
      skip_space();
      if (!take(',')) return std::nullopt;
    }
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  bool take(char c) {
    if (at_end() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  void skip_space() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  std::optional<char32_t> hex4() {
    if (s_.size() - i_ < 4) return std::nullopt;
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = hex(s_[i_++]);
      if (d < 0) return std::nullopt;
      v = (v << 4) | static_cast<char32_t>(d);
    }
    return v;
  }
  static void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // A JSON string with its escapes decoded.
  std::optional<std::string> string() {
    if (!take('"')) return std::nullopt;
    std::string out;
    while (!at_end()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) return std::nullopt;
      char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::nullopt;
          if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::nullopt;
          if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            if (!take('\\') || !take('u')) return std::nullopt;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, *cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }
  // Steps over one value without judging it beyond its extent: strings and bracket nesting.
  bool skip_value() {
    if (at_end()) return false;
    if (s_[i_] == '"') return skip_string();
    if (s_[i_] != '{' && s_[i_] != '[') {
      const std::size_t start = i_;
      while (!at_end() && std::string_view(",}] \t\n\r").find(s_[i_]) == std::string_view::npos) {
        ++i_;
      }
      return i_ > start;
    }
    std::size_t depth = 0;
    while (!at_end()) {
      char c = s_[i_];
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      ++i_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }
  bool skip_string() {
    ++i_;  // the opening quotation mark
    while (!at_end()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (at_end()) return false;
        ++i_;
      }
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Reads the message in one pass of the JSON reader, keeping only the members the shell uses
// and refusing, as soon as it is met, a level of nesting beyond the limit. The members are
// built as the reader would build them: a repeated member keeps its last value.
class MessageReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Members absent from the message stay discarded.
  Json cmd = Json(Json::value_t::discarded);
  Json url = Json(Json::value_t::discarded);
  Json main = Json(Json::value_t::discarded);
  Json args = Json(Json::value_t::discarded);
  Json bytes = Json(Json::value_t::discarded);
  bool object = false;    // the text is a JSON object
  bool too_deep = false;  // stopped at a level beyond the limit

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(number_integer_t v) { return value(v); }
  bool number_unsigned(number_unsigned_t v) { return value(v); }
  bool number_float(number_float_t v, const string_t&) { return value(v); }
  bool string(string_t& v) { return value(std::move(v)); }
  bool binary(binary_t& v) { return value(std::move(v)); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    if (depth_ == 1) {
      target_ = member(name);
    } else if (inside_kept()) {
      element_ = &open_.back()->get_ref<Json::object_t&>()[std::move(name)];
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  Json* member(std::string_view name) {
    if (name == "cmd") return &cmd;
    if (name == "url") return &url;
    if (name == "main") return &main;
    if (name == "args") return &args;
    if (name == "bytes") return &bytes;
    return nullptr;  // read, judged as JSON, not kept
  }

  // Puts a value read at the current depth where it belongs; nullptr when it is not kept.
  Json* place(Json&& v) {
    if (depth_ == 1) {
      if (target_ == nullptr) return nullptr;
      *target_ = std::move(v);
      return target_;
    }
    if (!inside_kept()) return nullptr;
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *element_ = std::move(v);
    return element_;
  }

  template <class V>
  bool value(V&& v) {
    if (depth_ >= 1) place(Json(std::forward<V>(v)));
    return true;
  }

  bool open(Json::value_t kind) {
    if (depth_ == kMaxMessageDepth) {
      too_deep = true;
      return false;
    }
    if (depth_ == 0) {
      object = kind == Json::value_t::object;
      depth_ = 1;
      return true;
    }
    Json* made = place(Json(kind));
    ++depth_;
    if (made != nullptr) open_.push_back(made);
    return true;
  }

  // The innermost open array or object is one that is kept.
  bool inside_kept() const { return depth_ >= 2 && open_.size() == depth_ - 1; }

  bool close() {
    if (inside_kept()) open_.pop_back();
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;    // arrays and objects open, the message itself the first
  Json* target_ = nullptr;   // the kept member being read, at depth 1
  Json* element_ = nullptr;  // the member of the innermost open object being read
  std::vector<Json*> open_;  // the kept arrays and objects open, outermost first
};

// A string at text[i] whose text is its value: no escape, no control character, nothing beyond
// ASCII. On success i is past its closing quotation mark.
std::optional<std::string_view> plain_string_at(std::string_view text, std::size_t& i) {
  if (i >= text.size() || text[i] != '"') return std::nullopt;
  const std::size_t start = ++i;
  // Eight bytes at a time while none of them is a quotation mark, a backslash, below 0x20 or
  // above 0x7e; the word that holds one is then read a byte at a time.
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, sizeof w);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t slash = w ^ (kOnes * '\\');
    const std::uint64_t stop = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                               ((w - kOnes * 0x20) & ~w) | (w + kOnes) | w;
    if ((stop & kHighs) != 0) break;
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') return text.substr(start, i++ - start);
    if (c == '\\' || c < 0x20 || c > 0x7e) return std::nullopt;
  }
  return std::nullopt;
}

// Arguments as JSON.stringify writes the common ones: no space, strings without escapes in
// plain printable ASCII, integers of up to 18 digits without fraction or exponent, true, false,
// null, arrays and objects of these. Read directly, they give the value the JSON reader
// builds (a repeated member keeps its last value); anything else is left to the reader. The
// caller has bounded the nesting.
class PlainArgs {
 public:
  explicit PlainArgs(std::string_view text) : s_(text) {}

  std::optional<Json> read() {
    Json value;
    if (!this->value(value) || i_ != s_.size()) return std::nullopt;
    return value;
  }

 private:
  bool value(Json& out) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return object(out);
      case '[':
        return array(out);
      case '"': {
        auto text = string();
        if (!text) return false;
        out = std::string(*text);
        return true;
      }
      case 't':
        return word("true", out, true);
      case 'f':
        return word("false", out, false);
      case 'n':
        return word("null", out, nullptr);
      default:
        return number(out);
    }
  }
  template <class V>
  bool word(std::string_view text, Json& out, V v) {
    if (s_.substr(i_, text.size()) != text) return false;
    i_ += text.size();
    out = v;
    return true;
  }
  bool object(Json& out) {
    ++i_;  // {
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    return items('}', [&] {
      auto name = string();
      if (!name || i_ >= s_.size() || s_[i_++] != ':') return false;
      return value(members[std::string(*name)]);
    });
  }
  bool array(Json& out) {
    ++i_;  // [
    out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    return items(']', [&] { return value(elements.emplace_back()); });
  }
  // Items read by item() and parted by commas, up to the closing bracket.
  template <class Item>
  bool items(char close, Item item) {
    if (i_ < s_.size() && s_[i_] == close) {
      ++i_;
      return true;
    }
    while (true) {
      if (!item() || i_ >= s_.size()) return false;
      const char c = s_[i_++];
      if (c == close) return true;
      if (c != ',') return false;
    }
  }
  std::optional<std::string_view> string() { return plain_string_at(s_, i_); }
  // -?(0|[1-9][0-9]*), at most 18 digits: it fits both integer kinds, as the reader keeps it.
  bool number(Json& out) {
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    const std::size_t start = i_;
    std::uint64_t v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
      v = v * 10 + std::uint64_t(s_[i_++] - '0');
    const std::size_t digits = i_ - start;
    if (digits == 0 || digits > 18 || (digits > 1 && s_[start] == '0')) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    if (negative) {
      out = -static_cast<std::int64_t>(v);
    } else {
      out = v;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The form the bridge writes: {"key":…,"cmd":…,"args":{…},"url":…,"main":…}, its members
// in that order, with no space, and the strings plain printable ASCII. Read directly, it
// needs the JSON reader only for args; anything else it leaves to the full reading, which
// gives the same result for this form.
class BridgeForm {
 public:
  explicit BridgeForm(std::string_view text) : s_(text) {}

  // The key, read first and without a copy; nullopt when the message does not begin in this
  // form, which leaves it to the key scanner.
  std::optional<std::string_view> key() {
    if (!literal(R"({"key":)")) return std::nullopt;
    return plain_string();
  }

  // The rest, read after key().
  std::optional<ParsedMessage> read() {
    ParsedMessage m;
    if (!literal(R"(,"cmd":)")) return std::nullopt;
    auto cmd = plain_string();
    if (!cmd || !literal(R"(,"args":)")) return std::nullopt;
    auto args = object_extent();
    if (!args || !literal(R"(,"url":)")) return std::nullopt;
    auto url = plain_string();
    if (!url || !literal(R"(,"main":)")) return std::nullopt;
    if (literal("true")) {
      m.main_frame = true;
    } else if (!literal("false")) {
      return std::nullopt;
    }
    if (!literal("}") || i_ != s_.size()) return std::nullopt;
    if (auto plain = PlainArgs(*args).read()) {
      m.args = std::move(*plain);
    } else {
      Json value = Json::parse(args->begin(), args->end(), nullptr, false);
      if (value.is_discarded()) return std::nullopt;
      m.args = std::move(value);
    }
    m.command = std::string(*cmd);
    m.url = std::string(*url);
    return m;
  }

 private:
  bool literal(std::string_view text) {
    if (s_.substr(i_, text.size()) != text) return false;
    i_ += text.size();
    return true;
  }
  // A string whose text is its value: no escape, no control character, nothing beyond ASCII.
  std::optional<std::string_view> plain_string() { return plain_string_at(s_, i_); }

  // An object's extent by its brackets, strings stepped over; no deeper than the message may
  // nest below its own level.
  std::optional<std::string_view> object_extent() {
    if (i_ >= s_.size() || s_[i_] != '{') return std::nullopt;
    const std::size_t start = i_;
    std::size_t depth = 0;
    bool in_string = false;
    for (; i_ < s_.size(); ++i_) {
      const char c = s_[i_];
      if (in_string) {
        if (c == '\\') {
          ++i_;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        if (++depth >= kMaxMessageDepth) return std::nullopt;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++i_;
          return s_.substr(start, i_ - start);
        }
      }
    }
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::string> read_invoke_key(std::string_view body) { return KeyScanner(body).key(); }

ParsedMessage parse_page_message(std::string_view body, std::string_view invoke_key) {
  // Nothing about a message is judged, or answered, before it has shown this run's key.
  BridgeForm form(body);
  std::optional<std::string> scanned;
  std::optional<std::string_view> key = form.key();
  if (!key && (scanned = read_invoke_key(body))) key = *scanned;
  if (!key || !same_key(*key, invoke_key)) {
    ParsedMessage m;
    m.drop = true;
    m.error = "invoke key mismatch";
    return m;
  }

  if (body.size() > kMaxMessageBytes) {
    return refused("message of " + std::to_string(body.size()) + " bytes exceeds the limit of " +
                   std::to_string(kMaxMessageBytes) + " bytes");
  }
  // The JSON reader stops at a NUL as at the end of its input; no JSON text holds one.
  if (auto nul = body.find('\0'); nul != std::string_view::npos) {
    return refused("message is not valid JSON: NUL byte at offset " + std::to_string(nul));
  }
  if (!scanned) {
    if (auto quick = form.read()) return std::move(*quick);
  }
  return detail::read_page_message(body);
}

namespace detail {

ParsedMessage read_page_message(std::string_view body) {
  MessageReader doc;
  if (!Json::sax_parse(body.data(), body.data() + body.size(), &doc)) {
    // Nesting beyond the limit is the refusal whatever else is wrong with the text, also
    // where the reader stopped before reaching it.
    if (doc.too_deep || json_nesting_depth(body, kMaxMessageDepth) > kMaxMessageDepth) {
      return refused("message nests deeper than " + std::to_string(kMaxMessageDepth) + " levels");
    }
    return refused("message is not valid JSON");
  }
  if (!doc.object) return refused("message is not a JSON object");

  if (doc.cmd.is_discarded()) return refused("message has no field `cmd`");
  if (!doc.cmd.is_string()) return refused("field `cmd` is not a string");
  if (doc.url.is_discarded()) return refused("message has no field `url`");
  if (!doc.url.is_string()) return refused("field `url` is not a string");
  if (doc.main.is_discarded()) return refused("message has no field `main`");
  if (!doc.main.is_boolean()) return refused("field `main` is not a boolean");

  ParsedMessage m;
  m.command = std::move(doc.cmd.get_ref<std::string&>());
  m.url = std::move(doc.url.get_ref<std::string&>());
  m.main_frame = doc.main.get<bool>();
  const bool has_args = !doc.args.is_discarded(), has_bytes = !doc.bytes.is_discarded();
  if (has_args && has_bytes) return refused("message has both `args` and `bytes`");
  if (has_bytes) {
    if (!doc.bytes.is_string()) return refused("field `bytes` is not a string");
    std::vector<std::uint8_t> raw;
    if (!decode_base64(doc.bytes.get_ref<const std::string&>(), raw)) {
      return refused("field `bytes` is not valid Base64");
    }
    m.args = std::move(raw);
    return m;
  }
  if (!has_args) return refused("message has no field `args`");
  if (!doc.args.is_object()) return refused("field `args` is not a JSON object");
  m.args = std::move(doc.args);
  return m;
}

}  // namespace detail

}  // namespace tavro::shell
