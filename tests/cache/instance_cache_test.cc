#include "cache/instance_cache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#ifdef _WIN32
#include <process.h>  // getpid
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace azd {
namespace {

namespace fs = std::filesystem;

struct InstanceRow {
  std::string VmId, ResGrp, VmName, Label;
  bool operator==(const InstanceRow&) const = default;
};

struct DiscoveryRow {
  std::string Id, Label, Region, Spare, Date;
  bool operator==(const DiscoveryRow&) const = default;
};

std::ostream& operator<<(std::ostream& os, const InstanceRow& r) {
  return os << "(" << r.VmId << ", " << r.ResGrp << ", " << r.VmName << ", " << r.Label << ")";
}
std::ostream& operator<<(std::ostream& os, const DiscoveryRow& r) {
  return os << "(" << r.Id << ", " << r.Label << ", " << r.Region << ", " << r.Spare << ", " << r.Date << ")";
}

// SQLite takes file names in UTF-8 on every platform.
std::string Utf8Name(const fs::path& file) {
  const std::u8string name = file.u8string();
  return std::string(name.begin(), name.end());
}

// Reads the file with a connection of its own, as another program would.
std::vector<std::vector<std::string>> ReadRows(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(Utf8Name(file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::vector<std::vector<std::string>> rows;
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      row.emplace_back(text ? text : "<NULL>");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

std::vector<InstanceRow> Instances(const fs::path& file) {
  std::vector<InstanceRow> out;
  for (auto& r : ReadRows(file, "SELECT VmId, ResGrp, VmName, Label FROM Instances ORDER BY VmId")) {
    out.push_back({r[0], r[1], r[2], r[3]});
  }
  return out;
}

std::vector<DiscoveryRow> Discoveries(const fs::path& file) {
  std::vector<DiscoveryRow> out;
  for (auto& r : ReadRows(file, "SELECT Id, Label, Region, Spare, Date FROM Discovery ORDER BY Id, Label")) {
    out.push_back({r[0], r[1], r[2], r[3], r[4]});
  }
  return out;
}

void ExecSql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Utf8Name(file).c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(db);
}

std::string FileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class InstanceCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("azd-cache-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "cache.db";
  }
  void TearDown() override { fs::remove_all(dir_); }

  InstanceCache Open() {
    auto cache = NewInstanceCache(file_.string(), true);
    EXPECT_TRUE(cache.has_value()) << (cache ? "" : cache.error().message);
    return cache ? *cache : InstanceCache{};
  }

  fs::path dir_;
  fs::path file_;
};

DiscoveryData Rec(std::string id, std::string label, std::string rg, std::string name, std::string date = "100") {
  return {std::move(id), std::move(label), std::move(rg), std::move(name), std::move(date)};
}

TEST_F(InstanceCacheTest, OpeningCreatesFileAndTablesWithUniqueness) {
  InstanceCache cache = Open();
  EXPECT_EQ(cache.Filename, file_.string());
  ASSERT_TRUE(fs::exists(file_));
  auto tables = ReadRows(file_, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0][0], "Discovery");
  EXPECT_EQ(tables[1][0], "Instances");
  // Opening again finds the tables fit and keeps their rows.
  ASSERT_TRUE(cache.UpdateCacheWithDiscoveryData({Rec("vm1", "A", "rg1", "web")}).ok());
  InstanceCache again = Open();
  EXPECT_EQ(Instances(file_), (std::vector<InstanceRow>{{"vm1", "rg1", "web", "A"}}));
}

// Each case runs its batches in order on a fresh file and compares both tables.
struct UpdateCase {
  const char* name;
  std::vector<std::vector<DiscoveryData>> batches;
  std::vector<DiscoveryRow> discovery;
  std::vector<InstanceRow> instances;
};

TEST_F(InstanceCacheTest, LabelListRules) {
  const UpdateCase cases[] = {
      {"first discovery",
       {{Rec("vm1", "A", "rg1", "web", "1700000000")}},
       {{"vm1", "A", "rg1", "web", "1700000000"}},
       {{"vm1", "rg1", "web", "A"}}},
      {"second label appends and keeps group and name",
       {{Rec("vm1", "A", "rg1", "web", "1")}, {Rec("vm1", "B", "rg2", "web2", "2")}},
       {{"vm1", "A", "rg1", "web", "1"}, {"vm1", "B", "rg2", "web2", "2"}},
       {{"vm1", "rg1", "web", "A,B"}}},
      {"moved VM under a known label refreshes group and name",
       {{Rec("vm1", "A", "rg1", "web", "1")}, {Rec("vm1", "A", "rg9", "web9", "2")}},
       {{"vm1", "A", "rg9", "web9", "2"}},
       {{"vm1", "rg9", "web9", "A"}}},
      {"labels compare case-sensitively",
       {{Rec("vm1", "A", "rg1", "web")}, {Rec("vm1", "a", "rg1", "web")}},
       {{"vm1", "A", "rg1", "web", "100"}, {"vm1", "a", "rg1", "web", "100"}},
       {{"vm1", "rg1", "web", "A,a"}}},
      {"a label with a comma never matches itself",
       {{Rec("vm1", "x,y", "rg1", "web")}, {Rec("vm1", "x,y", "rg1", "web")}},
       {{"vm1", "x,y", "rg1", "web", "100"}},
       {{"vm1", "rg1", "web", "x,y,x,y"}}},
      {"isSSM puts a new label first and refreshes group and name",
       {{Rec("vm1", "A", "rg1", "isSSM")}, {Rec("vm1", "C", "rg2", "isSSM")}},
       {{"vm1", "A", "rg1", "isSSM", "100"}, {"vm1", "C", "rg2", "isSSM", "100"}},
       {{"vm1", "rg2", "isSSM", "C,A"}}},
      {"isSSM is compared exactly",
       {{Rec("vm1", "A", "rg1", "isssm")}, {Rec("vm1", "C", "rg2", "isssm")}},
       {{"vm1", "A", "rg1", "isssm", "100"}, {"vm1", "C", "rg2", "isssm", "100"}},
       {{"vm1", "rg1", "isssm", "A,C"}}},
      {"one batch of several VMs, one seen twice",
       {{Rec("vm1", "A", "rg1", "a1"), Rec("vm2", "A", "rg1", "a2"), Rec("vm1", "B", "rg1", "a1")}},
       {{"vm1", "A", "rg1", "a1", "100"}, {"vm1", "B", "rg1", "a1", "100"}, {"vm2", "A", "rg1", "a2", "100"}},
       {{"vm1", "rg1", "a1", "A,B"}, {"vm2", "rg1", "a2", "A"}}},
      {"texts with quotes are data, not SQL",
       {{Rec("vm'1", "L'); DROP TABLE Instances;--", "rg", "n\"m")}},
       {{"vm'1", "L'); DROP TABLE Instances;--", "rg", "n\"m", "100"}},
       {{"vm'1", "rg", "n\"m", "L'); DROP TABLE Instances;--"}}},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file_);
    InstanceCache cache = Open();
    for (const auto& batch : c.batches) {
      Status err = cache.UpdateCacheWithDiscoveryData(batch);
      ASSERT_TRUE(err.ok()) << err.error().message;
    }
    EXPECT_EQ(Discoveries(file_), c.discovery);
    EXPECT_EQ(Instances(file_), c.instances);
    ASSERT_TRUE(cache.Close().ok());
  }
}

TEST_F(InstanceCacheTest, StoredListWithBlanksMatchesAfterTrimmingAndIsKept) {
  InstanceCache cache = Open();
  ExecSql(file_, "INSERT INTO Instances (VmId, ResGrp, VmName, Label) VALUES ('vm1', 'rg1', 'web', 'A , B')");
  ASSERT_TRUE(cache.UpdateCacheWithDiscoveryData({Rec("vm1", "B", "rg2", "web2")}).ok());
  EXPECT_EQ(Instances(file_), (std::vector<InstanceRow>{{"vm1", "rg2", "web2", "A , B"}}));
  // Tabs, line ends and wide blanks are white space too; empty pieces stay pieces.
  ExecSql(file_, "UPDATE Instances SET Label = '\tC\n,,\xc2\xa0" "D\xe3\x80\x80' WHERE VmId = 'vm1'");
  ASSERT_TRUE(cache.UpdateCacheWithDiscoveryData({Rec("vm1", "D", "rg3", "web3")}).ok());
  EXPECT_EQ(Instances(file_)[0].ResGrp, "rg3");
}

TEST(LabelList, SplitsAtEveryCommaAndTrims) {
  EXPECT_EQ(SplitLabelList(""), (std::vector<std::string>{""}));
  EXPECT_EQ(SplitLabelList("A"), (std::vector<std::string>{"A"}));
  EXPECT_EQ(SplitLabelList(" A , B "), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(SplitLabelList("A,,B,"), (std::vector<std::string>{"A", "", "B", ""}));
  EXPECT_EQ(SplitLabelList("\xe2\x80\x83x y\xc2\x85"), (std::vector<std::string>{"x y"}));
}

TEST_F(InstanceCacheTest, EmptyBatchCommitsAndStillNeedsTheTables) {
  InstanceCache cache = Open();
  EXPECT_TRUE(cache.UpdateCacheWithDiscoveryData({}).ok());
  EXPECT_TRUE(Instances(file_).empty());
  // The four statements are prepared even for an empty batch.
  ExecSql(file_, "DROP TABLE Instances");
  // A connection opened after the change sees the schema without the table.
  ASSERT_TRUE(cache.CleanUp().ok());
  Status err = cache.UpdateCacheWithDiscoveryData({});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message, "no such table: Instances");
}

TEST_F(InstanceCacheTest, FailingStatementRollsTheWholeBatchBack) {
  InstanceCache cache = Open();
  ASSERT_TRUE(cache.UpdateCacheWithDiscoveryData({Rec("vm0", "A", "rg0", "zero")}).ok());
  // A trigger makes the second record's Instances insert fail midway.
  ExecSql(file_,
          "CREATE TRIGGER refuse BEFORE INSERT ON Instances WHEN NEW.VmId = 'bad' "
          "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  const std::string before = FileBytes(file_);
  Status err = cache.UpdateCacheWithDiscoveryData(
      {Rec("vm1", "A", "rg1", "one"), Rec("bad", "A", "rg1", "two"), Rec("vm3", "A", "rg1", "three")});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message, "refused by test");
  EXPECT_TRUE(FileBytes(file_) == before) << "the file changed";
  EXPECT_EQ(Instances(file_), (std::vector<InstanceRow>{{"vm0", "rg0", "zero", "A"}}));
  EXPECT_EQ(Discoveries(file_).size(), 1u);
  // The connection went back clean: the next batch commits on its own.
  ExecSql(file_, "DROP TRIGGER refuse");
  ASSERT_TRUE(cache.UpdateCacheWithDiscoveryData({Rec("vm1", "A", "rg1", "one")}).ok());
  EXPECT_EQ(Instances(file_).size(), 2u);
}

TEST_F(InstanceCacheTest, NullLabelListIsAnErrorAndRollsBack) {
  InstanceCache cache = Open();
  // A table of another program's making, fit but allowing NULL. (Windows
  // removes no file that is open.)
  ASSERT_TRUE(cache.Close().ok());
  fs::remove(file_);
  ExecSql(file_,
          "CREATE TABLE Discovery (Id TEXT, Label TEXT, Region TEXT, Spare TEXT, Date TEXT, PRIMARY KEY (Id, Label));"
          "CREATE TABLE Instances (VmId TEXT PRIMARY KEY, ResGrp TEXT, VmName TEXT, Label TEXT);"
          "INSERT INTO Instances VALUES ('vm1', 'rg', 'n', NULL);");
  cache = Open();
  Status err = cache.UpdateCacheWithDiscoveryData({Rec("vm1", "A", "rg", "n")});
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().message.find("NULL"), std::string::npos) << err.error().message;
  EXPECT_TRUE(Discoveries(file_).empty());
}

TEST_F(InstanceCacheTest, UnusableFilesAreReportedAndLeftUntouched) {
  struct Case {
    const char* name;
    std::string setupSql;       // run on a fresh SQLite file when not empty
    std::string rawBytes;       // written as the file when setupSql is empty
    std::string expectedError;  // a part of the error text
  };
  const std::string text(4096, 'x');
  const Case cases[] = {
      {"not a database", "", "this is a text file, not a database\n" + text, "file is not a database"},
      {"missing column", "CREATE TABLE Discovery (Id TEXT, Label TEXT, Region TEXT, Spare TEXT, UNIQUE (Id, Label))", "",
       "table Discovery has no column Date"},
      {"no uniqueness on Id and Label",
       "CREATE TABLE Discovery (Id TEXT, Label TEXT, Region TEXT, Spare TEXT, Date TEXT)", "",
       "table Discovery has no uniqueness constraint on (Id, Label)"},
      {"uniqueness on Id alone is not the one needed",
       "CREATE TABLE Discovery (Id TEXT UNIQUE, Label TEXT, Region TEXT, Spare TEXT, Date TEXT)", "",
       "table Discovery has no uniqueness constraint on (Id, Label)"},
      {"partial unique index does not count",
       "CREATE TABLE Instances (VmId TEXT, ResGrp TEXT, VmName TEXT, Label TEXT);"
       "CREATE UNIQUE INDEX part ON Instances (VmId) WHERE VmId <> ''",
       "", "table Instances has no uniqueness constraint on (VmId)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file_);
    if (c.setupSql.empty()) {
      std::ofstream(file_, std::ios::binary) << c.rawBytes;
    } else {
      ExecSql(file_, c.setupSql);
    }
    const std::string before = FileBytes(file_);
    auto cache = NewInstanceCache(file_.string(), false);
    ASSERT_FALSE(cache.has_value());
    EXPECT_NE(cache.error().message.find(c.expectedError), std::string::npos) << cache.error().message;
    EXPECT_NE(cache.error().message.find(file_.string()), std::string::npos) << cache.error().message;
    EXPECT_TRUE(FileBytes(file_) == before) << "the file changed";
  }
}

// Anyone who can write next to the executable could otherwise plant a link
// at the cache's name and have discoveries write wherever it leads.
TEST_F(InstanceCacheTest, SymbolicLinkAtTheNameIsNeverFollowed) {
  struct Case {
    const char* name;
    bool targetExists;
  };
  for (const Case& c : {Case{"link to a cache file", true}, Case{"link to a missing file", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(file_);
    const fs::path target = dir_ / "elsewhere.db";
    fs::remove(target);
    if (c.targetExists) ExecSql(target, "CREATE TABLE Other (x TEXT)");
    const std::string before = c.targetExists ? FileBytes(target) : "";
    if (!testing::MakeSymbolicLink(target.string(), file_.string())) {
      GTEST_SKIP() << "the system made no symbolic link (Wine 8 makes none; Windows needs the privilege)";
    }
    auto cache = NewInstanceCache(file_.string(), true);
    ASSERT_FALSE(cache.has_value());
    EXPECT_EQ(cache.error().message, "cache file " + file_.string() +
                                         " is not usable: the name is a symbolic link, which the cache is never "
                                         "opened through");
    EXPECT_EQ(fs::exists(target), c.targetExists) << "nothing is created through the link";
    if (c.targetExists) EXPECT_TRUE(FileBytes(target) == before) << "the file behind the link changed";
  }
}

TEST_F(InstanceCacheTest, TablesWithOtherSpellingsAndPrimaryKeysFit) {
  ExecSql(file_,
          "CREATE TABLE discovery (id TEXT, label TEXT, region TEXT, spare TEXT, date TEXT, extra INT, "
          "PRIMARY KEY (label, id));"
          "CREATE TABLE Instances (VmId TEXT PRIMARY KEY, ResGrp TEXT, VmName TEXT, Label TEXT);");
  InstanceCache cache = Open();
  ASSERT_TRUE(cache.UpdateCacheWithDiscoveryData({Rec("vm1", "A", "rg", "n"), Rec("vm1", "A", "rg", "n")}).ok());
  EXPECT_EQ(Discoveries(file_).size(), 1u);
}

TEST_F(InstanceCacheTest, ReadOnlyRequestStillWrites) {
  auto cache = NewInstanceCache(file_.string(), true);
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(cache->Filename, file_.string());
  ASSERT_TRUE(cache->UpdateCacheWithDiscoveryData({Rec("vm1", "A", "rg1", "web")}).ok());
  EXPECT_EQ(Instances(file_).size(), 1u);
}

TEST_F(InstanceCacheTest, ClosedCacheRefusesWork) {
  InstanceCache cache = Open();
  InstanceCache copy = cache;
  ASSERT_TRUE(cache.CleanUp().ok());
  ASSERT_TRUE(cache.UpdateCacheWithDiscoveryData({Rec("vm1", "A", "rg1", "web")}).ok());  // reopens a connection
  ASSERT_TRUE(cache.Close().ok());
  Status err = copy.UpdateCacheWithDiscoveryData({Rec("vm2", "A", "rg1", "web")});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message, "sql: database is closed");
}

// Lookups keep their statement with the connection between calls: each
// call still sees what was written since, leaves no read open that would
// stop another program from checkpointing the log, and the kept statements
// do not keep the cache from closing.
TEST_F(InstanceCacheTest, RepeatedLookupsSeeNewRowsHoldNoReadAndLetTheCacheClose) {
  // The lookup its users (the discovery's cache) make of it.
  struct Lookups : InstanceCache {
    explicit Lookups(const InstanceCache& cache) : InstanceCache(cache) {}
    using InstanceCache::QueryFirstRow;
  };
  Lookups cache(Open());
  const std::string_view lookup = "SELECT ResGrp, VmName FROM Instances WHERE VmId = ?";
  ASSERT_TRUE(cache.UpdateCacheWithDiscoveryData({Rec("vm1", "A", "rg1", "web")}).ok());
  for (const auto& [group, name] : {std::pair{"rg1", "web"}, std::pair{"rg2", "db"}, std::pair{"rg3", "app"}}) {
    ExecSql(file_, std::string("UPDATE Instances SET ResGrp = '") + group + "', VmName = '" + name + "'");
    const auto missing = cache.QueryFirstRow(lookup, {"vm9"}, 2);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
    // Found last: its statement stopped on a row.
    const auto row = cache.QueryFirstRow(lookup, {"vm1"}, 2);
    ASSERT_TRUE(row.has_value()) << row.error().message;
    ASSERT_TRUE(row->has_value());
    EXPECT_EQ(**row, (std::vector<std::string>{group, name}));
    // Another program's full checkpoint is busy while any reader holds a snapshot.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(Utf8Name(file_).c_str(), &other), SQLITE_OK);
    sqlite3_stmt* checkpoint = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(other, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &checkpoint, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(checkpoint), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(checkpoint, 0), 0) << "a lookup left a read open";
    sqlite3_finalize(checkpoint);
    sqlite3_close(other);
  }
  EXPECT_TRUE(cache.CleanUp().ok());
  ASSERT_TRUE(cache.QueryFirstRow(lookup, {"vm1"}, 2).has_value());
  EXPECT_TRUE(cache.Close().ok());
}

TEST_F(InstanceCacheTest, TwoProcessesUpdatingAtOnceLoseNothing) {
  Open();  // creates the tables before the race
  constexpr int kBatches = 40;
  constexpr int kPerBatch = 25;
#ifdef _WIN32
  // Windows cannot fork. SQLite locks the file there with LockFileEx on each
  // connection's own handle, so two connections of one process contend for
  // it as two processes do: the other writer is a thread with its own cache.
  std::atomic<bool> go = false;
  auto run = [&](const std::string& label) {
    while (!go) std::this_thread::yield();
#else
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  auto run = [&](const std::string& label) {
    char byte;
    if (read(go[0], &byte, 1) != 1) return false;
#endif
    auto cache = NewInstanceCache(file_.string(), false);
    if (!cache) return false;
    for (int b = 0; b < kBatches; ++b) {
      std::vector<DiscoveryData> batch;
      for (int i = 0; i < kPerBatch; ++i) {
        // Both processes write the same VMs under their own label.
        batch.push_back(Rec("vm" + std::to_string(b * kPerBatch + i), label, "rg", "name"));
      }
      if (!cache->UpdateCacheWithDiscoveryData(batch).ok()) return false;
    }
    return true;
  };
#ifdef _WIN32
  bool childOK = false;
  std::thread child([&] { childOK = run("child"); });
  go = true;
  const bool parentOK = run("parent");
  child.join();
  EXPECT_TRUE(parentOK);
  EXPECT_TRUE(childOK);
#else
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(run("child") ? 0 : 1);
  ASSERT_EQ(write(go[1], "xx", 2), 2);
  const bool parentOK = run("parent");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(go[0]);
  close(go[1]);
  EXPECT_TRUE(parentOK);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
  EXPECT_EQ(Discoveries(file_).size(), static_cast<size_t>(2 * kBatches * kPerBatch));
  const auto instances = Instances(file_);
  ASSERT_EQ(instances.size(), static_cast<size_t>(kBatches * kPerBatch));
  for (const auto& row : instances) {
    EXPECT_TRUE(row.Label == "parent,child" || row.Label == "child,parent") << row;
  }
}

}  // namespace
}  // namespace azd
