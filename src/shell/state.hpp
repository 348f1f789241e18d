#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace tavro::shell {

// Managed state: exactly one value per type, looked up by type. Values are never
// removed while the application runs, so a pointer handed out stays valid.
class ManagedState {
 public:
  // False (and the value is dropped) when a value of that type is already held.
  template <class T, class... Args>
  bool emplace(Args&&... args) {
    std::unique_lock lock(mutex_);
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
    if (!inserted) return false;
    it->second = std::make_shared<T>(std::forward<Args>(args)...);
    return true;
  }

  template <class T>
  T* get() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  void clear() {
    std::unordered_map<std::type_index, std::shared_ptr<void>> gone;
    {
      std::unique_lock lock(mutex_);
      gone.swap(values_);
    }
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace tavro::shell
