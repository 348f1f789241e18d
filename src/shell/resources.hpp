#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "shell/invoke.hpp"
#include "support/result.hpp"

namespace tavro::shell {

using support::Result;

// Something a page made through a service (an update, a request, an image...).
// Its destructor may run on any thread: one that holds GTK or WebKit objects posts
// their release to the main thread.
struct Resource {
  virtual ~Resource() = default;
};

// The resources of all pages, by id, each owned by the page load that made it.
// Thread-safe; a resource is never destroyed while the table's lock is held, so a
// destructor may use the table.
class ResourceTable {
 public:
  ResourceTable() = default;
  ResourceTable(const ResourceTable&) = delete;
  ResourceTable& operator=(const ResourceTable&) = delete;
  ~ResourceTable();

  // A new id: unique in the process, never 0, never reused. A resource added for a
  // page that has already been released (or for no page) is destroyed at once; its
  // id then names nothing.
  std::uint64_t add(const PageRef& owner, std::shared_ptr<Resource> resource);

  // The resource if the page owns it and it is a T; nullptr otherwise.
  template <class T>
  std::shared_ptr<T> get(const PageRef& owner, std::uint64_t rid) const {
    return std::dynamic_pointer_cast<T>(find(owner, rid));
  }

  // Drops one resource of the page; unknown ids and other pages' ids answer the
  // same error.
  Result<void> close(const PageRef& owner, std::uint64_t rid);

  // Drops everything the page owns; later adds for it (or for an earlier load of
  // its window) are refused.
  void release(const PageRef& owner);

  // How many resources the page owns.
  std::size_t count(const PageRef& owner) const;

 private:
  std::shared_ptr<Resource> find(const PageRef& owner, std::uint64_t rid) const;
  bool ended(const PageRef& owner) const;

  struct Entry {
    PageRef owner;
    std::shared_ptr<Resource> resource;
  };
  mutable std::mutex mutex_;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, Entry> by_id_;
  std::map<PageRef, std::set<std::uint64_t>> by_page_;
  // Per window, the first page load that may still own resources: loads are
  // numbered in order, so releasing one ends it and every earlier one.
  std::map<std::string, std::uint64_t, std::less<>> first_live_;
};

// The error text of close() for an id the page does not own.
std::string unknown_resource_text(std::uint64_t rid);

}  // namespace tavro::shell
