#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "shell/invoke.hpp"

namespace tavro::shell {

class App;

// A service reachable from pages as "plugin:<name>|<command>", subject to the
// capability check. Called on the main thread.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string_view name() const = 0;
  // Script run in every own page with the page's bridge API object as argument: a
  // JavaScript function expression, or empty for none.
  virtual std::string page_script() const { return {}; }
  // Handles one command (the part after "|"). False when the service has no such
  // command; the request and its responder must then be left untouched.
  virtual bool handle(App& app, std::string_view command, InvokeRequest& request) = 0;
  // A page load has ended (navigation, reload, web view gone). The core has already
  // released the page's listeners, channels and resources.
  virtual void page_released(App&, const PageRef&) {}
};

// Handles a command of a service whose commands each answer at once: false when the
// command is not one of them; otherwise run() gives the answer or its error text.
template <class Run>
bool answer_at_once(std::span<const std::string_view> commands, std::string_view command,
                    InvokeRequest& request, Run&& run) {
  if (std::find(commands.begin(), commands.end(), command) == commands.end()) return false;
  auto answer = run();
  if (answer) {
    request.responder.resolve(*answer);
  } else {
    request.responder.reject(answer.error());
  }
  return true;
}

}  // namespace tavro::shell
