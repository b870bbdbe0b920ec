#include "cache/instance_cache.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/ascii.h"
#include "base/mutex.h"
#include "base/text_format.h"
#include "base/utf8.h"
#include "os/os_services.h"

namespace azd {
namespace {

constexpr std::string_view kInsertDiscovery =
    "INSERT OR REPLACE INTO Discovery (Id, Label, Region, Spare, Date) VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view kSelectLabels = "SELECT Label FROM Instances WHERE VmId = ? ";
constexpr std::string_view kAppendLabel = "UPDATE Instances SET Label = Label || ? WHERE VmId = ?";
constexpr std::string_view kInsertInstance =
    "INSERT OR REPLACE INTO Instances (VmId, ResGrp, VmName, Label) VALUES (?, ?, ?, ?)";

constexpr std::string_view kCreateDiscovery =
    "CREATE TABLE IF NOT EXISTS Discovery (Id TEXT NOT NULL, Label TEXT NOT NULL, Region TEXT NOT NULL, "
    "Spare TEXT NOT NULL, Date TEXT NOT NULL, UNIQUE (Id, Label))";
constexpr std::string_view kCreateInstances =
    "CREATE TABLE IF NOT EXISTS Instances (VmId TEXT NOT NULL UNIQUE, ResGrp TEXT NOT NULL, VmName TEXT NOT NULL, "
    "Label TEXT NOT NULL)";

constexpr int kBusyTimeoutMs = 5000;
// Idle connections kept for reuse; lookups of a discovery by ID run in many
// tasks at once and open more, which are closed when given back.
constexpr size_t kMaxIdleConnections = 32;
constexpr size_t kMaxOpenConnections = 32;

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// An open connection and the queries prepared on it: discovery by ID runs
// one lookup per ID, and preparing it anew was over half of each lookup's
// time.
struct Connection {
  std::unique_ptr<sqlite3, ConnectionCloser> db;
  std::map<std::string, Statement, std::less<>> prepared;  // after db, so finalised before it closes

  explicit operator bool() const { return db != nullptr; }
  void Reset() {
    prepared.clear();
    db.reset();
  }
};

Error SqliteError(sqlite3* db) { return Error(sqlite3_errmsg(db), ErrorCode::IO); }

Result<Statement> Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(SqliteError(db));
  }
  return Statement(raw);
}

// Clears the statement's previous run and binds the parameters as text.
Status Bind(sqlite3* db, sqlite3_stmt* stmt, std::initializer_list<std::string_view> params) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  int index = 1;
  for (std::string_view p : params) {
    if (sqlite3_bind_text64(stmt, index++, p.data(), p.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
      return SqliteError(db);
    }
  }
  return std::nullopt;
}

Status Execute(sqlite3* db, sqlite3_stmt* stmt, std::initializer_list<std::string_view> params) {
  if (Status err = Bind(db, stmt, params); !err.ok()) return err;
  int rc = sqlite3_step(stmt);
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) {
    Error err = SqliteError(db);
    sqlite3_reset(stmt);
    return err;
  }
  sqlite3_reset(stmt);
  return std::nullopt;
}

Status ExecuteText(sqlite3* db, std::string_view sql) {
  auto stmt = Prepare(db, sql);
  if (!stmt) return stmt.error();
  return Execute(db, stmt->get(), {});
}

// Reads a column as text; NULL is an error since every value is text.
Result<std::string> ColumnText(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) == SQLITE_NULL) {
    return Fail(Sprintf("converting NULL to string is unsupported (column %v)", sqlite3_column_name(stmt, column)),
                ErrorCode::IO);
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

// A transaction of one connection: rolled back when it ends uncommitted.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Status Begin() {
    if (Status err = ExecuteText(db_, "BEGIN"); !err.ok()) return err;
    open_ = true;
    return std::nullopt;
  }
  Status Commit() {
    if (Status err = ExecuteText(db_, "COMMIT"); !err.ok()) return err;
    open_ = false;
    return std::nullopt;
  }

 private:
  sqlite3* db_;
  bool open_ = false;  // true between a successful BEGIN and a successful COMMIT
};

}  // namespace

// A pool of connections to one file. Connections are opened on demand for
// reading and writing (the file is created when missing), never through URI
// names nor through a symbolic link at the name, each with a busy timeout of
// 5000 ms. At most kMaxOpenConnections are open at once: discovery by ID runs
// hundreds of lookups concurrently, and one connection per task would spend a
// file descriptor and a page cache each. A borrower never borrows a second
// connection while holding one, so waiting for a free one cannot deadlock.
class CacheDatabase {
 public:
  explicit CacheDatabase(std::string path) : path_(std::move(path)) {}

  // A borrowed connection, handed back to the pool when the lease ends.
  class Lease {
   public:
    Lease(CacheDatabase* owner, Connection conn) : owner_(owner), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = default;
    ~Lease() {
      if (conn_) owner_->giveBack(std::move(conn_));
    }
    sqlite3* get() const { return conn_.db.get(); }

    // The statement of sql as this connection prepared it before (to be
    // bound anew), or prepared now and kept with the connection.
    Result<sqlite3_stmt*> Prepared(std::string_view sql) {
      if (const auto found = conn_.prepared.find(sql); found != conn_.prepared.end()) return found->second.get();
      auto stmt = Prepare(conn_.db.get(), sql);
      if (!stmt) return std::unexpected(stmt.error());
      return conn_.prepared.emplace(std::string(sql), std::move(*stmt)).first->second.get();
    }

   private:
    CacheDatabase* owner_;
    Connection conn_;
  };

  Result<Lease> Acquire() EXCLUDES(mu_) {
    {
      MutexLock guard(mu_);
      while (!closed_ && idle_.empty() && open_ >= kMaxOpenConnections) freed_.Wait(mu_);
      if (closed_) return Fail("sql: database is closed", ErrorCode::IO);
      if (!idle_.empty()) {
        Connection conn = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(conn));
      }
      ++open_;
    }
    sqlite3* raw = nullptr;
    // Never through a symbolic link at the name: the cache lies next to the
    // executable, and a link planted there would make every discovery write
    // into a database of someone else's choosing.
    int rc = sqlite3_open_v2(path_.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    Connection conn;
    conn.db.reset(raw);
    if (rc != SQLITE_OK) {
      Error err(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc), ErrorCode::IO);
      if (IsSymbolicLink(path_)) err.message = "the name is a symbolic link, which the cache is never opened through";
      conn.Reset();
      forget(1);
      return std::unexpected(std::move(err));
    }
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    // Only meaningful once the file uses the write-ahead log (see
    // CreateIfNotExists); it changes nothing in the file.
    sqlite3_exec(raw, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    return Lease(this, std::move(conn));
  }

  Status Close() EXCLUDES(mu_) {
    std::vector<Connection> idle;
    {
      MutexLock guard(mu_);
      closed_ = true;
      idle.swap(idle_);
    }
    freed_.NotifyAll();
    return closeAll(idle);
  }

  Status ReleaseIdle() EXCLUDES(mu_) {
    std::vector<Connection> idle;
    {
      MutexLock guard(mu_);
      idle.swap(idle_);
    }
    return closeAll(idle);
  }

 private:
  Status closeAll(std::vector<Connection>& conns) EXCLUDES(mu_) {
    Status first;
    for (auto& conn : conns) {
      conn.prepared.clear();
      if (sqlite3_close(conn.db.get()) == SQLITE_OK) {
        conn.db.release();
      } else if (first.ok()) {
        first = SqliteError(conn.db.get());
      }
    }
    const size_t count = conns.size();
    conns.clear();  // any connection that refused to close is closed lazily here
    forget(count);
    return first;
  }

  // Counts closed connections out and wakes waiting borrowers.
  void forget(size_t count) EXCLUDES(mu_) {
    if (count == 0) return;
    {
      MutexLock guard(mu_);
      open_ -= count;
    }
    freed_.NotifyAll();
  }

  void giveBack(Connection conn) EXCLUDES(mu_) {
    {
      MutexLock guard(mu_);
      // A connection still inside a transaction (its rollback failed) is not
      // reused: the next borrower would write into that transaction.
      const bool keep = !closed_ && idle_.size() < kMaxIdleConnections && sqlite3_get_autocommit(conn.db.get());
      if (keep) {
        idle_.push_back(std::move(conn));
      } else {
        --open_;
      }
    }
    conn.Reset();
    freed_.NotifyOne();
  }

  const std::string path_;
  Mutex mu_;
  CondVar freed_;  // signalled when a connection goes idle or is closed
  std::vector<Connection> idle_ GUARDED_BY(mu_);  // open connections outside any transaction
  size_t open_ GUARDED_BY(mu_) = 0;               // connections open, idle or lent
  bool closed_ GUARDED_BY(mu_) = false;           // set by Close; no connection is lent afterwards
};

std::vector<std::string> SplitLabelList(std::string_view list) {
  std::vector<std::string> pieces;
  for (;;) {
    size_t comma = list.find(',');
    pieces.emplace_back(TrimSpace(list.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return pieces;
}

Status InstanceCache::UpdateCacheWithDiscoveryData(const std::vector<DiscoveryData>& batch) const {
  if (!Db || !Mutex) return Error("sql: database is closed", ErrorCode::IO);
  // Destruction order matters: the transaction rolls back if uncommitted,
  // then the connection goes back to the pool, then the lock is released.
  // The statements stay prepared with the connection for the next batch;
  // each is reset after every use.
  std::unique_lock guard(*Mutex);
  auto lease = Db->Acquire();
  if (!lease) return lease.error();
  sqlite3* db = lease->get();
  Transaction tx(db);
  if (Status err = tx.Begin(); !err.ok()) return err;

  auto insertDiscovery = lease->Prepared(kInsertDiscovery);
  if (!insertDiscovery) return insertDiscovery.error();
  auto selectLabels = lease->Prepared(kSelectLabels);
  if (!selectLabels) return selectLabels.error();
  auto appendLabel = lease->Prepared(kAppendLabel);
  if (!appendLabel) return appendLabel.error();
  auto insertInstance = lease->Prepared(kInsertInstance);
  if (!insertInstance) return insertInstance.error();

  for (const DiscoveryData& rec : batch) {
    if (Status err = Execute(db, *insertDiscovery, {rec.Id, rec.Label, rec.Region, rec.Spare, rec.Date});
        !err.ok()) {
      return err;
    }

    sqlite3_stmt* select = *selectLabels;
    if (Status err = Bind(db, select, {rec.Id}); !err.ok()) return err;
    int rc = sqlite3_step(select);
    if (rc == SQLITE_DONE) {
      sqlite3_reset(select);
      if (Status err = Execute(db, *insertInstance, {rec.Id, rec.Region, rec.Spare, rec.Label}); !err.ok()) {
        return err;
      }
      continue;
    }
    if (rc != SQLITE_ROW) {
      Error err = SqliteError(db);
      sqlite3_reset(select);
      return err;
    }
    auto stored = ColumnText(select, 0);
    sqlite3_reset(select);
    if (!stored) return stored.error();

    const auto pieces = SplitLabelList(*stored);
    const bool known = std::ranges::find(pieces, rec.Label) != pieces.end();
    Status err;
    if (known) {
      err = Execute(db, *insertInstance, {rec.Id, rec.Region, rec.Spare, *stored});
    } else if (rec.Spare == "isSSM") {
      const std::string list = rec.Label + "," + *stored;
      err = Execute(db, *insertInstance, {rec.Id, rec.Region, rec.Spare, list});
    } else {
      const std::string suffix = "," + rec.Label;
      err = Execute(db, *appendLabel, {suffix, rec.Id});
    }
    if (!err.ok()) return err;
  }

  return tx.Commit();
}

Result<std::optional<std::vector<std::string>>> InstanceCache::QueryFirstRow(
    std::string_view sql, std::initializer_list<std::string_view> params, int columns) const {
  if (!Db) return Fail("sql: database is closed", ErrorCode::IO);
  auto lease = Db->Acquire();
  if (!lease) return std::unexpected(lease.error());
  sqlite3* db = lease->get();
  auto prepared = lease->Prepared(sql);
  if (!prepared) return std::unexpected(prepared.error());
  sqlite3_stmt* stmt = *prepared;
  // Reset on every way out: a statement left on its first row would keep a
  // read open on the connection, and the log could not be checkpointed.
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_reset)> resetWhenDone(stmt, &sqlite3_reset);
  if (Status err = Bind(db, stmt, params); !err.ok()) return std::unexpected(err.error());
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return std::optional<std::vector<std::string>>();
  if (rc != SQLITE_ROW) return std::unexpected(SqliteError(db));
  std::vector<std::string> row;
  for (int i = 0; i < columns; ++i) {
    auto text = ColumnText(stmt, i);
    if (!text) return std::unexpected(text.error());
    row.push_back(std::move(*text));
  }
  return std::optional<std::vector<std::string>>(std::move(row));
}

Status InstanceCache::Close() const {
  if (!Db) return std::nullopt;
  return Db->Close();
}

Status InstanceCache::CleanUp() const {
  if (!Db) return std::nullopt;
  return Db->ReleaseIdle();
}

namespace {

struct TableShape {
  std::string_view name;
  std::string_view create;
  std::vector<std::string_view> columns;
  std::vector<std::string_view> unique;  // the columns of the required uniqueness constraint
};

// The table's column names, empty when the table does not exist.
Result<std::vector<std::string>> TableColumns(sqlite3* db, std::string_view table) {
  auto stmt = Prepare(db, Sprintf("PRAGMA table_info(%v)", table));
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> names;
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 1));
    names.emplace_back(name ? name : "");
  }
  if (rc != SQLITE_DONE) return std::unexpected(SqliteError(db));
  return names;
}

bool SameColumnSet(std::vector<std::string> have, std::vector<std::string_view> want) {
  if (have.size() != want.size()) return false;
  for (std::string_view w : want) {
    auto it = std::ranges::find_if(have, [&](const std::string& h) { return EqualsIgnoreCase(h, w); });
    if (it == have.end()) return false;
    have.erase(it);
  }
  return true;
}

// True when a full (not partial) unique index covers exactly the columns.
Result<bool> HasUniqueness(sqlite3* db, std::string_view table, const std::vector<std::string_view>& columns) {
  auto list = Prepare(db, Sprintf("PRAGMA index_list(%v)", table));
  if (!list) return std::unexpected(list.error());
  std::vector<std::string> candidates;
  int rc;
  while ((rc = sqlite3_step(list->get())) == SQLITE_ROW) {
    const bool unique = sqlite3_column_int(list->get(), 2) != 0;
    const bool partial = sqlite3_column_count(list->get()) > 4 && sqlite3_column_int(list->get(), 4) != 0;
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(list->get(), 1));
    if (unique && !partial && name) candidates.emplace_back(name);
  }
  if (rc != SQLITE_DONE) return std::unexpected(SqliteError(db));
  for (const std::string& index : candidates) {
    auto info = Prepare(db, "SELECT name FROM pragma_index_info(?)");
    if (!info) return std::unexpected(info.error());
    if (Status err = Bind(db, info->get(), {index}); !err.ok()) return std::unexpected(err.error());
    std::vector<std::string> indexed;
    while ((rc = sqlite3_step(info->get())) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(info->get(), 0));
      indexed.emplace_back(name ? name : "");
    }
    if (rc != SQLITE_DONE) return std::unexpected(SqliteError(db));
    if (SameColumnSet(indexed, columns)) return true;
  }
  return false;
}

// Checks a table that exists; sets missing when it does not.
Status CheckTable(sqlite3* db, const std::string& path, const TableShape& shape, bool& missing) {
  auto columns = TableColumns(db, shape.name);
  if (!columns) return Error(Sprintf("cache file %v is not usable: %v", path, columns.error()), ErrorCode::IO);
  missing = columns->empty();
  if (missing) return std::nullopt;
  for (std::string_view want : shape.columns) {
    if (std::ranges::none_of(*columns, [&](const std::string& c) { return EqualsIgnoreCase(c, want); })) {
      return Error(Sprintf("cache file %v: table %v has no column %v", path, shape.name, want), ErrorCode::IO);
    }
  }
  auto unique = HasUniqueness(db, shape.name, shape.unique);
  if (!unique) return Error(Sprintf("cache file %v is not usable: %v", path, unique.error()), ErrorCode::IO);
  if (!*unique) {
    std::string list;
    for (std::string_view c : shape.unique) list += (list.empty() ? "" : ", ") + std::string(c);
    return Error(Sprintf("cache file %v: table %v has no uniqueness constraint on (%v)", path, shape.name, list),
                 ErrorCode::IO);
  }
  return std::nullopt;
}

}  // namespace

Status InstanceCache::CreateIfNotExists() const {
  if (!Db) return Error("sql: database is closed", ErrorCode::IO);
  auto lease = Db->Acquire();
  if (!lease) return Error(Sprintf("cache file %v is not usable: %v", Filename, lease.error()), ErrorCode::IO);
  static const TableShape kShapes[] = {
      {"Discovery", kCreateDiscovery, {"Id", "Label", "Region", "Spare", "Date"}, {"Id", "Label"}},
      {"Instances", kCreateInstances, {"VmId", "ResGrp", "VmName", "Label"}, {"VmId"}},
  };
  // Every existing table is checked before anything is created, so that an
  // unfit file is left exactly as it was.
  bool missing[std::size(kShapes)] = {};
  for (size_t i = 0; i < std::size(kShapes); ++i) {
    if (Status err = CheckTable(lease->get(), Filename, kShapes[i], missing[i]); !err.ok()) return err;
  }
  for (size_t i = 0; i < std::size(kShapes); ++i) {
    if (!missing[i]) continue;
    if (Status err = ExecuteText(lease->get(), kShapes[i].create); !err.ok()) {
      return Error(Sprintf("cache file %v: cannot create table %v: %v", Filename, kShapes[i].name, err), ErrorCode::IO);
    }
  }
  // A full discovery commits one batch per resource group; with the default
  // rollback journal every commit waits for several fsyncs (tens of ms each
  // on ordinary disks), which made the cache, not Azure, the slow part of a
  // discovery of many small groups. The write-ahead log with NORMAL syncing
  // keeps every commit atomic and the file sound after a crash, at the price
  // of the last commits on a power cut, which the next full discovery writes
  // again. Switched only in a file found fit, so that a foreign file is left
  // as it was; a file system without shared memory keeps the rollback
  // journal, which is why a failure is ignored.
  sqlite3_exec(lease->get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  return std::nullopt;
}

InstanceCache OpenInstanceCache(const std::string& path, bool /*readOnly*/, Status& error) {
  InstanceCache cache;
  cache.Filename = path;
  cache.Mutex = std::make_shared<std::shared_mutex>();
  cache.Db = std::make_shared<CacheDatabase>(path);
  error = cache.CreateIfNotExists();
  return cache;
}

Result<InstanceCache> NewInstanceCache(const std::string& path, bool readOnly) {
  Status error;
  InstanceCache cache = OpenInstanceCache(path, readOnly, error);
  if (!error.ok()) return std::unexpected(error.error());
  return cache;
}

}  // namespace azd
