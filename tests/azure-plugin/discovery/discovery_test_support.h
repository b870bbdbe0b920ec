// Shared fixtures of the full-discovery and by-ID tests: an in-process Azure
// simulator that the back end signs in to, a credentials file, the log
// captured in a file, and the cache file of the test process.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "azure-plugin/discovery/azure_discovery.h"
#include "azure-plugin/discovery/session.h"
#include "log/log.h"
#include "log/perf_log.h"
#include "tests/azure-plugin/arm/arm_test_support.h"
#include "tests/support/log_lines.h"
#include "tests/support/temp_dir.h"
#include "tools/azure-sim/simulator.h"

namespace azd::test_support {

// A session of subscription whose requests the scripted transport answers;
// one try per request and no pacing, so each scripted answer shows as it is.
inline Result<azureSession> ScriptedSession(const std::string& subscription,
                                            std::shared_ptr<arm::testing::FakeTransport> transport) {
  arm::ClientOptions options;
  options.cloud = {"AzurePublicCloud", "https://login.example", "https://management.example",
                   "https://management.core.windows.net/"};
  options.transport = std::move(transport);
  options.retry.maxTries = 1;
  options.pacing.refillPerSecond = 0;
  return newAzureSession(subscription, std::make_shared<arm::testing::StaticCredential>(), options);
}

// Points sign-in and Resource Manager at simulator, with none of the
// caller's own Azure variables in the way and retries that wait 10 ms.
inline void UseSimulator(arm::testing::EnvironmentGuard& env, const sim::Simulator& simulator) {
  arm::testing::ClearAzureEnvironment(env);
  env.Set("AZURE_AUTHORITY_HOST", simulator.BaseUrl());
  env.Set("AZURE_RESOURCE_MANAGER_ENDPOINT", simulator.BaseUrl());
  env.Set("AZD_HTTP_RETRY_DELAY_MS", "10");
}

inline std::filesystem::path TestRoot() {
  const char* binary = std::getenv("AZD_BINARY_DIR");
  std::filesystem::path root = binary ? std::filesystem::path(binary) / "test-tmp" : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(root);
  return root;
}

inline std::filesystem::path MakeTempDir(const std::string& tag) {
  return azd::testing::MakeUniqueDirectory(TestRoot().string(), tag);
}

// Temporary directories stay for inspection when the test failed.
inline void RemoveUnlessFailed(const std::filesystem::path& dir) {
  std::error_code ignored;
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir, ignored);
}

// The one cache file of this test process: the process-wide cache handle is
// opened once, so every test of the process shares it and keeps its rows
// apart by credentials label.
inline const std::string& ProcessCachePath() {
  static const std::string path = (MakeTempDir("discovery-cache") / "cache.db").string();
  return path;
}

// Sends the log to a file for the test's lifetime, at the given threshold and
// performance mode, and reads it back.
class LogCapture {
 public:
  explicit LogCapture(LogLevel level, bool perf = false) {
    path_ = (MakeTempDir("log") / "log.txt").string();
    EXPECT_TRUE(SetLogOutputFile(path_).ok());
    SetLogLevel(level);
    perfLogEnabled = perf;
  }
  ~LogCapture() {
    perfLogEnabled = false;
    SetLogLevel(LogLevel::Info);
    SetLogOutputFd(2);
    RemoveUnlessFailed(std::filesystem::path(path_).parent_path());
  }
  std::vector<LogLine> Lines() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return ParseLogLines(text.str());
  }
  bool Contains(const LogLine& wanted) const {
    const auto lines = Lines();
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
  }

 private:
  std::string path_;
};

// The simulator on a free loopback port, the environment that points the
// sign-in and Resource Manager at it, and a credentials file for a label.
class SimulatedAzure {
 public:
  explicit SimulatedAzure(sim::Scenario scenario) : scenario_(scenario), simulator_(std::move(scenario)) {
    auto port = simulator_.Start();
    EXPECT_TRUE(port.has_value());
    setenv("AZURE_AUTHORITY_HOST", simulator_.BaseUrl().c_str(), 1);
    setenv("AZURE_RESOURCE_MANAGER_ENDPOINT", simulator_.BaseUrl().c_str(), 1);
    dir_ = MakeTempDir("azure");
  }

  ~SimulatedAzure() { RemoveUnlessFailed(dir_); }

  sim::Simulator& Sim() { return simulator_; }
  const sim::Scenario& Scenario() const { return scenario_; }

  // A credentials file for the scenario's client-secret principal.
  std::string CredentialsFile(const std::string& label, const std::string& secret = "") {
    const sim::Credential& credential = scenario_.credentials.front();
    nlohmann::json document = {{"CredentialsLabel", label},
                               {"TenantID", credential.tenant},
                               {"ClientID", credential.clientId},
                               {"ClientSecret", secret.empty() ? credential.clientSecret : secret},
                               {"SubscriptionID", scenario_.subscriptions.front().id}};
    const std::string path = (dir_ / (label + "-credentials.json")).string();
    std::ofstream(path) << document.dump();
    return path;
  }

  std::unique_ptr<AzureDiscovery> Discovery(const std::string& label, const std::string& secret = "") {
    return std::make_unique<AzureDiscovery>(CredentialsFile(label, secret), ProcessCachePath());
  }

  // The VM IDs of the scenario, group by group in listing order.
  std::vector<std::string> VmIds() const {
    std::vector<std::string> ids;
    for (const auto& group : scenario_.subscriptions.front().resourceGroups) {
      for (const auto& vm : group.virtualMachines) ids.push_back(vm.body["properties"]["vmId"]);
    }
    return ids;
  }

 private:
  sim::Scenario scenario_;
  sim::Simulator simulator_;
  std::filesystem::path dir_;
};

// The Discovery rows of a label: (Id, Region, Spare, Date), in insertion order.
using CacheRow = std::tuple<std::string, std::string, std::string, std::string>;
inline std::vector<CacheRow> DiscoveryRows(const std::string& cachePath, const std::string& label) {
  std::vector<CacheRow> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(cachePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << cachePath;
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT Id, Region, Spare, Date FROM Discovery WHERE Label = ? ORDER BY rowid", -1,
                     &statement, nullptr);
  sqlite3_bind_text(statement, 1, label.c_str(), -1, SQLITE_TRANSIENT);
  auto text = [&](int column) {
    const unsigned char* value = sqlite3_column_text(statement, column);
    return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
  };
  while (sqlite3_step(statement) == SQLITE_ROW) rows.emplace_back(text(0), text(1), text(2), text(3));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// Runs one statement on the cache file from a connection of its own.
inline void ExecOnCache(const std::string& cachePath, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(cachePath.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// The largest number of requests of the given operations that the simulator
// served at once. Intervals are shrunk by a millisecond at each end because
// start times are whole milliseconds.
inline int MaxInFlight(const std::vector<sim::RequestRecord>& log, std::initializer_list<sim::Operation> ops) {
  std::vector<std::pair<double, int>> events;
  for (const auto& r : log) {
    if (std::find(ops.begin(), ops.end(), r.operation) == ops.end()) continue;
    const double start = static_cast<double>(r.startMs) + 1.0;
    const double end = static_cast<double>(r.startMs) + r.durationMs - 1.0;
    if (end <= start) continue;
    events.emplace_back(start, +1);
    events.emplace_back(end, -1);
  }
  std::sort(events.begin(), events.end());
  int current = 0, most = 0;
  for (const auto& [when, delta] : events) most = std::max(most, current += delta);
  return most;
}

}  // namespace azd::test_support
