/*
 * Tests of the SQL service, driven through a headless shell in which the test thread plays the
 * page. Each test gets a private configuration home through XDG_CONFIG_HOME, then a SqlShell whose
 * fake grants allow the four sql commands and the app name in the window "main". The tests send
 * commands, then check the answers, the error texts and the files left in the configuration
 * folder. The home is always built before the shell and outlives it, so the variable is set while
 * the shell runs and is restored only after the shell has stopped.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shell/sql_service.hpp"
#include "shell_fixture.hpp"

namespace tavro::shell {
namespace {

namespace fs = std::filesystem;
using headless::Driver;
using headless::PageReply;
using testing::FakeGrants;
using testing::RunningShell;
using OrderedJson = nlohmann::ordered_json;

// The application identifier; the tests expect database files in a folder of this name under the
// configuration home (see folder()).
constexpr const char* kIdentifier = "org.example.product";

// A private configuration home for the test's databases.
class ConfigHome {
 public:
  ConfigHome() {
    std::string pattern = (fs::temp_directory_path() / "tavro-sqlsvc-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside the string's own buffer, which is why the writable data()
    // pointer is passed and the changed pattern becomes the root.
    root_ = ::mkdtemp(pattern.data());
    // Keeping "unset" apart from "set to something" lets the destructor restore exactly the state
    // it found.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }
  ~ConfigHome() {
    if (old_) {
      ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    // The error_code overload keeps a failed cleanup from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path folder() const { return root_ / kIdentifier; }

 private:
  fs::path root_;
  std::optional<std::string> old_;
};

// A shell with the SQL service, every one of its commands granted to the page.
class SqlShell {
 public:
  // The grants and the service are set up before start(), because start() hands the builder to the
  // loop thread, which runs it.
  explicit SqlShell(SqlServiceOptions options = {}) {
    grants.granted = {"plugin:sql|load", "plugin:sql|execute", "plugin:sql|select",
                      "plugin:sql|close", "plugin:app|name"};
    shell.builder->service(make_sql_service(std::move(options)));
    ShellConfig config;
    // The tests expect "Product" back from plugin:app|name and the identifier to pick the database
    // folder.
    config.app = {"Product", "1.0.0", kIdentifier, ""};
    config.access = grants.access();
    shell.start(std::move(config));
  }
  Driver& page() { return *shell.driver; }

  // The long timeout allows for the tests that move tens of megabytes or a million rows.
  PageReply call(const std::string& command, const Json& args) {
    return page().invoke("plugin:sql|" + command, args, {}, std::chrono::seconds(120));
  }
  // The answer's value, parsed once (some answers are large).
  Json ok(const std::string& command, const Json& args) {
    PageReply reply = call(command, args);
    Json doc = Json::parse(reply.text, nullptr, false);
    // A missing or false "ok" member counts as failure; a null Json is then returned, so the
    // test's own check fails instead of indexing a missing value.
    bool fine = doc.is_object() && doc.value("ok", false);
    EXPECT_TRUE(fine) << command << " " << args.dump().substr(0, 300) << ": "
                      << reply.text.substr(0, 300);
    // Moving the value out avoids a second copy of answers that can be 100 MB.
    return fine ? std::move(doc["value"]) : Json();
  }
  std::string error(const std::string& command, const Json& args) {
    PageReply reply = call(command, args);
    EXPECT_TRUE(reply.answered()) << command;
    EXPECT_FALSE(reply.ok()) << command << " " << args.dump().substr(0, 300) << ": "
                             << reply.text.substr(0, 300);
    // Returning the message string lets tests compare the service's exact text; any other reply
    // falls back to the raw text.
    return reply.value().is_string() ? reply.value().get<std::string>() : reply.text;
  }
  Json select(const std::string& db, const std::string& query, Json values = Json::array()) {
    return ok("select", {{"db", db}, {"query", query}, {"values", std::move(values)}});
  }
  // The tests read the answer as a pair: 0 and 0 after CREATE, then 1 and 1 after the first INSERT
  // into a new table.
  Json execute(const std::string& db, const std::string& query, Json values = Json::array()) {
    return ok("execute", {{"db", db}, {"query", query}, {"values", std::move(values)}});
  }
  // Only builds the message; send_async sends it, so several can be in flight at once.
  PageMessage message(const std::string& command, const Json& args) {
    return page().message("plugin:sql|" + command, args);
  }

  // Declared before shell, so shell is destroyed first and its loop thread stops before the grants
  // its authorize callback points to go away.
  FakeGrants grants;
  RunningShell shell;
};

class SqlService : public ::testing::Test {
 protected:
  // Member order matters: home is built before sql and destroyed after it.
  ConfigHome home;
  SqlShell sql;
};

TEST_F(SqlService, LoadOpensAFileInTheConfigurationFolder) {
  EXPECT_EQ(sql.ok("load", {{"db", "sqlite:saves/tavro.db"}}), "sqlite:saves/tavro.db");
  EXPECT_TRUE(fs::is_regular_file(home.folder() / "saves" / "tavro.db"));
  EXPECT_EQ(sql.execute("sqlite:saves/tavro.db",
                        "CREATE TABLE deck(zeta INTEGER PRIMARY KEY, alpha TEXT, mid BLOB)"),
            Json::array({0, 0}));
  // Values bind to the ? in order; a JSON null binds as SQL NULL.
  EXPECT_EQ(sql.execute("sqlite:saves/tavro.db", "INSERT INTO deck(alpha, mid) VALUES (?, ?)",
                        {"golem", nullptr}),
            Json::array({1, 1}));
  // The answer's members keep the columns' order, as the page receives it.
  PageReply rows =
      sql.call("select", {{"db", "sqlite:saves/tavro.db"},
                          {"query", "SELECT zeta, alpha, mid, x'0102' AS b FROM deck"}});
  // The raw text is compared so that the member order is checked too: zeta comes before alpha as
  // in the SELECT, and the blob x'0102' arrives as the byte array [1,2].
  EXPECT_EQ(rows.text, R"({"ok":true,"value":[{"zeta":1,"alpha":"golem","mid":null,"b":[1,2]}]})");
  // No values: none bound.
  EXPECT_EQ(sql.ok("select", {{"db", "sqlite:saves/tavro.db"}, {"query", "SELECT 1 AS one"}}),
            Json::parse(R"([{"one":1}])"));
}

// Covers each kind of refusal: argument decoding, which names the key and command, a bad URL, a
// path leaving the folder, an unloaded database, and an SQLite error passed through as its
// message.
TEST_F(SqlService, BadArgumentsAndNamesAreRefused) {
  sql.ok("load", {{"db", "sqlite:ok.db"}});
  const Json db = "sqlite:ok.db";
  struct Case {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"load", Json::object(), "invalid args `db` for command `load`: missing required key db"},
      {"load",
       {{"db", 5}},
       "invalid args `db` for command `load`: invalid type: number `5`, expected a string"},
      {"execute",
       {{"query", "SELECT 1"}},
       "invalid args `db` for command `execute`: missing required key db"},
      {"execute",
       {{"db", db}},
       "invalid args `query` for command `execute`: missing required key query"},
      {"execute",
       {{"db", db}, {"query", "SELECT 1"}, {"values", {{"a", 1}}}},
       "invalid args `values` for command `execute`: invalid type: map, expected an array"},
      {"select",
       {{"db", db}, {"query", 7}},
       "invalid args `query` for command `select`: invalid type: number `7`, expected a string"},
      {"select",
       {{"db", db}, {"query", "SELECT 1"}, {"values", "x"}},
       "invalid args `values` for command `select`: invalid type: string \"x\", expected an "
       "array"},
      {"close",
       {{"db", 1}},
       "invalid args `db` for command `close`: invalid type: number `1`, expected a string"},
      {"load",
       {{"db", "mysql://host/db"}},
       "Invalid database URL: mysql://host/db (expected sqlite: followed by a file name, or "
       "sqlite::memory:)"},
      {"load",
       {{"db", "sqlite:"}},
       "Invalid database URL: sqlite: (expected sqlite: followed by a file name, or "
       "sqlite::memory:)"},
      {"load",
       {{"db", "sqlite:/etc/passwd"}},
       "Database path not allowed: /etc/passwd leads out of the application's configuration "
       "folder"},
      {"load",
       {{"db", "sqlite:../escape.db"}},
       "Database path not allowed: ../escape.db leads out of the application's configuration "
       "folder"},
      {"execute",
       {{"db", "sqlite:never.db"}, {"query", "SELECT 1"}},
       "database sqlite:never.db is not loaded"},
      {"select", {{"db", "sqlite:ok.db"}, {"query", "SELEC 1"}}, "near \"SELEC\": syntax error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sql.error(c.command, c.args), c.error) << c.command << " " << c.args.dump();
  }
  // Refused paths must create nothing: escape.db would have landed beside the identifier folder,
  // never.db inside it.
  EXPECT_FALSE(fs::exists(home.folder().parent_path() / "escape.db"));
  EXPECT_FALSE(fs::exists(home.folder() / "never.db"));
}

// A TEMP table is visible only in the connection that made it, so seeing scratch after a second
// load shows that the same connection was used.
TEST_F(SqlService, ASecondLoadReusesTheConnection) {
  // Temporary tables live in one connection only.
  sql.ok("load", {{"db", "sqlite:cards.db"}});
  sql.execute("sqlite:cards.db", "CREATE TEMP TABLE scratch(v); INSERT INTO scratch VALUES (1)");
  EXPECT_EQ(sql.ok("load", {{"db", "sqlite:cards.db"}}), "sqlite:cards.db");
  EXPECT_EQ(sql.select("sqlite:cards.db", "SELECT v FROM scratch"), Json::parse(R"([{"v":1}])"));
  // Another spelling of the same file is the same database.
  EXPECT_EQ(sql.ok("load", {{"db", "sqlite:./cards.db"}}), "sqlite:./cards.db");
  EXPECT_EQ(sql.select("sqlite:./cards.db", "SELECT v FROM scratch"), Json::parse(R"([{"v":1}])"));
  // A memory database keeps its contents between calls.
  sql.ok("load", {{"db", "sqlite::memory:"}});
  sql.execute("sqlite::memory:", "CREATE TABLE m(v); INSERT INTO m VALUES ('kept')");
  sql.ok("load", {{"db", "sqlite::memory:"}});
  EXPECT_EQ(sql.select("sqlite::memory:", "SELECT v FROM m"), Json::parse(R"([{"v":"kept"}])"));
}

TEST_F(SqlService, CloseEndsThePagesHandles) {
  sql.ok("load", {{"db", "sqlite:a.db"}});
  sql.ok("load", {{"db", "sqlite:b.db"}});
  sql.execute("sqlite:a.db", "CREATE TABLE t(v)");
  // The transaction is left open so that the close below has to end it.
  sql.execute("sqlite:a.db", "BEGIN");
  sql.execute("sqlite:a.db", "INSERT INTO t VALUES (?)", {"uncommitted"});
  EXPECT_EQ(sql.ok("close", {{"db", "sqlite:a.db"}}), true);
  EXPECT_EQ(sql.error("execute", {{"db", "sqlite:a.db"}, {"query", "SELECT 1"}}),
            "database sqlite:a.db is not loaded");
  // A second close of the same handle is refused like any unloaded name.
  EXPECT_EQ(sql.error("close", {{"db", "sqlite:a.db"}}), "database sqlite:a.db is not loaded");
  EXPECT_EQ(sql.select("sqlite:b.db", "SELECT 2 AS two"), Json::parse(R"([{"two":2}])"));
  // Closing ended the connection and with it the open transaction.
  sql.ok("load", {{"db", "sqlite:a.db"}});
  // Zero rows shows that the uncommitted insert was dropped along with the closed connection.
  EXPECT_EQ(sql.select("sqlite:a.db", "SELECT count(*) AS n FROM t"), Json::parse(R"([{"n":0}])"));
  // With no db argument every handle of the page is closed, as the loop below checks.
  EXPECT_EQ(sql.ok("close", Json::object()), true);
  for (const char* db : {"sqlite:a.db", "sqlite:b.db"}) {
    EXPECT_EQ(sql.error("select", {{"db", db}, {"query", "SELECT 1"}}),
              std::string("database ") + db + " is not loaded");
  }
}

// A reload must drop the old page's handles: the memory database is gone and the pending insert on
// keep.db is discarded.
TEST_F(SqlService, ANewPageStartsWithoutThePreviousPagesDatabases) {
  sql.ok("load", {{"db", "sqlite::memory:"}});
  sql.execute("sqlite::memory:", "CREATE TABLE m(v)");
  sql.ok("load", {{"db", "sqlite:keep.db"}});
  sql.execute("sqlite:keep.db", "CREATE TABLE t(v); INSERT INTO t VALUES ('committed')");
  sql.execute("sqlite:keep.db", "BEGIN");
  sql.execute("sqlite:keep.db", "INSERT INTO t VALUES ('pending')");
  // Only a nonzero result is required here; its meaning is not used further.
  ASSERT_NE(sql.page().reload("main"), 0u);
  for (const char* db : {"sqlite::memory:", "sqlite:keep.db"}) {
    EXPECT_EQ(sql.error("select", {{"db", db}, {"query", "SELECT 1"}}),
              std::string("database ") + db + " is not loaded");
  }
  // The new page's memory database is a new one.
  sql.ok("load", {{"db", "sqlite::memory:"}});
  EXPECT_EQ(sql.error("select", {{"db", "sqlite::memory:"}, {"query", "SELECT * FROM m"}}),
            "no such table: m");
  sql.ok("load", {{"db", "sqlite:keep.db"}});
  EXPECT_EQ(sql.select("sqlite:keep.db", "SELECT v FROM t"), Json::parse(R"([{"v":"committed"}])"));
}

// All 300 messages are sent before any reply is awaited; reply i must be the pair 1 and i+1, so
// the i-th message ran i-th, and the rows ordered by id must hold v equal to i.
TEST_F(SqlService, StatementsOfOneDatabaseRunInTheOrderTheyCame) {
  sql.ok("load", {{"db", "sqlite::memory:"}});
  sql.execute("sqlite::memory:", "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)");
  std::vector<Driver::Pending> pending;
  for (int i = 0; i < 300; ++i) {
    pending.push_back(sql.page().send_async(sql.message(
        "execute",
        {{"db", "sqlite::memory:"}, {"query", "INSERT INTO t(v) VALUES (?)"}, {"values", {i}}})));
  }
  for (int i = 0; i < 300; ++i) {
    PageReply reply = pending[static_cast<std::size_t>(i)].wait(std::chrono::seconds(60));
    ASSERT_TRUE(reply.ok()) << reply.text;
    EXPECT_EQ(reply.value(), Json::array({1, i + 1}));
  }
  Json rows = sql.select("sqlite::memory:", "SELECT v FROM t ORDER BY id");
  ASSERT_EQ(rows.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(rows[static_cast<std::size_t>(i)]["v"], i);
}

// The slow count runs on slow.db while the app-name command and a query on another database are
// answered; done() still being false afterwards shows they did not wait for it.
TEST_F(SqlService, ALongQueryHoldsUpNeitherTheWindowNorOtherDatabases) {
  sql.ok("load", {{"db", "sqlite:slow.db"}});
  sql.ok("load", {{"db", "sqlite::memory:"}});
  auto slow = sql.page().send_async(
      sql.message("select", {{"db", "sqlite:slow.db"},
                             {"query",
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                              "WHERE i < 10000000) SELECT count(*) AS n FROM n"}}));
  EXPECT_EQ(sql.page().invoke("plugin:app|name").value(), "Product");
  EXPECT_EQ(sql.select("sqlite::memory:", "SELECT 3 AS three"), Json::parse(R"([{"three":3}])"));
  EXPECT_FALSE(slow.done());
  PageReply done = slow.wait(std::chrono::seconds(120));
  EXPECT_EQ(done.value(), Json::parse(R"([{"n":10000000}])"));
}

// The 'y' at index 12345 checks the content, not just the length: instr counts from 1, so it
// reports 12346.
TEST_F(SqlService, LargeValuesLargeAnswersAndNulsGoThrough) {
  sql.ok("load", {{"db", "sqlite:big.db"}});
  sql.execute("sqlite:big.db", "CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
  // 60 MB fits in one page message; 100 MB does not, and the bridge refuses it.
  std::string value(60'000'000, 'x');
  value[12345] = 'y';
  sql.execute("sqlite:big.db", "INSERT INTO t(v) VALUES (?)", {value});
  EXPECT_EQ(sql.select("sqlite:big.db", "SELECT length(v) AS n, instr(v, 'y') AS at FROM t"),
            Json::parse(R"([{"n":60000000,"at":12346}])"));
  value.assign(100'000'000, 'x');
  std::string refused = sql.error(
      "execute",
      {{"db", "sqlite:big.db"}, {"query", "INSERT INTO t(v) VALUES (?)"}, {"values", {value}}});
  // Only the phrase is checked, so the wording around the limit may change.
  EXPECT_NE(refused.find("exceeds the limit"), std::string::npos) << refused;
  value = std::string();
}

// hex(zeroblob(50000000)) gives two '0' digits per zero byte, so the service must return a
// 100,000,000-character string, larger than the 100 MB value a request may not carry.
TEST_F(SqlService, AHundredMegabyteValueComesBackWhole) {
  sql.ok("load", {{"db", "sqlite:big.db"}});
  sql.execute("sqlite:big.db", "CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
  sql.execute("sqlite:big.db",
              "DELETE FROM t; INSERT INTO t(id, v) VALUES (1, hex(zeroblob(50000000)))");
  Json back = sql.select("sqlite:big.db", "SELECT v FROM t WHERE id = 1");
  ASSERT_EQ(back.size(), 1u);
  // EXPECT_TRUE over == keeps a failure from printing both 100 MB strings.
  EXPECT_TRUE(back[0]["v"] == std::string(100'000'000, '0'));
  // Drops the large answer right away rather than at the end of the scope.
  back = Json();
}

TEST_F(SqlService, NulsAndAMillionRows) {
  sql.ok("load", {{"db", "sqlite:big.db"}});
  sql.execute("sqlite:big.db", "CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
  sql.execute("sqlite:big.db", "INSERT INTO t(id, v) VALUES (1, 'one')");
  // Built with an explicit length of 12, so the embedded NUL is kept; the row gets id 2 because id
  // 1 is taken.
  const std::string nul("before\0after", 12);
  sql.execute("sqlite:big.db", "INSERT INTO t(v) VALUES (?)", {nul});
  // Casting to BLOB makes length() count bytes, so 12 shows that nothing was cut at the NUL.
  EXPECT_EQ(
      sql.select("sqlite:big.db", "SELECT v, length(CAST(v AS BLOB)) AS n FROM t WHERE id = 2"),
      Json::array({{{"v", nul}, {"n", 12}}}));

  Json million = sql.select("sqlite:big.db",
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                            "WHERE i < 1000000) SELECT i, 'card ' || i AS name FROM n");
  // Checking the count, the first row and the last row catches both a truncated answer and a
  // shifted one.
  ASSERT_EQ(million.size(), 1'000'000u);
  EXPECT_EQ(million[0], Json::parse(R"({"i":1,"name":"card 1"})"));
  EXPECT_EQ(million[999'999], Json::parse(R"({"i":1000000,"name":"card 1000000"})"));
}

TEST_F(SqlService, AFileThatIsNotADatabaseIsAnError) {
  fs::create_directories(home.folder());
  std::ofstream(home.folder() / "junk.db") << "this is a text file, not a database\n";
  EXPECT_EQ(sql.error("load", {{"db", "sqlite:junk.db"}}), "file is not a database");
  EXPECT_EQ(sql.error("select", {{"db", "sqlite:junk.db"}, {"query", "SELECT 1"}}),
            "database sqlite:junk.db is not loaded");
  // The text is 36 bytes; an unchanged size shows that the failed load neither rewrote nor
  // extended the file.
  EXPECT_EQ(fs::file_size(home.folder() / "junk.db"), 36u);
  // The service goes on working.
  EXPECT_EQ(sql.ok("load", {{"db", "sqlite:fine.db"}}), "sqlite:fine.db");
}

// The options name features the service must find; the test expects a load to name the ones it
// lacks in the order given, and to create no file.
TEST(SqlServiceFeatures, AMissingFeatureIsNamedWhenADatabaseIsLoaded) {
  ConfigHome home;
  SqlShell sql(SqlServiceOptions{std::vector<std::string>{"FTS5", "DBSTAT"}});
  std::string error = sql.error("load", {{"db", "sqlite:x.db"}});
  EXPECT_NE(error.find("lacks FTS5, DBSTAT"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(home.folder() / "x.db"));
}

// The program killed inside a transaction: the database opens again with what was
// committed and without what was not.
TEST(SqlServiceKill, CommittedDataSurvivesAKillMidTransaction) {
  // The home is made before fork, so the child inherits the variable and both processes use the
  // same folder.
  ConfigHome home;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child builds its own shell after the fork and leaves through _exit, which skips the exit
  // handlers and destructors of state copied from the test process.
  if (child == 0) {
    ::close(ready[0]);
    SqlShell sql;
    auto step = [&](const Json& args, const char* command = "execute") {
      // Any failed step ends the child without writing to the pipe, so the parent's read below
      // fails with its message instead of blocking.
      if (!sql.call(command, args).ok()) ::_exit(3);
    };
    const std::string db = "sqlite:kill.db";
    step({{"db", db}}, "load");
    step({{"db", db}, {"query", "CREATE TABLE t(v TEXT)"}});
    step({{"db", db}, {"query", "INSERT INTO t VALUES ('committed')"}});
    step({{"db", db}, {"query", "BEGIN"}});
    step({{"db", db}, {"query", "INSERT INTO t VALUES ('uncommitted')"}});
    step({{"db", db}, {"query", "UPDATE t SET v = 'changed' WHERE v = 'committed'"}});
    // One byte signals that the transaction is open, with both an uncommitted insert and an
    // update.
    if (::write(ready[1], "r", 1) != 1) ::_exit(4);
    // The child waits for the kill, so the transaction is never committed or rolled back.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent closed its write end first, so a child that dies early gives end of file here
  // rather than a hang.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child did not reach its transaction";
  ::close(ready[0]);
  // The change is in the file's pages or its journal; the journal is hot.
  EXPECT_TRUE(fs::exists(home.folder() / "kill.db-journal"));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Requires death by signal, so an exit code from a failed step cannot pass for the kill.
  ASSERT_TRUE(WIFSIGNALED(status));

  // A fresh shell in the same home opens the file left behind; only 'committed' must remain,
  // unchanged, and the integrity check must pass.
  SqlShell sql;
  sql.ok("load", {{"db", "sqlite:kill.db"}});
  EXPECT_EQ(sql.select("sqlite:kill.db", "SELECT v FROM t"), Json::parse(R"([{"v":"committed"}])"));
  EXPECT_EQ(sql.select("sqlite:kill.db", "PRAGMA integrity_check"),
            Json::parse(R"([{"integrity_check":"ok"}])"));
}

}  // namespace
}  // namespace tavro::shell
