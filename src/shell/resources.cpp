/*
 * Implements the table of page-made resources. by_id_ holds each resource with its owner, by_page_
 * indexes ids per page load, and first_live_ records per window which loads have ended. Every
 * access takes mutex_. A resource being removed is moved into a local holder that is destroyed
 * only after the lock is released, so its destructor may call back into the table.
 */
#include "shell/resources.hpp"

#include <vector>

namespace tavro::shell {

std::string unknown_resource_text(std::uint64_t rid) {
  return "resource id " + std::to_string(rid) + " is invalid";
}

ResourceTable::~ResourceTable() {
  // The entries are swapped out under the lock and destroyed with `gone` after the guard's scope
  // has ended.
  std::map<std::uint64_t, Entry> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(by_id_);
    by_page_.clear();
  }
}

// Called with mutex_ held. Load 0 means no page. Once load 3 of a window is released, first_live_
// is 4, so loads 2 and 3 have ended and load 4 is live; a window never released has no entry and
// counts as live.
bool ResourceTable::ended(const PageRef& owner) const {
  if (owner.page_load == 0) return true;
  auto it = first_live_.find(owner.window_label);
  return it != first_live_.end() && owner.page_load < it->second;
}

std::uint64_t ResourceTable::add(const PageRef& owner, std::shared_ptr<Resource> resource) {
  std::unique_lock lock(mutex_);
  // The id is used up even when the add is refused, which keeps ids from being reused.
  const std::uint64_t rid = ++last_id_;
  if (!resource || ended(owner)) {
    lock.unlock();
    resource.reset();  // destroyed outside the lock
    return rid;
  }
  by_id_.emplace(rid, Entry{owner, std::move(resource)});
  by_page_[owner].insert(rid);
  return rid;
}

std::shared_ptr<Resource> ResourceTable::find(const PageRef& owner, std::uint64_t rid) const {
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(rid);
  // Another page's id is answered exactly like an unknown one.
  if (it == by_id_.end() || it->second.owner != owner) return nullptr;
  return it->second.resource;
}

Result<void> ResourceTable::close(const PageRef& owner, std::uint64_t rid) {
  std::shared_ptr<Resource> gone;
  {
    std::lock_guard lock(mutex_);
    auto it = by_id_.find(rid);
    if (it == by_id_.end() || it->second.owner != owner) {
      return support::make_error(unknown_resource_text(rid));
    }
    gone = std::move(it->second.resource);
    by_id_.erase(it);
    auto page = by_page_.find(owner);
    if (page != by_page_.end()) {
      page->second.erase(rid);
      if (page->second.empty()) by_page_.erase(page);
    }
  }
  return {};
}

void ResourceTable::release(const PageRef& owner) {
  std::vector<std::shared_ptr<Resource>> gone;
  {
    std::lock_guard lock(mutex_);
    if (owner.page_load != 0) {
      auto& first = first_live_[owner.window_label];
      // The mark only rises, so releasing an older load after a newer one does not reopen
      // anything.
      if (first <= owner.page_load) first = owner.page_load + 1;
    }
    auto page = by_page_.find(owner);
    // Returning here still leaves the end mark set above.
    if (page == by_page_.end()) return;
    gone.reserve(page->second.size());
    for (std::uint64_t rid : page->second) {
      auto it = by_id_.find(rid);
      if (it == by_id_.end()) continue;
      gone.push_back(std::move(it->second.resource));
      by_id_.erase(it);
    }
    by_page_.erase(page);
  }
}

std::size_t ResourceTable::count(const PageRef& owner) const {
  std::lock_guard lock(mutex_);
  auto page = by_page_.find(owner);
  return page == by_page_.end() ? 0 : page->second.size();
}

}  // namespace tavro::shell
