// The SQL service through the headless bridge, beside the same statements made
// directly on SQLite's C API in the same run: 10,000 single-row inserts in one
// transaction, and a 10,000-row select turned into JSON.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "manifest/app_manifest.hpp"
#include "shell/backends/headless/headless_backend.hpp"
#include "shell/builder.hpp"
#include "shell/json.hpp"

namespace {

using namespace tavro;
namespace fs = std::filesystem;

// Rows inserted per iteration and rows selected; also the item count per iteration.
constexpr int kRows = 10'000;
constexpr const char* kInsert = "INSERT INTO card(name, power, rarity) VALUES (?, ?, ?)";
constexpr const char* kSelect = "SELECT id, name, power, rarity FROM card ORDER BY id";

// The databases live in a private configuration home for the run.
const fs::path& config_home() {
  // Runs once: makes a fresh temporary directory and points XDG_CONFIG_HOME at it, overwriting any
  // value already set.
  static const fs::path home = [] {
    std::string pattern = (fs::temp_directory_path() / "tavro-bench-sql-XXXXXX").string();
    fs::path made = ::mkdtemp(pattern.data());
    ::setenv("XDG_CONFIG_HOME", made.c_str(), 1);
    return made;
  }();
  return home;
}

// The application on its own main thread for the whole program.
class Running {
 public:
  Running() {
    // Called first so the environment variable is set before the application is built.
    config_home();
    auto backend = std::make_unique<shell::headless::HeadlessBackend>();
    driver = backend->driver();
    builder_ =
        std::make_unique<shell::Builder>(app::make_builder(std::move(backend), app::setup_app));
    auto manifest = std::make_shared<const manifest::AppManifest>(
        manifest::create_app_manifest(manifest::AssetIndex::embedded()));
    // builder_->run blocks on this thread until the driver stops the loop; its result is
    // discarded.
    loop_ = std::thread([this, config = shell::shell_config(std::move(manifest))]() mutable {
      (void)builder_->run(std::move(config));
    });
    // The constructor returns only after the loop is running and has run one job posted from here.
    driver->wait_running();
    driver->run_on_main([] {});
  }
  // The loop is stopped and joined before the directory is removed; the error_code overload keeps
  // a failed removal from throwing out of the destructor.
  ~Running() {
    driver->stop();
    loop_.join();
    std::error_code ec;
    fs::remove_all(config_home(), ec);
  }
  std::shared_ptr<shell::headless::Driver> driver;

 private:
  std::unique_ptr<shell::Builder> builder_;
  std::thread loop_;
};

Running& running() {
  static Running r;
  return r;
}

// Row i's values in column order: name, power and rarity; for i = 6 that is "card 6", 1.5 and 1.
shell::Json row_values(int i) {
  return shell::Json::array({"card " + std::to_string(i), i * 0.25, i % 5});
}

// Dropping first lets the schema run against a file that already holds the table.
const char* kSchema =
    "DROP TABLE IF EXISTS card;"
    "CREATE TABLE card(id INTEGER PRIMARY KEY, name TEXT NOT NULL, power REAL, rarity INTEGER)";

// --- through the bridge ---

bool call(shell::headless::Driver& driver, const shell::PageMessage& message) {
  // Runs on the calling thread, which is the main loop inside run_on_main; success means an answer
  // whose text starts with {"ok":true.
  auto reply = driver.invoke_here(message);
  benchmark::DoNotOptimize(reply.text.data());
  return reply.answered() && reply.text.starts_with(R"({"ok":true)");
}

shell::PageMessage sql_message(const char* command, const char* db, const char* query,
                               shell::Json values = shell::Json::array()) {
  // Every SQL command is named with the "plugin:sql|" prefix and carries db, query and values,
  // with an empty values array by default.
  return running().driver->message(std::string("plugin:sql|") + command,
                                   {{"db", db}, {"query", query}, {"values", std::move(values)}});
}

void BM_BridgeInsert10k(benchmark::State& state) {
  auto& driver = *running().driver;
  const char* db = "sqlite:bench-bridge.db";
  bool ok = true;
  driver.run_on_main([&] {
    // A failed load short-circuits, so the schema is not sent.
    ok = call(driver, driver.message("plugin:sql|load", {{"db", db}})) &&
         call(driver, sql_message("execute", db, kSchema));
    // Built before timing: the page hands the bridge finished messages.
    std::vector<shell::PageMessage> inserts;
    for (int i = 0; i < kRows; ++i)
      inserts.push_back(sql_message("execute", db, kInsert, row_values(i)));
    const auto begin = sql_message("execute", db, "BEGIN");
    const auto commit = sql_message("execute", db, "COMMIT");
    const auto clear = sql_message("execute", db, "DELETE FROM card");
    for (auto _ : state) {
      // Once any call fails, ok stays false and every later call is skipped; the failure is
      // reported after the loop.
      ok = ok && call(driver, begin);
      for (const auto& m : inserts) ok = ok && call(driver, m);
      ok = ok && call(driver, commit);
      // The table is cleared outside the timing, so each timed round inserts into an empty table.
      state.PauseTiming();
      ok = ok && call(driver, clear);
      state.ResumeTiming();
    }
  });
  // Reported here, after run_on_main returns, from the benchmark's own thread.
  if (!ok) state.SkipWithError("a call failed");
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_BridgeInsert10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BridgeSelect10k(benchmark::State& state) {
  auto& driver = *running().driver;
  const char* db = "sqlite:bench-bridge-select.db";
  bool ok = true;
  driver.run_on_main([&] {
    // The table is filled once, untimed, in one transaction; each timed iteration then selects all
    // 10,000 rows.
    ok = call(driver, driver.message("plugin:sql|load", {{"db", db}})) &&
         call(driver, sql_message("execute", db, kSchema)) &&
         call(driver, sql_message("execute", db, "BEGIN"));
    for (int i = 0; i < kRows; ++i)
      ok = ok && call(driver, sql_message("execute", db, kInsert, row_values(i)));
    ok = ok && call(driver, sql_message("execute", db, "COMMIT"));
    const auto select = sql_message("select", db, kSelect);
    for (auto _ : state) ok = ok && call(driver, select);
  });
  if (!ok) state.SkipWithError("a call failed");
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_BridgeSelect10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- the same statements on the C API ---

sqlite3* open_direct(const char* name) {
  // Creates the configuration home; the direct files sit in their own subfolder there and are
  // removed with it by Running's destructor.
  running();  // the same configuration home and the same kind of file
  fs::path folder = config_home() / "direct";
  fs::create_directories(folder);
  sqlite3* db = nullptr;
  sqlite3_open((folder / name).c_str(), &db);
  sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  return db;
}

void insert_rows(sqlite3* db, sqlite3_stmt* insert) {
  for (int i = 0; i < kRows; ++i) {
    std::string name = "card " + std::to_string(i);
    // SQLITE_TRANSIENT makes SQLite copy the name, since the string dies at the end of each pass.
    sqlite3_bind_text(insert, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 2, i * 0.25);
    sqlite3_bind_int64(insert, 3, i % 5);
    sqlite3_step(insert);
    // Resetting lets the statement run again; each binding is overwritten on the next pass.
    sqlite3_reset(insert);
  }
  benchmark::DoNotOptimize(db);
}

void BM_DirectInsert10k(benchmark::State& state) {
  sqlite3* db = open_direct("insert.db");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    insert_rows(db, insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    // Cleared untimed, as in the bridge insert benchmark.
    sqlite3_exec(db, "DELETE FROM card", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_DirectInsert10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rows read with the C API into nlohmann's order-keeping JSON, then written out.
void BM_DirectSelect10kJson(benchmark::State& state) {
  sqlite3* db = open_direct("select.db");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  insert_rows(db, insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(insert);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, kSelect, -1, &select, nullptr);
  for (auto _ : state) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    // Column names become the object's keys, in select order because ordered_json keeps insertion
    // order.
    const int columns = sqlite3_column_count(select);
    while (sqlite3_step(select) == SQLITE_ROW) {
      nlohmann::ordered_json row = nlohmann::ordered_json::object();
      for (int c = 0; c < columns; ++c) {
        const char* name = sqlite3_column_name(select, c);
        // Integer and real columns map to JSON numbers and text to strings; NULL and any other
        // type become JSON null.
        switch (sqlite3_column_type(select, c)) {
          case SQLITE_INTEGER:
            row[name] = sqlite3_column_int64(select, c);
            break;
          case SQLITE_FLOAT:
            row[name] = sqlite3_column_double(select, c);
            break;
          case SQLITE_TEXT:
            // The length comes from sqlite3_column_bytes, so the copy does not depend on finding a
            // terminator.
            row[name] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(select, c)),
                                    static_cast<std::size_t>(sqlite3_column_bytes(select, c)));
            break;
          default:
            row[name] = nullptr;
        }
      }
      rows.push_back(std::move(row));
    }
    // After the last row, the reset lets the next iteration run the query again from the first
    // row.
    sqlite3_reset(select);
    // Writing the text is part of the timed work, as the bridge's answer also reaches the caller
    // as JSON text.
    std::string text = rows.dump();
    benchmark::DoNotOptimize(text.data());
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_DirectSelect10kJson)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
