/*
 * Implements the one-shot answer channel and its envelope text. A Responder holds a shared block
 * with the sink and an atomic answered flag. answer and answer_text check pending(), build the
 * envelope and call send(), whose exchange on the flag lets only one answer reach the sink, even
 * when two threads answer at once. A moved-from responder holds no block and is never pending.
 * Destroying or move-assigning over an unanswered responder rejects it with kDroppedAnswerText.
 */
#include "shell/responder.hpp"

#include <utility>

namespace tavro::shell {

namespace {
std::string_view envelope_head(bool ok) {
  return ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
}
}  // namespace

std::string answer_envelope(bool ok, const Json& value) {
  std::string_view head = envelope_head(ok);
  std::string text;
  // Room for the common answers, a short text above all, without growing on the way.
  text.reserve(head.size() + 2 +
               (value.is_string() ? value.get_ref<const std::string&>().size() + 2 : 62));
  text += head;
  append_json_text(text, value);
  text += '}';
  return text;
}

std::string answer_envelope_text(bool ok, std::string_view value_text) {
  std::string_view head = envelope_head(ok);
  std::string text;
  text.reserve(head.size() + value_text.size() + 1);
  text += head;
  text += value_text;
  text += '}';
  return text;
}

Responder::Responder(Sink sink) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
}

Responder::Responder(Responder&& other) noexcept : shared_(std::move(other.shared_)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The responder being replaced is answered first, so its page is not left waiting.
    if (pending()) answer(false, kDroppedAnswerText);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Responder::~Responder() {
  if (pending()) answer(false, kDroppedAnswerText);
}

bool Responder::pending() const {
  // The acquire load pairs with the acq_rel exchange in send().
  return shared_ && !shared_->answered.load(std::memory_order_acquire);
}

void Responder::resolve(const Json& value) { answer(true, value); }
void Responder::reject(const Json& value) { answer(false, value); }

void Responder::resolve_json_text(std::string_view json_text) { answer_text(true, json_text); }

void Responder::answer(bool ok, const Json& value) {
  if (!pending()) return;
  send(answer_envelope(ok, value));
}

void Responder::answer_text(bool ok, std::string_view value_text) {
  if (!pending()) return;
  send(answer_envelope_text(ok, value_text));
}

void Responder::send(std::string envelope) {
  // exchange returns the previous value, so a second caller sees true and drops its envelope.
  if (shared_->answered.exchange(true, std::memory_order_acq_rel)) return;
  // The sink is moved out, so whatever it captured is released after its single call.
  auto sink = std::move(shared_->sink);
  if (sink) sink(std::move(envelope));
}

}  // namespace tavro::shell
