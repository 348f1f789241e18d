#include "shell/responder.hpp"

#include <utility>

namespace tavro::shell {

std::string answer_envelope(bool ok, const Json& value) {
  return answer_envelope_text(ok, to_json_text(value));
}

std::string answer_envelope_text(bool ok, std::string_view value_text) {
  std::string_view head = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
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
    if (pending()) answer(false, kDroppedAnswerText);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Responder::~Responder() {
  if (pending()) answer(false, kDroppedAnswerText);
}

bool Responder::pending() const {
  return shared_ && !shared_->answered.load(std::memory_order_acquire);
}

void Responder::resolve(const Json& value) { answer(true, value); }
void Responder::reject(const Json& value) { answer(false, value); }

void Responder::resolve_json_text(std::string_view json_text) { answer_text(true, json_text); }

void Responder::answer(bool ok, const Json& value) {
  if (!pending()) return;
  answer_text(ok, to_json_text(value));
}

void Responder::answer_text(bool ok, std::string_view value_text) {
  if (!shared_) return;
  if (shared_->answered.exchange(true, std::memory_order_acq_rel)) return;
  auto sink = std::move(shared_->sink);
  if (sink) sink(answer_envelope_text(ok, value_text));
}

}  // namespace tavro::shell
