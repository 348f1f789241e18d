/*
 * Gives pages SQLite databases inside the application's configuration folder. config_folder and
 * database_path turn an identifier and a page-supplied name into a file path that cannot lead out
 * of that folder. Connection::open opens that path with attached databases disabled. execute and
 * select both start with prepare_single, which draws on a small cache of single prepared
 * statements that recycle refills after each use. Text holding several statements runs through
 * run_script inside a savepoint, and select writes its rows straight into JSON text with
 * append_json_string, under a size cap.
 */
#include "shell/sql.hpp"

#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

namespace tavro::shell::sql {

namespace fs = std::filesystem;
using support::make_error;

namespace {

// How many single statements a connection keeps prepared.
constexpr std::size_t kCachedStatements = 32;

std::optional<std::string> home_folder() {
  // HOME wins when it is set and non-empty; otherwise the password entry of the current user gives
  // the home folder.
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  // Holds getpwuid_r's string data; an entry that needs more than 16384 bytes makes the call fail,
  // and the result is nullopt.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

// True when `path` is `root` or lies below it (both canonical).
bool inside(const fs::path& path, const fs::path& root) {
  // Compares component by component, so /a/bc is not inside /a/b while /a/b/c is. A path shorter
  // than the root fails at p == path.end().
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

support::Error leaves_folder(std::string_view name) {
  return make_error("Database path not allowed: " + std::string(name) +
                    " leads out of the application's configuration folder");
}

support::Error file_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return make_error(std::string(what) + " " + path.string() + ": " + ec.message());
}

// Skips blanks and SQL comments.
std::string_view skip_blank(std::string_view text) {
  for (;;) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == '\f' || text[i] == '\v')) {
      ++i;
    }
    text.remove_prefix(i);
    if (text.starts_with("--")) {
      auto end = text.find('\n');
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    } else if (text.starts_with("/*")) {
      auto end = text.find("*/", 2);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
    } else {
      return text;
    }
  }
}

// Statements that cannot run inside the savepoint that holds a script together:
// they manage transactions, attached files or connection settings themselves.
bool stands_alone(const char* sql) {
  std::string_view text = skip_blank(sql ? std::string_view(sql) : std::string_view());
  std::string word;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
    word += static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
  }
  for (const char* w : {"BEGIN", "COMMIT", "END", "ROLLBACK", "SAVEPOINT", "RELEASE", "PRAGMA",
                        "VACUUM", "ATTACH", "DETACH"}) {
    if (word == w) return true;
  }
  return false;
}

// Lets Statement finalize on destruction, so each early return releases its statement.
struct Finalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// Length of the well-formed UTF-8 sequence at p (RFC 3629), 0 when there is none.
std::size_t utf8_length(const unsigned char* p, std::size_t n) {
  // cont checks that byte i exists and lies in [lo, hi]. The narrower second-byte ranges after E0,
  // ED, F0 and F4 reject overlong forms, surrogates and values above U+10FFFF, and C0, C1 and F5
  // or above start no sequence. For example, E2 82 AC gives 3.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

template <class T>
void append_number(std::string& out, T value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // If to_chars fails, nothing is appended.
  out.append(buffer, ec == std::errc() ? end : buffer);
}

}  // namespace

// Appends text as a quoted JSON string. Printable ASCII and well-formed UTF-8 are copied in runs,
// quotes, backslashes and control bytes are escaped, and each byte of malformed UTF-8 becomes
// U+FFFD.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.push_back('"');
  std::size_t plain = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    // len is non-zero only for a well-formed multi-byte sequence, which is kept as it is.
    std::size_t len = c >= 0x80 ? utf8_length(p + i, n - i) : 0;
    if (len) {
      i += len;
      continue;
    }
    // Copies the run of plain bytes that comes before the byte needing an escape.
    out.append(text.data() + plain, i - plain);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out += "\xEF\xBF\xBD";
        }
    }
    // The escaped byte is consumed, and the next plain run starts after it.
    plain = ++i;
  }
  out.append(text.data() + plain, n - plain);
  out.push_back('"');
}

std::optional<std::string> config_folder(std::string_view identifier) {
  // The identifier becomes a single folder name, so an empty name, ".", "..", a slash or a NUL
  // byte is refused.
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string_view::npos ||
      identifier.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string base;
  // XDG_CONFIG_HOME counts only when it is absolute; otherwise the base is the home folder plus
  // "/.config".
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
    base = config;
  } else {
    std::optional<std::string> home = home_folder();
    if (!home) return std::nullopt;
    base = *home + "/.config";
  }
  return base + "/" + std::string(identifier);
}

Result<std::string> database_path(const std::string& folder, std::string_view name) {
  // Absolute names and any ".." component are refused before the disk is touched.
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return make_error("Invalid database name: " + std::string(name));
  }
  if (name.front() == '/') return leaves_folder(name);
  fs::path relative(name);
  for (const auto& part : relative) {
    if (part == "..") return leaves_folder(name);
  }
  // A name ending in a slash or in "." names a folder rather than a file, and is refused.
  std::string last = relative.filename().string();
  if (last.empty() || last == ".") {
    return make_error("Invalid database name: " + std::string(name) + " names a folder");
  }

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return file_error("Cannot create the folder", folder, ec);
  // The configuration folder is created if needed and made canonical, so root holds no links for
  // the inside checks.
  fs::path root = fs::canonical(folder, ec);
  if (ec) return file_error("Cannot open the folder", folder, ec);

  // A folder of the name may already be a link: judge where it leads before making
  // anything below it.
  fs::path parent = (root / relative).parent_path();
  // weakly_canonical resolves the part of the parent that already exists, links included, so an
  // existing link that leads away is caught before any folder is made.
  fs::path where = fs::weakly_canonical(parent, ec);
  if (ec) return file_error("Cannot open the folder", parent, ec);
  if (!inside(where, root)) return leaves_folder(name);
  fs::create_directories(where, ec);
  if (ec) return file_error("Cannot create the folder", where, ec);
  where = fs::canonical(where, ec);
  if (ec) return file_error("Cannot open the folder", parent, ec);
  if (!inside(where, root)) return leaves_folder(name);

  fs::path file = where / last;
  // A link as the final file is followed and must itself stay inside root. Its target becomes the
  // returned path, so open's no-follow flag meets a plain file.
  auto status = fs::symlink_status(file, ec);
  if (!ec && fs::is_symlink(status)) {
    fs::path target = fs::weakly_canonical(file, ec);
    if (ec) return file_error("Cannot follow the link", file, ec);
    if (!inside(target, root)) return leaves_folder(name);
    file = target;
  }
  return file.string();
}

std::vector<std::string> missing_features() {
  std::vector<std::string> missing;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    // If even an in-memory database cannot be opened, every probed feature is reported missing.
    return {"FTS3", "FTS4", "FTS5", "R*Tree", "DBSTAT", "JSON"};
  }
  const std::pair<const char*, const char*> probes[] = {
      {"FTS3", "CREATE VIRTUAL TABLE temp.probe_fts3 USING fts3(body)"},
      {"FTS4", "CREATE VIRTUAL TABLE temp.probe_fts4 USING fts4(body)"},
      {"FTS5", "CREATE VIRTUAL TABLE temp.probe_fts5 USING fts5(body)"},
      {"R*Tree", "CREATE VIRTUAL TABLE temp.probe_rtree USING rtree(id, x0, x1)"},
      {"DBSTAT", "SELECT count(*) FROM dbstat"},
      {"JSON", "SELECT json_extract('{\"a\":[1,2]}', '$.a[1]')"},
  };
  for (const auto& [feature, query] : probes) {
    // Each probe that fails to run marks its feature missing; the temp tables vanish when the
    // database is closed.
    if (sqlite3_exec(db, query, nullptr, nullptr, nullptr) != SQLITE_OK) {
      missing.emplace_back(feature);
    }
  }
  sqlite3_close(db);
  return missing;
}

// A statement passing between the cache and a caller; stmt is null when the text holds no
// statement.
struct Connection::Prepared {
  Statement stmt;
  std::string sql;    // the text it was prepared from
  bool more = false;  // the text holds further statements after this one
};

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves this connection without SQLite's own locking, so one connection must not be
  // used from two threads at once.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  // A path that is a symbolic link is refused; database_path has already replaced a final link
  // with its target.
  if (path != ":memory:") flags |= SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // On failure SQLite may still hand back a handle, which holds the better message and must be
    // closed as well.
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return make_error(why);
  }
  // From here the Connection owns db, so the error return below closes it through the destructor.
  std::unique_ptr<Connection> connection(new Connection(db));
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  // ATTACH and VACUUM INTO name files by path inside the SQL text, which would let a page
  // read or write databases outside the configuration folder: no database may be attached.
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  // SQLite reads the file lazily: a file that is not a database fails here, not on
  // the page's first statement.
  if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    return make_error(connection->error_text());
  }
  return connection;
}

Connection::~Connection() {
  // Cached statements are finalized before the connection is closed.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  sqlite3_close_v2(db_);
}

std::string Connection::error_text() const { return sqlite3_errmsg(db_); }

Result<Connection::Prepared> Connection::prepare_single(std::string_view query) {
  // A hit leaves the cache and goes to the caller. recycle later puts it back at the front, so the
  // list runs from most to least recently used.
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == query) {
      // Only single statements are ever cached, so a hit always has more set to false.
      Prepared hit{Statement(it->second), std::move(it->first), false};
      cache_.erase(it);
      return hit;
    }
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // SQLite takes the length as an int.
  if (query.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return make_error("string or blob too big");
  }
  int rc = sqlite3_prepare_v3(db_, query.data(), static_cast<int>(query.size()),
                              SQLITE_PREPARE_PERSISTENT, &raw, &tail);
  // Wrapped before rc is checked, so whatever raw holds is finalized on the error path too.
  Prepared prepared{Statement(raw), std::string(query), false};
  if (rc != SQLITE_OK) return make_error(error_text());
  std::string_view rest = skip_blank(query.substr(static_cast<std::size_t>(tail - query.data())));
  if (!rest.empty()) {
    // Only comments and empty statements may follow one statement.
    sqlite3_stmt* next = nullptr;
    rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &next, &tail);
    // more is set when the rest fails to compile, compiles to a real statement, or leaves text
    // after one empty statement. For "SELECT 1; -- end", the rest is empty after skip_blank, so
    // more stays false.
    prepared.more = rc != SQLITE_OK || next != nullptr ||
                    !skip_blank(rest.substr(static_cast<std::size_t>(tail - rest.data()))).empty();
    sqlite3_finalize(next);
  }
  return prepared;
}

void Connection::recycle(Prepared prepared) {
  // A multi-statement or empty preparation is not cached; it is finalized when prepared goes out
  // of scope.
  if (!prepared.stmt || prepared.more) return;
  // Reset and cleared so the next user finds no pending rows and no bound values.
  sqlite3_reset(prepared.stmt.get());
  sqlite3_clear_bindings(prepared.stmt.get());
  cache_.emplace_front(std::move(prepared.sql), prepared.stmt.release());
  // Past 32 entries, the least recently used one at the back is finalized.
  if (cache_.size() > kCachedStatements) {
    sqlite3_finalize(cache_.back().second);
    cache_.pop_back();
  }
}

namespace {

Result<void> bind_values(sqlite3* db, sqlite3_stmt* stmt, const Json& values) {
  // Anything other than an array counts as zero values, and the count must equal the statement's
  // parameters exactly.
  const std::size_t given = values.is_array() ? values.size() : 0;
  const int wanted = sqlite3_bind_parameter_count(stmt);
  if (given != static_cast<std::size_t>(wanted)) {
    return make_error("the query has " + std::to_string(wanted) + " parameters but " +
                      std::to_string(given) + " values were given");
  }
  for (std::size_t i = 0; i < given; ++i) {
    const Json& v = values[i];
    // SQLite numbers parameters from 1.
    const int at = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        rc = sqlite3_bind_null(stmt, at);
        break;
      case Json::value_t::boolean:
        // Booleans are stored as 0 and 1.
        rc = sqlite3_bind_int64(stmt, at, v.get<bool>() ? 1 : 0);
        break;
      case Json::value_t::number_integer:
        rc = sqlite3_bind_int64(stmt, at, v.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned: {
        // For example, 2^63 is bound as the real 9223372036854775808.0, while 2^63 - 1 stays an
        // integer.
        auto u = v.get<std::uint64_t>();
        // Past the 64-bit signed range SQLite itself keeps a number as a real.
        rc = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? sqlite3_bind_int64(stmt, at, static_cast<std::int64_t>(u))
                 : sqlite3_bind_double(stmt, at, static_cast<double>(u));
        break;
      }
      case Json::value_t::number_float:
        rc = sqlite3_bind_double(stmt, at, v.get<double>());
        break;
      case Json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        // SQLITE_STATIC is enough because values outlives the steps, and recycle clears the
        // bindings before the statement is used again.
        rc = sqlite3_bind_text64(stmt, at, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      }
      case Json::value_t::binary: {
        const auto& b = v.get_binary();
        rc = sqlite3_bind_blob64(stmt, at, b.data(), b.size(), SQLITE_STATIC);
        break;
      }
      case Json::value_t::object:
      case Json::value_t::array: {
        // Objects and arrays are stored as their JSON text, which SQLite copies because text is
        // local.
        std::string text = to_json_text(v);
        rc = sqlite3_bind_text64(stmt, at, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
    }
    if (rc != SQLITE_OK) return make_error(sqlite3_errmsg(db));
  }
  return {};
}

// The rows changed directly by the statement that just ran; zero for one that
// changes nothing (whose sqlite3_changes would still tell of an earlier statement).
std::int64_t changes_since(sqlite3* db, sqlite3_int64 total_before) {
  // An UPDATE of 3 rows raises the total by 3 and gives 3; a SELECT leaves the total unchanged and
  // gives 0.
  return sqlite3_total_changes64(db) != total_before ? sqlite3_changes64(db) : 0;
}

}  // namespace

Result<ExecuteAnswer> Connection::execute(std::string_view query, const Json& values) {
  auto prepared = prepare_single(query);
  if (!prepared) return make_error(prepared.error());
  ExecuteAnswer answer;
  // Text with several statements is run again from its start by run_script, so the first prepared
  // statement is dropped. Values are refused because they could not be matched to one statement.
  if (prepared->more) {
    if (values.is_array() && !values.empty()) {
      return make_error("values can be bound only to a query of one statement");
    }
    prepared->stmt.reset();
    auto ran = run_script(query, answer);
    if (!ran) return make_error(ran.error());
    answer.last_insert_id = sqlite3_last_insert_rowid(db_);
    return answer;
  }
  sqlite3_stmt* stmt = prepared->stmt.get();
  if (stmt) {
    auto bound = bind_values(db_, stmt, values);
    if (!bound) {
      // Even on failure the statement goes back to the cache, since recycle resets it.
      recycle(std::move(*prepared));
      return make_error(bound.error());
    }
    sqlite3_int64 before = sqlite3_total_changes64(db_);
    int rc;
    // Any rows the statement returns are stepped through and discarded.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      std::string why = error_text();
      recycle(std::move(*prepared));
      return make_error(why);
    }
    answer.rows_affected = changes_since(db_, before);
  } else if (values.is_array() && !values.empty()) {
    return make_error("the query has 0 parameters but " + std::to_string(values.size()) +
                      " values were given");
  }
  // last_insert_id is the connection's latest rowid, which comes from an earlier statement when
  // this one inserts nothing.
  answer.last_insert_id = sqlite3_last_insert_rowid(db_);
  recycle(std::move(*prepared));
  return answer;
}

Result<void> Connection::run_script(std::string_view query, ExecuteAnswer& answer) {
  // Held together by a savepoint, so a failing statement leaves the database as it
  // was before the script; one that must stand alone ends the savepoint first.
  bool held = sqlite3_exec(db_, "SAVEPOINT tavro_script", nullptr, nullptr, nullptr) == SQLITE_OK;
  auto fail = [&](std::string why) -> Result<void> {
    if (held) {
      sqlite3_exec(db_, "ROLLBACK TO tavro_script; RELEASE tavro_script", nullptr, nullptr,
                   nullptr);
    }
    return make_error(std::move(why));
  };
  const char* sql = query.data();
  const char* end = sql + query.size();
  while (sql < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql, static_cast<int>(end - sql), &raw, &tail) != SQLITE_OK) {
      return fail(error_text());
    }
    Statement stmt(raw);
    sql = tail;
    // A stretch holding only blanks, comments or a semicolon prepares to no statement and is
    // skipped.
    if (!stmt) continue;
    // Releasing the savepoint keeps the changes made so far, and from then on a failing statement
    // no longer undoes them.
    if (held && stands_alone(sqlite3_sql(stmt.get()))) {
      sqlite3_exec(db_, "RELEASE tavro_script", nullptr, nullptr, nullptr);
      held = false;
    }
    sqlite3_int64 before = sqlite3_total_changes64(db_);
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      std::string why = error_text();
      stmt.reset();
      return fail(std::move(why));
    }
    // rows_affected adds up the direct changes of every statement.
    answer.rows_affected += changes_since(db_, before);
  }
  if (held) sqlite3_exec(db_, "RELEASE tavro_script", nullptr, nullptr, nullptr);
  return {};
}

Result<std::string> Connection::select(std::string_view query, const Json& values,
                                       std::size_t max_answer_bytes) {
  auto prepared = prepare_single(query);
  if (!prepared) return make_error(prepared.error());
  // A select must be a single statement; an empty query answers an empty array.
  if (prepared->more) return make_error("select runs one statement; the query holds several");
  sqlite3_stmt* stmt = prepared->stmt.get();
  if (!stmt) return std::string("[]");
  auto bound = bind_values(db_, stmt, values);
  if (!bound) {
    recycle(std::move(*prepared));
    return make_error(bound.error());
  }

  // One member per distinct column name, in the order of first appearance; a
  // repeated name takes the later column's value.
  const int columns = sqlite3_column_count(stmt);
  std::vector<std::string> keys;
  std::vector<int> source;
  for (int c = 0; c < columns; ++c) {
    const char* raw = sqlite3_column_name(stmt, c);
    std::string key;
    // Keys are compared in their encoded form "name": and written out as they are. For columns a,
    // b, a, the keys are a and b, and a takes its value from the third column.
    append_json_string(key, raw ? raw : "");
    key += ':';
    std::size_t slot = 0;
    while (slot < keys.size() && keys[slot] != key) ++slot;
    if (slot == keys.size()) {
      keys.push_back(std::move(key));
      source.push_back(c);
    } else {
      source[slot] = c;
    }
  }

  // The limit is shown in whole MiB, so 8388608 bytes reads as 8 and anything under 1 MiB reads as
  // 0.
  const std::string too_big = "the answer of this select is larger than " +
                              std::to_string(max_answer_bytes >> 20) +
                              " MiB; select fewer rows or columns";
  std::string out = "[";
  int rc;
  bool first_row = true;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    out += first_row ? "{" : ",{";
    first_row = false;
    for (std::size_t slot = 0; slot < keys.size(); ++slot) {
      if (slot) out += ',';
      out += keys[slot];
      const int c = source[slot];
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER:
          append_number(out, static_cast<std::int64_t>(sqlite3_column_int64(stmt, c)));
          break;
        case SQLITE_FLOAT: {
          double d = sqlite3_column_double(stmt, c);
          if (std::isfinite(d)) {
            append_number(out, d);
          } else {
            out += "null";  // JSON has no infinities
          }
          break;
        }
        case SQLITE_TEXT: {
          const auto* text = sqlite3_column_text(stmt, c);
          auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
          // Checked before appending, against the raw length. Escaping can make the text longer,
          // which the check after each row still catches.
          if (out.size() + bytes > max_answer_bytes) {
            recycle(std::move(*prepared));
            return make_error(too_big);
          }
          append_json_string(out, std::string_view(reinterpret_cast<const char*>(text), bytes));
          break;
        }
        case SQLITE_BLOB: {
          const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, c));
          auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
          // A blob is written as an array of byte numbers, at least two characters per byte.
          if (out.size() + 2 * bytes > max_answer_bytes) {
            recycle(std::move(*prepared));
            return make_error(too_big);
          }
          out += '[';
          for (std::size_t i = 0; i < bytes; ++i) {
            if (i) out += ',';
            append_number(out, static_cast<unsigned>(blob[i]));
          }
          out += ']';
          break;
        }
        // SQL NULL becomes JSON null.
        default:
          out += "null";
      }
    }
    out += '}';
    // Checked after each row, so the answer fails at the first row that pushes it past the limit.
    if (out.size() > max_answer_bytes) {
      recycle(std::move(*prepared));
      return make_error(too_big);
    }
  }
  // A step error after some rows discards the rows built so far and returns SQLite's message.
  if (rc != SQLITE_DONE) {
    std::string why = error_text();
    recycle(std::move(*prepared));
    return make_error(why);
  }
  out += ']';
  recycle(std::move(*prepared));
  return out;
}

}  // namespace tavro::shell::sql
