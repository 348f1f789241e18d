#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/native_runtime/fatal.hpp"

namespace tavro::runtime {

// One value behind one lock. An operation that throws while it holds the lock
// leaves the value in an unknown state: the cell marks itself broken and the
// failure is fatal, and every later use of the cell is fatal as well (see
// fatal_error for what "fatal" means on which thread).
template <class T>
class Cell {
 public:
  Cell(std::string_view name, T value) : name_(name), value_(std::move(value)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  // Runs fn(value) under the lock and returns its result. Cells may be nested
  // (a caller may hold one cell's lock while taking another's).
  template <class F>
  decltype(auto) with_lock(F&& fn) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (broken_) {
      lock.unlock();
      fatal_error(broken_message());
    }
    try {
      return std::forward<F>(fn)(value_);
    } catch (const RuntimeThreadExit&) {
      // A nested cell already reported its own failure.
      broken_ = true;
      throw;
    } catch (const std::exception& error) {
      broken_ = true;
      lock.unlock();
      fatal_error(failure_message(error.what()));
    } catch (...) {
      broken_ = true;
      lock.unlock();
      fatal_error(failure_message("unknown exception"));
    }
  }

  T load() {
    return with_lock([](T& value) { return value; });
  }

  void store(T value) {
    with_lock([&](T& current) { current = std::move(value); });
  }

 private:
  std::string broken_message() const {
    return "fatal: the runtime's " + name_ + " lock is broken: an earlier holder failed";
  }
  std::string failure_message(std::string_view what) const {
    return "fatal: failed while holding the runtime's " + name_ + " lock: " + std::string(what);
  }

  std::mutex mutex_;
  bool broken_ = false;
  const std::string name_;
  T value_;
};

}  // namespace tavro::runtime
