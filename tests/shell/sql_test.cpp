/*
 * Tests the shell's SQLite layer. database_path and config_folder must keep database files inside
 * the application's configuration folder, and Connection::open, select and execute are checked for
 * how they bind JSON values, render rows as JSON, report errors and respect limits. TempFolder
 * gives a test its own scratch directory, which is removed at scope end. open_memory, rows, run
 * and error_of wrap Connection calls so a failed Result turns into a test failure carrying the
 * query and its message. Tests that need a database open their own, so no state passes between
 * tests.
 */
#include "shell/sql.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tavro::shell::sql {
namespace {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

// A unique scratch directory for one test; mkdtemp rewrites the trailing XXXXXX in place, which is
// why it gets the string's mutable buffer.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tavro-sql-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Each ":memory:" open is a private database. On failure it records a non-fatal failure and
// returns nullptr, so callers still need ASSERT_TRUE(db).
std::unique_ptr<Connection> open_memory() {
  auto opened = Connection::open(":memory:");
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
  return opened.ok() ? std::move(opened.value()) : nullptr;
}

// The rows of a select, parsed keeping member order.
OrderedJson rows(Connection& db, std::string_view query, const Json& values = Json::array()) {
  // Parsed as ordered_json so that equality also checks column order. A failed select yields a
  // null JSON value, which never equals an expected array.
  auto answer = db.select(query, values);
  EXPECT_TRUE(answer.ok()) << query << ": " << (answer.ok() ? "" : answer.error());
  return answer.ok() ? OrderedJson::parse(answer.value()) : OrderedJson();
}

// ASSERT here returns only from run, so the calling test goes on after a failed statement.
void run(Connection& db, std::string_view query, const Json& values = Json::array()) {
  auto done = db.execute(query, values);
  ASSERT_TRUE(done.ok()) << query << ": " << done.error();
}

// "<ok>" makes a call that unexpectedly succeeded show up as a mismatch against the expected error
// text.
std::string error_of(const Result<ExecuteAnswer>& r) { return r.ok() ? "<ok>" : r.error(); }
std::string error_of(const Result<std::string>& r) { return r.ok() ? "<ok>" : r.error(); }

// --- where files live ---

TEST(SqlPath, NamesResolveInsideTheFolderAndCreateTheirFolders) {
  TempFolder tmp;
  // The folder does not exist yet; the expected paths are built on the canonical temp path because
  // resolution follows any link in the temp directory itself.
  const std::string folder = (tmp.path() / "cfg" / "org.example").string();
  const fs::path root = fs::canonical(tmp.path()) / "cfg" / "org.example";
  struct Case {
    std::string name;
    fs::path expected;
  } cases[] = {
      {"tavro.db", root / "tavro.db"},
      {"./tavro.db", root / "tavro.db"},
      {"deep/er/x.db", root / "deep" / "er" / "x.db"},
      {"a//b.db", root / "a" / "b.db"},
      {"with space and \xC3\xA9.db", root / "with space and \xC3\xA9.db"},
      {"file:x.db?mode=memory", root / "file:x.db?mode=memory"},
  };
  // Each name must resolve under root, the folder and its subfolders must be created, and a
  // URI-like name such as "file:x.db?mode=memory" is kept as a plain file name.
  for (const auto& c : cases) {
    auto path = database_path(folder, c.name);
    ASSERT_TRUE(path.ok()) << c.name << ": " << path.error();
    EXPECT_EQ(*path, c.expected.string()) << c.name;
    EXPECT_TRUE(fs::is_directory(c.expected.parent_path())) << c.name;
  }
}

TEST(SqlPath, NamesThatLeaveTheFolderAreRefused) {
  TempFolder tmp;
  const fs::path folder = tmp.path() / "app";
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(folder);
  fs::create_directories(outside);
  // A directory link and a file link inside the folder both point outside; resolution follows
  // links, so both must be refused.
  fs::create_symlink(outside, folder / "out");
  std::ofstream(outside / "victim.db") << "";
  fs::create_symlink(outside / "victim.db", folder / "link.db");
  // Any ".." is refused even when it would land back inside, as "a/../x.db" would.
  for (std::string name : {"/etc/passwd", "/tmp/x.db", "../x.db", "a/../../x.db", "a/../x.db", "..",
                           "out/x.db", "out/new/x.db", "link.db"}) {
    auto path = database_path(folder.string(), name);
    ASSERT_FALSE(path.ok()) << name << " -> " << *path;
    EXPECT_EQ(path.error(), "Database path not allowed: " + name +
                                " leads out of the application's configuration folder");
  }
  // Nothing was made beyond the link.
  EXPECT_FALSE(fs::exists(outside / "new"));
  // Empty names, names ending in a folder ("dir/", "dir/.") and names with an embedded NUL are
  // refused; their message is not checked.
  for (const std::string& name :
       {std::string(), std::string("dir/"), std::string("dir/."), std::string("a\0b", 3)}) {
    EXPECT_FALSE(database_path(folder.string(), name).ok()) << name;
  }
}

// The SQL text cannot reach files by path: no ATTACH, no VACUUM INTO, and nothing is made.
TEST(SqlPath, StatementsCannotNameOtherFiles) {
  TempFolder tmp;
  const fs::path target = tmp.path() / "elsewhere.db";
  auto opened = Connection::open((tmp.path() / "app.db").string());
  ASSERT_TRUE(opened.ok()) << opened.error();
  for (const std::string& sql :
       {"ATTACH DATABASE '" + target.string() + "' AS other",
        "VACUUM INTO '" + target.string() + "'", std::string("ATTACH ':memory:' AS scratch")}) {
    // Every attempt, including one that needs no file, is expected to fail with SQLite's
    // attach-limit message.
    auto ran = (*opened)->execute(sql, Json::array());
    ASSERT_FALSE(ran.ok()) << sql;
    EXPECT_NE(ran.error().find("too many attached databases"), std::string::npos) << ran.error();
  }
  EXPECT_FALSE(fs::exists(target));
}

TEST(SqlPath, LinksThatStayInsideAreFollowed) {
  TempFolder tmp;
  // Canonical, so the expected strings match the fully resolved results.
  const fs::path folder = fs::canonical(tmp.path());
  fs::create_directories(folder / "real");
  fs::create_symlink(folder / "real", folder / "alias");
  std::ofstream(folder / "real" / "main.db") << "";
  fs::create_symlink(folder / "real" / "main.db", folder / "short.db");
  // Links that stay inside are followed, and the answer names the real target rather than the
  // link.
  EXPECT_EQ(*database_path(folder.string(), "alias/main.db"), (folder / "real/main.db").string());
  EXPECT_EQ(*database_path(folder.string(), "short.db"), (folder / "real/main.db").string());
}

// Sets or unsets one environment variable for a scope and restores the earlier value, or unsets
// it, on destruction. name_ is kept as a pointer, so the caller's string must outlive the object;
// the tests pass literals.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied into a string before setenv runs, since getenv's pointer need not stay valid after
    // the environment changes.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SqlPath, ConfigFolderFollowsXdgThenHome) {
  EnvVar home("HOME", "/home/someone");
  {
    EnvVar xdg("XDG_CONFIG_HOME", "/xdg/config");
    EXPECT_EQ(config_folder("org.example.app"), "/xdg/config/org.example.app");
  }
  {
    EnvVar xdg("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
    EXPECT_EQ(config_folder("org.example.app"), "/home/someone/.config/org.example.app");
  }
  {
    EnvVar xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(config_folder("org.example.app"), "/home/someone/.config/org.example.app");
  }
  // App names that are empty, "." or "..", or that contain a slash give no folder at all.
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_EQ(config_folder(bad), std::nullopt) << bad;
}

// --- the library ---

TEST(SqlFeatures, TheLinkedLibraryHasEveryFeature) {
  // An empty list means the linked SQLite reports every feature these tests use.
  EXPECT_EQ(missing_features(), std::vector<std::string>{});
  auto db = open_memory();
  ASSERT_TRUE(db);
  // Each CREATE fails if its module (fts3, fts4, fts5, rtree) is not compiled in.
  run(*db,
      "CREATE VIRTUAL TABLE f3 USING fts3(body);"
      "CREATE VIRTUAL TABLE f4 USING fts4(body);"
      "CREATE VIRTUAL TABLE f5 USING fts5(body);"
      "CREATE VIRTUAL TABLE box USING rtree(id, x0, x1, y0, y1);"
      "CREATE TABLE plain(v);");
  for (const char* table : {"f3", "f4", "f5"}) {
    run(*db, std::string("INSERT INTO ") + table + "(body) VALUES ('red dragon'), ('blue golem')");
    EXPECT_EQ(
        rows(*db, std::string("SELECT body FROM ") + table + " WHERE " + table + " MATCH 'golem'"),
        OrderedJson::parse(R"([{"body":"blue golem"}])"))
        << table;
  }
  // snippet arguments: column 0, "[" and "]" around matches, an empty ellipsis, and at most 2
  // tokens.
  EXPECT_EQ(rows(*db, "SELECT snippet(f5, 0, '[', ']', '', 2) AS s FROM f5 WHERE f5 MATCH 'red'"),
            OrderedJson::parse(R"([{"s":"[red] dragon"}])"));
  run(*db, "INSERT INTO box VALUES (1, 0, 10, 0, 10), (2, 20, 30, 20, 30)");
  EXPECT_EQ(rows(*db, "SELECT id FROM box WHERE x0 >= 15 AND x1 <= 40"),
            OrderedJson::parse(R"([{"id":2}])"));
  // dbstat lists the pages of each table; the comparison yields the integer 1, because SQLite has
  // no boolean type.
  EXPECT_EQ(rows(*db, "SELECT count(*) > 0 AS has FROM dbstat WHERE name = 'plain'"),
            OrderedJson::parse(R"([{"has":1}])"));
  // The bound text is parsed by json_extract; index 1 of deck is {"id":9}.
  EXPECT_EQ(rows(*db, R"(SELECT json_extract(?, '$.deck[1].id') AS id)",
                 Json::array({R"({"deck":[{"id":7},{"id":9}]})"})),
            OrderedJson::parse(R"([{"id":9}])"));
}

// --- answers ---

TEST(SqlSelect, RowsKeepColumnOrderAndExactTypes) {
  auto db = open_memory();
  ASSERT_TRUE(db);
  // 9007199254740993 is 2^53+1, which a double cannot hold, so the exact digits prove integers
  // stay integers. Blobs come back as byte arrays, and 1e999 overflows to infinity, which JSON
  // cannot express and so becomes null. The SQL literal's backslash is an ordinary character.
  auto answer = db->select(
      "SELECT 9007199254740993 AS zeta, -9223372036854775808 AS alpha, 0.1 AS mid, "
      "'text \"q\" \\' AS txt, NULL AS nul, x'00ff10' AS bytes, x'' AS empty, "
      "1e999 AS inf, 2.5e-300 AS tiny",
      Json::array());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, R"([{"zeta":9007199254740993,"alpha":-9223372036854775808,"mid":0.1,)"
                     R"("txt":"text \"q\" \\","nul":null,"bytes":[0,255,16],"empty":[],)"
                     R"("inf":null,"tiny":2.5e-300}])");
  // No rows gives an empty array, not null.
  EXPECT_EQ(rows(*db, "SELECT 1 AS a WHERE 0"), OrderedJson::array());
  // A repeated name appears once, where it first appears, with the later value.
  EXPECT_EQ(*db->select("SELECT 1 AS b, 2 AS a, 3 AS b", Json::array()), R"([{"b":3,"a":2}])");
}

TEST(SqlSelect, TextKeepsNulAndUnicodeAndReplacesBrokenBytes) {
  auto db = open_memory();
  ASSERT_TRUE(db);
  run(*db, "CREATE TABLE t(v TEXT)");
  const std::string with_nul("a\0b", 3);
  run(*db, "INSERT INTO t VALUES (?), (?)",
      Json::array({with_nul, "\xF0\x9F\x83\x8F \xE2\x82\xAC"}));
  EXPECT_EQ(*db->select("SELECT v, length(CAST(v AS BLOB)) AS n FROM t", Json::array()),
            "[{\"v\":\"a\\u0000b\",\"n\":3},{\"v\":\"\xF0\x9F\x83\x8F \xE2\x82\xAC\",\"n\":8}]");
  // Bytes that are not UTF-8 cannot travel as JSON text.
  EXPECT_EQ(*db->select("SELECT CAST(x'41ff42c0af' AS TEXT) AS v", Json::array()),
            "[{\"v\":\"A\xEF\xBF\xBD"
            "B\xEF\xBF\xBD\xEF\xBF\xBD\"}]");
}

TEST(SqlSelect, JsonStringLiterals) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
      {"\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF", "\"\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF\""},
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong NUL
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xF4\x90\x80\x80x", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // cut short
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(Json::accept(out)) << out;
  }
}

// Booleans bind as 0 or 1. The largest uint64 does not fit in int64, so it binds as a real and
// shows as 2^64 after rounding. Objects and arrays bind as their JSON text, with object keys in
// sorted order as the expected text shows. The injection-looking string is bound literally.
TEST(SqlBind, JsonValuesBindAsTheirSqliteCounterparts) {
  auto db = open_memory();
  ASSERT_TRUE(db);
  struct Case {
    Json value;
    const char* type;
    const char* shown;
  } cases[] = {
      {nullptr, "null", "null"},
      {true, "integer", "1"},
      {false, "integer", "0"},
      {Json(9223372036854775807LL), "integer", "9223372036854775807"},
      {Json(-9223372036854775807LL - 1), "integer", "-9223372036854775808"},
      {Json(18446744073709551615ULL), "real", "18446744073709551616"},
      {1.5, "real", "1.5"},
      {"it's; DROP TABLE t; --", "text", R"("it's; DROP TABLE t; --")"},
      {Json::object({{"b", 1}, {"a", {true, nullptr}}}), "text",
       R"("{\"a\":[true,null],\"b\":1}")"},
      {Json::array({1, "x"}), "text", R"("[1,\"x\"]")"},
  };
  for (const auto& c : cases) {
    // ?1 appears twice but binds a single value.
    auto answer = db->select("SELECT typeof(?1) AS type, ?1 AS value", Json::array({c.value}));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, std::string(R"([{"type":")") + c.type + R"(","value":)" + c.shown + "}]")
        << c.value.dump();
  }
}

TEST(SqlBind, ValueCountMustMatchTheParameters) {
  auto db = open_memory();
  ASSERT_TRUE(db);
  run(*db, "CREATE TABLE t(a, b)");
  // On a count mismatch nothing runs, which is why the table is still empty at the end.
  EXPECT_EQ(error_of(db->execute("INSERT INTO t VALUES (?, ?)", Json::array({1}))),
            "the query has 2 parameters but 1 values were given");
  EXPECT_EQ(error_of(db->select("SELECT ?", Json::array({1, 2}))),
            "the query has 1 parameters but 2 values were given");
  EXPECT_EQ(error_of(db->execute("DELETE FROM t", Json::array({1}))),
            "the query has 0 parameters but 1 values were given");
  EXPECT_EQ(rows(*db, "SELECT count(*) AS n FROM t"), OrderedJson::parse(R"([{"n":0}])"));
}

// The steps share one database, so each expected count depends on the steps before it. The last
// script inserts id 4 (1 row) and then updates all 4 rows, giving 5 affected rows.
TEST(SqlExecute, AnswersRowsAffectedAndLastInsertId) {
  auto db = open_memory();
  ASSERT_TRUE(db);
  struct Step {
    const char* query;
    Json values;
    std::int64_t rows, last_id;
  } steps[] = {
      {"CREATE TABLE t(id INTEGER PRIMARY KEY, v)", Json::array(), 0, 0},
      {"INSERT INTO t(v) VALUES (?), (?), (?)", Json::array({"a", "b", "c"}), 3, 3},
      {"INSERT INTO t(id, v) VALUES (?, ?)", Json::array({40, "d"}), 1, 40},
      // Nothing changed: not the count of the insert before.
      {"UPDATE t SET v = 'x' WHERE id > 100", Json::array(), 0, 40},
      {"CREATE INDEX t_v ON t(v)", Json::array(), 0, 40},
      {"UPDATE t SET v = upper(v) WHERE id < ?", Json::array({3}), 2, 40},
      {"DELETE FROM t WHERE id = 40 RETURNING id", Json::array(), 1, 40},
      {"", Json::array(), 0, 40},
      {"INSERT INTO t(v) VALUES ('e'); UPDATE t SET v = v || '!'", Json::array(), 5, 4},
  };
  // Statements that change nothing, such as DDL, the empty query or an UPDATE matching nothing,
  // report 0 rows and keep the previous last_insert_id.
  for (const auto& s : steps) {
    auto done = db->execute(s.query, s.values);
    ASSERT_TRUE(done.ok()) << s.query << ": " << done.error();
    EXPECT_EQ(done->rows_affected, s.rows) << s.query;
    EXPECT_EQ(done->last_insert_id, s.last_id) << s.query;
  }
}

TEST(SqlExecute, FailedStatementsAndScriptsLeaveTheDatabaseAsItWas) {
  auto db = open_memory();
  ASSERT_TRUE(db);
  run(*db,
      "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL UNIQUE); "
      "INSERT INTO t(v) VALUES ('a'), ('b')");
  const OrderedJson before = rows(*db, "SELECT * FROM t");
  struct Case {
    const char* query;
    Json values;
    const char* error;
  } cases[] = {
      {"SELEC 1", Json::array(), "near \"SELEC\": syntax error"},
      {"INSERT INTO t(v) VALUES (?)", Json::array({"a"}), "UNIQUE constraint failed: t.v"},
      {"INSERT INTO t(v) VALUES ('c'), (NULL)", Json::array(), "NOT NULL constraint failed: t.v"},
      {"INSERT INTO missing VALUES (1)", Json::array(), "no such table: missing"},
      {"INSERT INTO t(v) VALUES ('c'); CREATE TABLE u(x); INSERT INTO t(v) VALUES ('d'); "
       "SELEC 2",
       Json::array(), "near \"SELEC\": syntax error"},
      {"DELETE FROM t; INSERT INTO t(v) VALUES ('x'), ('x')", Json::array(),
       "UNIQUE constraint failed: t.v"},
      {"INSERT INTO t(v) VALUES (?); SELECT 1", Json::array({"z"}),
       "values can be bound only to a query of one statement"},
  };
  // Every failure, including one in the fourth statement of a script, must undo the whole call,
  // including the CREATE TABLE u it contained.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(db->execute(c.query, c.values)), c.error) << c.query;
    EXPECT_EQ(rows(*db, "SELECT * FROM t"), before) << c.query;
    EXPECT_EQ(rows(*db, "SELECT count(*) AS n FROM sqlite_schema WHERE name = 'u'"),
              OrderedJson::parse(R"([{"n":0}])"))
        << c.query;
  }
  // Nonzero autocommit means no failed call left a transaction open.
  EXPECT_TRUE(sqlite3_get_autocommit(db->handle()));
  EXPECT_EQ(error_of(db->select("SELECT 1; SELECT 2", Json::array())),
            "select runs one statement; the query holds several");
  // Trailing comments and empty statements are not further statements.
  EXPECT_EQ(rows(*db, "SELECT count(*) AS n FROM t; -- done\n;"),
            OrderedJson::parse(R"([{"n":2}])"));
}

TEST(SqlExecute, ScriptsWithTheirOwnTransactionsRunAsWritten) {
  auto db = open_memory();
  ASSERT_TRUE(db);
  // The script's own BEGIN/COMMIT and savepoint statements run as written, without an outer
  // wrapping that would break them.
  run(*db,
      "PRAGMA user_version = 7;\n"
      "BEGIN; CREATE TABLE deck(id INTEGER PRIMARY KEY, name TEXT); "
      "INSERT INTO deck(name) VALUES ('starter'); COMMIT;\n"
      "/* comment */ SAVEPOINT s; INSERT INTO deck(name) VALUES ('gone'); ROLLBACK TO s; RELEASE "
      "s;");
  EXPECT_EQ(rows(*db, "SELECT name FROM deck"), OrderedJson::parse(R"([{"name":"starter"}])"));
  EXPECT_EQ(rows(*db, "PRAGMA user_version"), OrderedJson::parse(R"([{"user_version":7}])"));
  // A transaction the page opens spans later calls.
  run(*db, "BEGIN");
  run(*db, "INSERT INTO deck(name) VALUES (?)", Json::array({"pending"}));
  run(*db, "ROLLBACK");
  EXPECT_EQ(rows(*db, "SELECT count(*) AS n FROM deck"), OrderedJson::parse(R"([{"n":1}])"));
  // Inside the page's transaction a failing script still undoes only itself.
  run(*db, "BEGIN");
  run(*db, "INSERT INTO deck(name) VALUES ('kept')");
  // The failing script's insert is undone, but the page's earlier insert survives to COMMIT.
  EXPECT_FALSE(db->execute("INSERT INTO deck(name) VALUES ('dropped'); SELEC", Json::array()).ok());
  run(*db, "COMMIT");
  EXPECT_EQ(rows(*db, "SELECT name FROM deck ORDER BY id"),
            OrderedJson::parse(R"([{"name":"starter"},{"name":"kept"}])"));
}

TEST(SqlOpen, FilesThatAreNotDatabasesAreErrors) {
  TempFolder tmp;
  const fs::path junk = tmp.path() / "junk.db";
  // The file's size is checked afterwards, so a rejected open must not rewrite it.
  std::ofstream(junk) << std::string(8192, 'x');
  auto opened = Connection::open(junk.string());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "file is not a database");
  EXPECT_EQ(fs::file_size(junk), 8192u);
  // open does not create missing folders; only database_path does that.
  EXPECT_FALSE(Connection::open((tmp.path() / "no" / "such" / "folder.db").string()).ok());
  // An empty file is an empty database.
  std::ofstream(tmp.path() / "empty.db") << "";
  EXPECT_TRUE(Connection::open((tmp.path() / "empty.db").string()).ok());
}

TEST(SqlOpen, ALockedDatabaseAnswersSqlitesMessageAndStaysUnchanged) {
  TempFolder tmp;
  const std::string path = (tmp.path() / "shared.db").string();
  auto opened = Connection::open(path);
  ASSERT_TRUE(opened.ok());
  auto& db = *opened.value();
  run(db, "CREATE TABLE t(v); INSERT INTO t VALUES (1)");
  sqlite3* other = nullptr;
  // A second raw connection holds an exclusive lock, so every write from db must fail with
  // SQLite's own message.
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(error_of(db.execute("INSERT INTO t VALUES (?)", Json::array({2}))),
            "database is locked");
  EXPECT_EQ(error_of(db.execute("CREATE TABLE u(x); INSERT INTO t VALUES (3)", Json::array())),
            "database is locked");
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // Neither the single insert nor the script got in: t still holds 1, and t is the only schema
  // object.
  EXPECT_EQ(rows(db, "SELECT v FROM t"), OrderedJson::parse(R"([{"v":1}])"));
  EXPECT_EQ(rows(db, "SELECT count(*) AS n FROM sqlite_schema"),
            OrderedJson::parse(R"([{"n":1}])"));
}

TEST(SqlLimits, AnswersAndValuesAreBounded) {
  auto db = open_memory();
  ASSERT_TRUE(db);
  run(*db, "CREATE TABLE t(v)");
  run(*db,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
      "INSERT INTO t SELECT printf('%0100d', i) FROM n");
  // 100 rows of 100-character text far exceed the 4 KiB (4 << 10) cap, while 10 rows fit.
  auto capped = db->select("SELECT v FROM t", Json::array(), 4 << 10);
  EXPECT_FALSE(capped.ok());
  EXPECT_EQ(db->select("SELECT v FROM t LIMIT 10", Json::array(), 4 << 10).ok(), true);
  // The same statement still works after an answer that was too large.
  EXPECT_EQ(rows(*db, "SELECT count(*) AS n FROM t"), OrderedJson::parse(R"([{"n":100}])"));
  // A value one byte over kMaxValueBytes is refused with SQLite's too-big message.
  EXPECT_EQ(error_of(db->select("SELECT zeroblob(?) AS b", Json::array({kMaxValueBytes + 1}))),
            "string or blob too big");
}

}  // namespace
}  // namespace tavro::shell::sql
