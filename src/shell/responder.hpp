#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/json.hpp"

namespace tavro::shell {

// One-shot answer channel of one invoke request. Callable from any thread; the
// answer reaches the page on the main thread. A responder destroyed without an
// answer rejects the call once, so a page never waits forever.
class Responder {
 public:
  // Receives the finished answer envelope (JSON text); called at most once.
  using Sink = std::function<void(std::string envelope)>;

  Responder() = default;
  explicit Responder(Sink sink);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(const Json& value);
  void reject(const Json& value);
  // Resolves with a value already written as JSON text (one well-formed value), for
  // answers whose member order matters or that are too large to build twice.
  void resolve_json_text(std::string_view json_text);
  // False once answered, or for a default-constructed responder.
  bool pending() const;

 private:
  void answer(bool ok, const Json& value);
  void answer_text(bool ok, std::string_view value_text);
  // The first answer's envelope goes to the sink; later ones are dropped.
  void send(std::string envelope);
  struct Shared {
    Sink sink;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<Shared> shared_;
};

// The text that a dropped responder rejects with.
inline constexpr const char* kDroppedAnswerText = "the command ended without sending an answer";

// Answer envelope understood by the bridge script.
std::string answer_envelope(bool ok, const Json& value);
std::string answer_envelope_text(bool ok, std::string_view value_text);

}  // namespace tavro::shell
