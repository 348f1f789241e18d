#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "shell/app.hpp"

namespace tavro::app {

// Managed state of the shell: the tray menu's status and progress lines, present
// together once setup has stored them. The lock is poisoned when an update throws
// while holding it; every later user then leaves the pair alone, silently.
class TrayState {
 public:
  struct Items {
    shell::MenuItem status_item;
    shell::MenuItem progress_item;
  };

  TrayState() = default;

  // Runs fn(std::optional<Items>&) under the lock; false (fn not run) when poisoned.
  template <class F>
  bool with_lock(F&& fn) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    try {
      std::forward<F>(fn)(items_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<Items> items_;
};

}  // namespace tavro::app
