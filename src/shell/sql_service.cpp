/*
 * Gives pages SQLite databases named by URL text and runs their statements in the background. A
 * load checks the URL and, off the main thread, finds or creates the Database for it: one per
 * canonical file path, shared through the Registry, or a fresh one for memory. It then queues an
 * Open job. Once the connection opens, a Hold is added to the page's resource table and its id is
 * recorded in the PageIndex under the page and the URL text. Execute and select find that Hold and
 * queue jobs that one drain task runs in order. Destroying the last Hold unregisters the file and
 * queues a Close.
 */
#include "shell/sql_service.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "shell/core.hpp"
#include "shell/resources.hpp"
#include "shell/service_args.hpp"
#include "shell/sql.hpp"

namespace tavro::shell {

namespace {

// Never entered in the Registry: each load of it makes a new Database, so the data is seen only
// through that page's Hold.
constexpr std::string_view kMemoryDb = "sqlite::memory:";
// load rejects the bare prefix "sqlite:", because a file name must follow it.
constexpr std::string_view kFilePrefix = "sqlite:";

std::string not_loaded(std::string_view db) {
  return "database " + std::string(db) + " is not loaded";
}

class Database;

// The file databases open in the process, by canonical path.
struct Registry {
  std::mutex mutex;
  // Weak entries: the registry never keeps a database alive; only Holds and queued drain tasks do.
  std::map<std::string, std::weak_ptr<Database>> files;
};

struct Job {
  // Open uses responder and opened; Execute and Select use query, values and responder; Close uses
  // none of them.
  enum class Kind { Open, Execute, Select, Close } kind = Kind::Execute;
  std::string query;
  Json values;
  Responder responder;
  // Open: told whether the connection is there.
  std::function<void(Job&, Database&, const Result<void>&)> opened;
};

// One database: its connection and the queue of its statements. The queue is
// drained by one task at a time, so statements run one by one, in order.
class Database : public std::enable_shared_from_this<Database> {
 public:
  Database(std::weak_ptr<detail::Core> core, std::string path, bool file)
      : core_(std::move(core)), path_(std::move(path)), file_(file) {}

  const std::string& path() const { return path_; }
  bool file() const { return file_; }
  // Page handles on it; changed under Registry::mutex.
  std::atomic<int> holders{0};

  // draining_ is set under the same lock as the push, so only a job that finds the queue idle
  // spawns a drain task; later jobs join the running drain.
  void enqueue(Job job) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      start = !draining_;
      draining_ = true;
    }
    if (!start) return;
    auto core = core_.lock();
    if (!core) return;
    core->tasks.spawn([self = shared_from_this()] { self->drain(); });
  }

 private:
  // Jobs run outside the lock so enqueue never waits on a statement. draining_ is cleared only
  // when the queue is seen empty under the lock, so a job pushed meanwhile is either popped here
  // or starts a new drain.
  void drain() {
    for (;;) {
      Job job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) {
          draining_ = false;
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // An exception rejects only the job that threw it; the loop goes on with the next job.
      try {
        run(job);
      } catch (const std::exception& e) {
        job.responder.reject(std::string(e.what()));
      }
    }
  }

  // The connection opens lazily, so a database closed by a Close job reopens on the next job it
  // runs.
  Result<void> ensure_open() {
    if (connection_) return {};
    auto opened = sql::Connection::open(path_);
    if (!opened) return support::make_error(opened.error());
    connection_ = std::move(opened.value());
    return {};
  }

  void run(Job& job) {
    switch (job.kind) {
      case Job::Kind::Open:
        job.opened(job, *this, ensure_open());
        return;
      case Job::Kind::Close:
        // The last page let go: close now, off the main thread, unless a load
        // queued since took it up again.
        if (holders.load() == 0) connection_.reset();
        return;
      case Job::Kind::Execute:
      case Job::Kind::Select:
        break;
    }
    if (auto ready = ensure_open(); !ready) {
      job.responder.reject(ready.error());
      return;
    }
    if (job.kind == Job::Kind::Execute) {
      auto done = connection_->execute(job.query, job.values);
      if (done) {
        // For example, one row inserted with rowid 42 resolves as [1, 42].
        job.responder.resolve(Json::array({done->rows_affected, done->last_insert_id}));
      } else {
        job.responder.reject(done.error());
      }
    } else {
      auto rows = connection_->select(job.query, job.values);
      if (rows) {
        job.responder.resolve_json_text(*rows);
      } else {
        job.responder.reject(rows.error());
      }
    }
  }

  std::weak_ptr<detail::Core> core_;
  const std::string path_;
  const bool file_;
  std::mutex mutex_;
  std::deque<Job> jobs_;
  bool draining_ = false;
  std::unique_ptr<sql::Connection> connection_;  // touched by the draining task only
};

// A page's handle on a database, kept in the resource table under the page.
struct Hold : Resource {
  // The slot is refilled only when expired. This covers a Database still alive whose registry
  // entry a previous last Hold erased.
  Hold(std::shared_ptr<Registry> registry, std::shared_ptr<Database> database)
      : registry(std::move(registry)), db(std::move(database)) {
    std::lock_guard lock(this->registry->mutex);
    ++db->holders;
    if (db->file()) {
      auto& slot = this->registry->files[db->path()];
      if (slot.expired()) slot = db;
    }
  }
  // The entry is erased only if it still points at this Database, since a newer one for the same
  // path may occupy the slot. The Close job is queued after the registry lock is released.
  ~Hold() override {
    bool last = false;
    {
      std::lock_guard lock(registry->mutex);
      last = --db->holders == 0;
      if (last && db->file()) {
        auto it = registry->files.find(db->path());
        if (it != registry->files.end() && it->second.lock() == db) registry->files.erase(it);
      }
    }
    if (!last) return;
    Job close;
    close.kind = Job::Kind::Close;
    db->enqueue(std::move(close));
  }
  std::shared_ptr<Registry> registry;
  std::shared_ptr<Database> db;
};

// Per page, its database texts and the resource ids of their holds.
struct PageIndex {
  std::mutex mutex;
  // std::less<> lets find take a string_view without building a string.
  std::map<PageRef, std::map<std::string, std::uint64_t, std::less<>>> pages;
};

class SqlService : public Service {
 public:
  // Given missing_features skip probing; when any are missing the reason is logged once and every
  // later load is rejected with it.
  explicit SqlService(SqlServiceOptions options)
      : registry_(std::make_shared<Registry>()), index_(std::make_shared<PageIndex>()) {
    std::vector<std::string> missing =
        options.missing_features ? *options.missing_features : sql::missing_features();
    if (!missing.empty()) {
      std::string list;
      for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
      unusable_ = "The system SQLite library (" + std::string(sqlite3_libversion()) + ") lacks " +
                  list + "; the SQL service needs FTS3/FTS4, FTS5, R*Tree, DBSTAT and JSON";
      std::string line = "[sql] " + unusable_ + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  }

  std::string_view name() const override { return "sql"; }

  // False tells the caller the command is not one of this service's.
  bool handle(App& app, std::string_view command, InvokeRequest& request) override {
    if (command == "load") {
      load(app, request);
    } else if (command == "execute") {
      statement(app, Job::Kind::Execute, command, request);
    } else if (command == "select") {
      statement(app, Job::Kind::Select, command, request);
    } else if (command == "close") {
      close(app, request);
    } else {
      return false;
    }
    return true;
  }

  // Only the index entries go here; the Holds themselves live in the resource table under the
  // page.
  void page_released(App&, const PageRef& page) override {
    std::lock_guard lock(index_->mutex);
    // Ending a load ends every earlier load of its window too.
    for (auto it = index_->pages.begin(); it != index_->pages.end();) {
      if (it->first.window_label == page.window_label && it->first.page_load <= page.page_load) {
        it = index_->pages.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  // The id is read under the index lock and looked up in the resource table after that lock is
  // released; a closed or ended Hold yields null, as does a missing entry.
  std::shared_ptr<Database> loaded(App& app, const PageRef& page, std::string_view db) {
    std::uint64_t rid = 0;
    {
      std::lock_guard lock(index_->mutex);
      auto p = index_->pages.find(page);
      if (p == index_->pages.end()) return nullptr;
      auto d = p->second.find(db);
      if (d == p->second.end()) return nullptr;
      rid = d->second;
    }
    auto hold = app.resources().get<Hold>(page, rid);
    return hold ? hold->db : nullptr;
  }

  void load(App& app, InvokeRequest& request) {
    auto db = ServiceArgs(request, "load").string("db");
    if (!db) return request.responder.reject(db.error());
    if (!unusable_.empty()) return request.responder.reject(unusable_);
    const bool memory = *db == kMemoryDb;
    // "sqlite:notes.db" and "sqlite::memory:" pass; "sqlite:" and "file:notes.db" are rejected.
    if (!memory && (!db->starts_with(kFilePrefix) || db->size() == kFilePrefix.size())) {
      return request.responder.reject("Invalid database URL: " + *db +
                                      " (expected sqlite: followed by a file name, or " +
                                      std::string(kMemoryDb) + ")");
    }
    // A second load of the same database by the same page reuses it.
    if (loaded(app, request.page, *db)) return request.responder.resolve(*db);

    std::string identifier = app.info().identifier;
    std::weak_ptr<detail::Core> core = detail::core_of(app);
    // Finding the file touches the file system: off the main thread.
    app.spawn([registry = registry_, index = index_, core, memory, identifier, db = *db,
               page = request.page, responder = std::move(request.responder)]() mutable {
      std::shared_ptr<Database> database;
      if (memory) {
        database = std::make_shared<Database>(core, ":memory:", false);
      } else {
        std::optional<std::string> folder = sql::config_folder(identifier);
        if (!folder) {
          return responder.reject(std::string("No configuration folder for the databases"));
        }
        // "sqlite:notes.db" becomes the name "notes.db" inside the configuration folder.
        auto path = sql::database_path(*folder, std::string_view(db).substr(kFilePrefix.size()));
        if (!path) return responder.reject(path.error());
        // The lock is held from lookup to creation, so two concurrent loads of one path end up
        // with one shared Database.
        std::lock_guard lock(registry->mutex);
        auto& slot = registry->files[*path];
        database = slot.lock();
        if (!database) {
          database = std::make_shared<Database>(core, *path, true);
          slot = database;
        }
      }
      Job open;
      open.kind = Job::Kind::Open;
      open.responder = std::move(responder);
      // Holds nothing strongly that holds the database: a job that never runs must
      // not keep it alive.
      open.opened = [registry, index, core, db, page](Job& job, Database& database,
                                                      const Result<void>& ready) {
        if (!ready) return job.responder.reject(ready.error());
        auto c = core.lock();
        if (!c) return job.responder.reject(std::string("the application has ended"));
        ResourceTable& table = c->app().resources();
        auto hold = std::make_shared<Hold>(registry, database.shared_from_this());
        std::uint64_t rid = table.add(page, std::move(hold));
        // The table may not keep a resource for a page that has ended; the missing Hold shows the
        // load came too late.
        if (!table.get<Hold>(page, rid)) {
          return job.responder.reject("the page that loaded " + db + " has ended");
        }
        std::uint64_t duplicate = 0;
        {
          std::lock_guard lock(index->mutex);
          auto& slot = index->pages[page][db];
          // A recorded id whose Hold is gone is stale and gets overwritten; only a live one makes
          // this load the duplicate.
          if (slot != 0 && table.get<Hold>(page, slot)) {
            duplicate = rid;  // two loads raced: keep the first handle
          } else {
            slot = rid;
          }
        }
        // Closing the duplicate destroys its Hold, which undoes its holder count; the first Hold
        // keeps the database.
        if (duplicate) (void)table.close(page, duplicate);
        job.responder.resolve(db);
      };
      database->enqueue(std::move(open));
    });
  }

  void statement(App& app, Job::Kind kind, std::string_view command, InvokeRequest& request) {
    ServiceArgs args(request, command);
    auto db = args.string("db");
    if (!db) return request.responder.reject(db.error());
    auto query = args.string("query");
    if (!query) return request.responder.reject(query.error());
    auto given = args.optional("values");
    if (!given) return request.responder.reject(given.error());
    // Absent values bind nothing, as an empty array.
    Json values = Json::array();
    if (*given) {
      if (!(*given)->is_array()) {
        return request.responder.reject(args.wrong_type("values", **given, "an array").message);
      }
      // The request is ours: its values move into the job instead of being copied.
      values = std::move(std::get<Json>(request.args)["values"]);
    }
    auto database = loaded(app, request.page, *db);
    if (!database) return request.responder.reject(not_loaded(*db));
    Job job;
    job.kind = kind;
    job.query = std::move(*query);
    job.values = std::move(values);
    job.responder = std::move(request.responder);
    database->enqueue(std::move(job));
  }

  // With a db, closes that one database and rejects it if it is not loaded. Without one, closes
  // all of the page's databases and succeeds even when there are none.
  void close(App& app, InvokeRequest& request) {
    auto given = ServiceArgs(request, "close").optional_string("db");
    if (!given) return request.responder.reject(given.error());
    const std::optional<std::string>& db = *given;
    std::vector<std::uint64_t> rids;
    {
      std::lock_guard lock(index_->mutex);
      auto p = index_->pages.find(request.page);
      if (db) {
        // The default iterator is never compared or used when p is end, because the check below
        // tests p first.
        auto d = p == index_->pages.end() ? decltype(p->second.end()){} : p->second.find(*db);
        if (p == index_->pages.end() || d == p->second.end()) {
          return request.responder.reject(not_loaded(*db));
        }
        rids.push_back(d->second);
        p->second.erase(d);
      } else if (p != index_->pages.end()) {
        for (const auto& [text, rid] : p->second) rids.push_back(rid);
        index_->pages.erase(p);
      }
    }
    // Closed after the index lock is released: destroying a Hold takes the registry lock and may
    // queue a Close job.
    for (std::uint64_t rid : rids) (void)app.resources().close(request.page, rid);
    request.responder.resolve(true);
  }

  std::shared_ptr<Registry> registry_;
  std::shared_ptr<PageIndex> index_;
  std::string unusable_;
};

}  // namespace

// Each call builds an independent service with its own registry and index.
std::unique_ptr<Service> make_sql_service(SqlServiceOptions options) {
  return std::make_unique<SqlService>(std::move(options));
}

}  // namespace tavro::shell
