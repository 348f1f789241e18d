#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/service.hpp"

namespace tavro::shell {

struct SqlServiceOptions {
  // The SQLite features to treat as missing; unset: the linked library is probed.
  std::optional<std::vector<std::string>> missing_features;
};

// The "sql" service: SQLite databases in the application's configuration folder
// (or in memory) for the pages, with load, execute, select and close.
//
// A database file has one connection in the process, shared by every page that
// loaded it and closed when the last of them closes it or ends. "sqlite::memory:"
// is private to the page that loads it. Each database runs its statements one at a
// time, in the order they arrived, on the task runtime.
std::unique_ptr<Service> make_sql_service(SqlServiceOptions options = {});

}  // namespace tavro::shell
