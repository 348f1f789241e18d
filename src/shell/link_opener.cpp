/*
 * Provides the "shell" service, whose one command, open, hands an address to the desktop backend
 * once it passes two checks. handle reads the path argument and refuses it if it holds a NUL or
 * fails link_address_allowed. It then moves the responder into a shared pointer so that the
 * asynchronous open_uri callback can resolve or reject the request later. link_address_allowed
 * decodes UTF-8 with ICU's U8_NEXT and tests the first character after the scheme with
 * is_unicode_word_char. Any other command is rejected at once.
 */
#include "shell/link_opener.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <memory>
#include <string>

#include "shell/app.hpp"
#include "shell/core.hpp"
#include "shell/service_args.hpp"
#include "shell/services.hpp"

namespace tavro::shell {

bool is_unicode_word_char(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  // Alphabetic is a binary property, not a general category, so it needs its own lookup; the mask
  // test below covers every mark subcategory at once.
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  if ((U_GET_GC_MASK(cp) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0) return true;
  return u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL) != 0;
}

bool link_address_allowed(std::string_view address) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {"mailto:", "tel:", "http://",
                                                                "https://"};
  for (std::string_view prefix : kPrefixes) {
    if (!address.starts_with(prefix)) continue;
    const auto* text = reinterpret_cast<const std::uint8_t*>(address.data());
    // U8_NEXT works on int32 offsets, so a longer address is judged on its first INT32_MAX bytes
    // only.
    const auto length = static_cast<std::int32_t>(
        std::min<std::size_t>(address.size(), static_cast<std::size_t>(INT32_MAX)));
    auto at = static_cast<std::int32_t>(prefix.size());
    // A bare prefix such as "tel:" has no character left and is refused.
    if (at >= length) return false;
    UChar32 first;
    // U8_NEXT moves at past the whole sequence and yields a negative value for an ill-formed one.
    U8_NEXT(text, at, length, first);
    if (first < 0 || !is_unicode_word_char(static_cast<char32_t>(first))) return false;
    // \w+ may stop after one character, so ".+" needs just one more character, any
    // but a line feed; an ill-formed byte is no character at all.
    if (at >= length) return false;
    UChar32 next;
    U8_NEXT(text, at, length, next);
    return next >= 0 && next != '\n';
  }
  return false;
}

namespace {

class LinkOpenerService : public Service {
 public:
  std::string_view name() const override { return "shell"; }
  std::string page_script() const override { return link_opener_page_script(); }

  // Returns true on every path, because each command routed to this service is answered here,
  // either by a rejection or later through the open callback.
  bool handle(App& app, std::string_view command, InvokeRequest& request) override {
    if (command != "open") {
      request.responder.reject("Command plugin:shell|" + std::string(command) +
                               " is not available in this build");
      return true;
    }
    auto path = ServiceArgs(request, command).string("path");
    if (!path) {
      request.responder.reject(path.error());
      return true;
    }
    // What is checked is what is opened: a C string would end at a NUL.
    if (path->find('\0') != std::string::npos) {
      request.responder.reject("Refused to open " + to_json_text(Json(*path)) +
                               ": the address contains a NUL character");
      return true;
    }
    if (!link_address_allowed(*path)) {
      request.responder.reject("Refused to open " + to_json_text(Json(*path)) +
                               ": only http://, https://, mailto: and tel: addresses are opened");
      return true;
    }
    // The callback may run after handle returns, so it shares ownership of the responder;
    // request.responder is not touched after this move.
    auto responder = std::make_shared<Responder>(std::move(request.responder));
    // The address is copied into the callback because *path goes out of scope when handle returns.
    detail::core_of(app)->backend->open_uri(*path, [responder, address = *path](Result<void> done) {
      if (done) {
        responder->resolve(nullptr);
      } else {
        responder->reject("Failed to open " + address + ": " + done.error());
      }
    });
    return true;
  }
};

}  // namespace

std::unique_ptr<Service> make_link_opener_service() {
  return std::make_unique<LinkOpenerService>();
}

}  // namespace tavro::shell
