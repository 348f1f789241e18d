#include "shell/responder.hpp"

#include <utility>

namespace tavro::shell {

std::string answer_envelope(bool ok, const Json& value) {
  std::string text = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  text += to_json_text(value);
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

void Responder::answer(bool ok, const Json& value) {
  if (!shared_) return;
  if (shared_->answered.exchange(true, std::memory_order_acq_rel)) return;
  auto sink = std::move(shared_->sink);
  if (sink) sink(answer_envelope(ok, value));
}

}  // namespace tavro::shell
