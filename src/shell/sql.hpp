#pragma once

// The SQLite side of the "sql" service: where database files live, one connection
// with its statements, and rows written as JSON text.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/json.hpp"
#include "support/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tavro::shell::sql {

using support::Result;

// Largest text or blob that one value may have (SQLite's length limit).
inline constexpr int kMaxValueBytes = 256 << 20;
// Largest answer of one select, as JSON text; a larger result is an error.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{512} << 20;
// How long a statement waits for another process's lock before it fails.
inline constexpr int kBusyTimeoutMs = 1000;

// The application's configuration folder: $XDG_CONFIG_HOME (when absolute), else
// ~/.config, followed by the identifier. Nullopt when there is no home folder or the
// identifier is not a plain folder name.
std::optional<std::string> config_folder(std::string_view identifier);

// The file that `name` names inside `folder`, as a canonical path; creates the folder
// and the name's own folders. Refuses absolute names, ".." and symbolic links that
// lead out of the folder.
Result<std::string> database_path(const std::string& folder, std::string_view name);

// SQLite features the client relies on that the linked library lacks ("FTS3",
// "FTS4", "FTS5", "R*Tree", "DBSTAT", "JSON"); empty when all are there.
std::vector<std::string> missing_features();

struct ExecuteAnswer {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

// One open database. Not thread-safe: its owner runs one statement at a time.
class Connection {
 public:
  // `path` is a file path or ":memory:". Fails on a file that is not a database.
  static Result<std::unique_ptr<Connection>> open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs the query with `values` (a JSON array, or null for none) bound in order.
  // Without values the query may hold several statements; they run in order, and
  // up to the first one that manages transactions, settings or files they succeed
  // or fail together.
  Result<ExecuteAnswer> execute(std::string_view query, const Json& values);
  // Runs one statement and answers its rows as a JSON array of objects whose
  // members keep the columns' order.
  Result<std::string> select(std::string_view query, const Json& values,
                             std::size_t max_answer_bytes = kMaxAnswerBytes);

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  struct Prepared;
  Result<Prepared> prepare_single(std::string_view query);
  void recycle(Prepared prepared);
  Result<void> run_script(std::string_view query, ExecuteAnswer& answer);
  std::string error_text() const;

  sqlite3* db_;
  // Recently used single statements, most recent first.
  std::list<std::pair<std::string, sqlite3_stmt*>> cache_;
};

// Appends `text` as a JSON string literal; bytes that are not UTF-8 become U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tavro::shell::sql
