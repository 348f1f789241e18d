#pragma once

// Runs a shell on its own main thread with the headless backend; the test thread
// plays the page and the user through the driver.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/backends/headless/headless_backend.hpp"
#include "shell/builder.hpp"

namespace tavro::shell::testing {

// A local stand-in for the application's capability grants: the listed service
// commands for own pages and for https pages of one host, in the window "main".
struct FakeGrants {
  std::set<std::string> granted;
  std::string remote_prefix = "https://allowed.example/";
  std::mutex mutex;
  std::vector<std::string> checked;  // every command that was checked

  AccessControl access(bool lists_own_commands = false) {
    AccessControl a;
    a.lists_own_commands = lists_own_commands;
    a.authorize = [this](std::string_view command, std::string_view window, std::string_view,
                         const Origin& origin) -> Result<std::vector<Grant>> {
      {
        std::lock_guard lock(mutex);
        checked.emplace_back(command);
      }
      bool origin_ok = origin.main_frame && (origin.own() || origin.url.starts_with(remote_prefix));
      if (!granted.count(std::string(command)) || window != "main" || !origin_ok) {
        return support::make_error("refused");
      }
      return std::vector<Grant>{Grant{}};
    };
    return a;
  }
  std::vector<std::string> checked_commands() {
    std::lock_guard lock(mutex);
    return checked;
  }
};

class RunningShell {
 public:
  using MakeBuilder = std::function<Builder(std::unique_ptr<Backend>)>;
  explicit RunningShell(const MakeBuilder& make = nullptr) {
    auto backend = std::make_unique<headless::HeadlessBackend>();
    driver = backend->driver();
    builder =
        std::make_unique<Builder>(make ? make(std::move(backend)) : Builder(std::move(backend)));
  }
  ~RunningShell() { stop(); }

  void start(ShellConfig config = {}) {
    loop_ = std::thread([this, config = std::move(config)]() mutable {
      auto ran = builder->run(std::move(config));
      run_ok = ran.ok();
      finished = true;
    });
    while (!finished && !driver->wait_running(std::chrono::milliseconds(5))) {
    }
  }
  void stop() {
    if (!loop_.joinable()) return;
    driver->stop();
    loop_.join();
  }

  std::shared_ptr<headless::Driver> driver;
  std::unique_ptr<Builder> builder;
  std::atomic<bool> run_ok{false};
  std::atomic<bool> finished{false};

 private:
  std::thread loop_;
};

}  // namespace tavro::shell::testing
