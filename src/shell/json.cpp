#include "shell/json.hpp"

#include <charconv>
#include <optional>
#include <string_view>

namespace tavro::shell {

namespace {

// Writes what the JSON library's own writer writes, member for member, without its setup per
// value. Strings that need escapes or checks, numbers with fractions and binary values go to
// that writer one at a time.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void write(const Json& v) {
    switch (v.type()) {
      case Json::value_t::null:
        out_ += "null";
        return;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_unsigned:
        integer(v.get<Json::number_unsigned_t>());
        return;
      case Json::value_t::number_integer:
        integer(v.get<Json::number_integer_t>());
        return;
      case Json::value_t::string: {
        const auto& text = v.get_ref<const Json::string_t&>();
        if (plain(text)) {
          quoted(text);
        } else {
          library(v);
        }
        return;
      }
      case Json::value_t::object: {
        const auto& members = v.get_ref<const Json::object_t&>();
        out_ += '{';
        bool first = true;
        for (const auto& [name, member] : members) {
          if (!first) out_ += ',';
          first = false;
          if (plain(name)) {
            quoted(name);
          } else {
            library(Json(name));
          }
          out_ += ':';
          write(member);
        }
        out_ += '}';
        return;
      }
      case Json::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const Json& item : v.get_ref<const Json::array_t&>()) {
          if (!first) out_ += ',';
          first = false;
          write(item);
        }
        out_ += ']';
        return;
      }
      default:  // floating point, binary, discarded
        library(v);
        return;
    }
  }

 private:
  // Printable ASCII other than the two characters that take a backslash.
  static bool plain(std::string_view text) {
    for (char c : text) {
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
  }
  void quoted(std::string_view text) {
    out_ += '"';
    out_ += text;
    out_ += '"';
  }
  template <class N>
  void integer(N n) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out_.append(digits, end);
  }
  void library(const Json& v) {
    if (!serializer_) {
      serializer_.emplace(nlohmann::detail::output_adapter<char>(out_), ' ',
                          Json::error_handler_t::replace);
    }
    serializer_->dump(v, false, false, 0);
  }

  std::string& out_;
  std::optional<nlohmann::detail::serializer<Json>> serializer_;
};

}  // namespace

void append_json_text(std::string& out, const Json& value) { Writer(out).write(value); }

}  // namespace tavro::shell
