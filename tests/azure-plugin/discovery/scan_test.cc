#include <set>

#include <gtest/gtest.h>

#include "azure-plugin/discovery/instance_cache.h"
#include "azure-plugin/discovery/machine_feed.h"
#include "base/json_writer.h"
#include "discovery_test_support.h"
#include "records/json_files.h"

namespace azd {
namespace {

using test_support::CacheRow;
using test_support::DiscoveryRows;
using test_support::LogCapture;
using test_support::LogLine;
using test_support::ProcessCachePath;
using test_support::SimulatedAzure;

// Three groups: rg-sim-0001 with three machines over two pages, rg-sim-0002
// with none, rg-sim-0003 with one.
sim::Scenario SmallScenario() {
  sim::Scenario scenario = sim::Generate(3, 3);
  auto& groups = scenario.subscriptions.front().resourceGroups;
  groups[1].virtualMachines.clear();
  groups[2].virtualMachines.resize(1);
  scenario.pageSizes.virtualMachines = 2;
  return scenario;
}

std::vector<std::string> DeviceIds(const std::vector<InstancePtr>& records) {
  std::vector<std::string> ids;
  for (const auto& record : records) ids.push_back(record->GetDeviceID());
  return ids;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ScanConcurrencySetting, ReadsWholeNumbersInRange) {
  const std::pair<const char*, size_t> cases[] = {
      {nullptr, 64}, {"1", 1}, {"16", 16}, {"256", 256}, {"257", 64}, {"0", 64},
      {"-4", 64},    {"", 64}, {"8x", 64}, {" 8", 64},   {"abc", 64},
  };
  for (const auto& [text, expected] : cases) {
    ScopedEnv env(kScanConcurrencyVariable, text);
    ReaderLock lock(discoveryLock);
    EXPECT_EQ(ScanConcurrencyFromEnvironment(), expected) << (text ? text : "(unset)");
  }
}

// The records, the cache rows and every progress line come out in listing
// order whatever the number of requests in flight.
TEST(Scan, ListingOrderAndProgressLinesAtEveryConcurrency) {
  SimulatedAzure azure(SmallScenario());
  const auto vmIds = azure.VmIds();
  const auto& groups = azure.Scenario().subscriptions.front().resourceGroups;

  for (const char* concurrency : {"1", "3", "16"}) {
    SCOPED_TRACE(concurrency);
    ScopedEnv env(kScanConcurrencyVariable, concurrency);
    const std::string label = std::string("order-") + concurrency;
    auto discovery = azure.Discovery(label);
    LogCapture log(LogLevel::Info, /*perf=*/true);

    const auto before = GetNowAsUint64().first;
    ScanResult result = discovery->Scan(label);
    const auto after = GetNowAsUint64().first;

    ASSERT_TRUE(result.error.ok()) << result.error.error().message;
    EXPECT_EQ(DeviceIds(result.instances), vmIds);

    const std::string l = "'" + label + "'";
    auto perf = [](std::string text) { return LogLine{"info", "PerfLog - " + text}; };
    std::vector<LogLine> expected = {
        perf("Azure Full Discovery for " + l + " started"),
        perf("Getting Resource Groups for " + l),
        perf("Getting Network Interfaces"),
        perf("Getting VNETs"),
        perf("Getting Public IP Addresses"),
        perf("Getting Azure VMs"),
    };
    for (const auto& group : groups) {
      expected.push_back(perf("Getting VM client list for resourceGroup " + group.name + " for " + l));
      expected.push_back(perf("Retrieved VM client list for resourceGroup " + group.name + " for " + l));
      size_t onPage = 0;
      for (const auto& vm : group.virtualMachines) {
        expected.push_back(perf("Added " + vm.body["name"].get<std::string>() + " to the instances for " + l));
        if (++onPage == 2) {
          expected.push_back(perf("Retrieved instances for resultPage for " + l));
          onPage = 0;
        }
      }
      if (onPage > 0 || group.virtualMachines.empty()) {
        expected.push_back(perf("Retrieved instances for resultPage for " + l));
      }
    }
    expected.push_back(perf("Azure Full Discovery for " + l + " ended"));
    EXPECT_EQ(log.Lines(), expected);

    std::vector<CacheRow> rows = DiscoveryRows(ProcessCachePath(), label);
    ASSERT_EQ(rows.size(), vmIds.size());
    size_t i = 0;
    for (const auto& group : groups) {
      for (const auto& vm : group.virtualMachines) {
        const auto& [id, region, spare, date] = rows[i++];
        EXPECT_EQ(id, vm.body["properties"]["vmId"].get<std::string>());
        EXPECT_EQ(region, group.name);
        EXPECT_EQ(spare, vm.body["name"].get<std::string>());
        EXPECT_GE(std::stoull(date), before);
        EXPECT_LE(std::stoull(date), after);
      }
    }
  }
}

// The machines of a group page are read one at a time from the page's bytes:
// the records are the same however the listing is paged, from one machine
// per page to the whole group in one page.
TEST(Scan, SameRecordsAtEveryMachinePageBoundary) {
  sim::Scenario scenario = sim::Generate(2, 4);
  std::vector<std::string> reference;
  for (int size = 5; size >= 1; --size) {
    SCOPED_TRACE("page size " + std::to_string(size));
    scenario.pageSizes.virtualMachines = size;
    SimulatedAzure azure(scenario);
    const std::string label = "paging-" + std::to_string(size);
    ScanResult result = azure.Discovery(label)->Scan(label);
    ASSERT_TRUE(result.error.ok()) << result.error.error().message;
    ASSERT_EQ(result.instances.size(), 8u);
    std::vector<std::string> documents;
    for (const auto& record : result.instances) {
      nlohmann::ordered_json doc = record->ToJSON();
      doc["credentials label"] = "";  // differs by run, on purpose
      documents.push_back(MarshalIndent(doc));
    }
    if (reference.empty()) {
      reference = documents;
    } else {
      EXPECT_EQ(documents, reference);
    }
  }
}

TEST(Scan, DebugModeWritesTheSameLinesAtDebugWithoutPrefix) {
  SimulatedAzure azure(SmallScenario());
  const std::string label = "debug-lines";
  auto discovery = azure.Discovery(label);
  LogCapture log(LogLevel::Debug);
  ASSERT_TRUE(discovery->Scan(label).error.ok());

  std::vector<LogLine> scanLines;
  for (const auto& line : log.Lines()) {
    if (line.msg.starts_with("Azure Full Discovery") || line.msg.starts_with("Getting Azure VMs") ||
        line.msg.starts_with("Added ") || line.msg.starts_with("Retrieved ")) {
      scanLines.push_back(line);
    }
  }
  ASSERT_FALSE(scanLines.empty());
  EXPECT_EQ(scanLines.front(), (LogLine{"debug", "Azure Full Discovery for 'debug-lines' started"}));
  EXPECT_EQ(scanLines.back(), (LogLine{"debug", "Azure Full Discovery for 'debug-lines' ended"}));
  for (const auto& line : scanLines) EXPECT_EQ(line.level, "debug") << line;
}

TEST(Scan, NothingIsLoggedAtInfoWithoutPerformanceMode) {
  SimulatedAzure azure(SmallScenario());
  auto discovery = azure.Discovery("quiet");
  LogCapture log(LogLevel::Info);
  ASSERT_TRUE(discovery->Scan("quiet").error.ok());
  EXPECT_EQ(log.Lines(), std::vector<LogLine>{});
}

TEST(Scan, SubscriptionWithoutGroupsGivesEmptyResult) {
  sim::Scenario scenario = sim::Generate(0, 0);
  SimulatedAzure azure(scenario);
  auto discovery = azure.Discovery("no-groups");
  LogCapture log(LogLevel::Info, true);
  ScanResult result = discovery->Scan("no-groups");
  EXPECT_TRUE(result.error.ok());
  EXPECT_TRUE(result.instances.empty());
  const std::vector<LogLine> expected = {
      {"info", "PerfLog - Azure Full Discovery for 'no-groups' started"},
      {"info", "PerfLog - Getting Resource Groups for 'no-groups'"},
      {"info", "PerfLog - Getting Network Interfaces"},
      {"info", "PerfLog - Getting VNETs"},
      {"info", "PerfLog - Getting Public IP Addresses"},
      {"info", "PerfLog - Getting Azure VMs"},
      {"info", "PerfLog - Azure Full Discovery for 'no-groups' ended"},
  };
  EXPECT_EQ(log.Lines(), expected);
  EXPECT_TRUE(DiscoveryRows(ProcessCachePath(), "no-groups").empty());
}

TEST(Scan, FailedInstanceViewStillGivesRecordAndCacheRow) {
  SimulatedAzure azure(SmallScenario());
  const auto& first = azure.Scenario().subscriptions.front().resourceGroups[0].virtualMachines[1];
  azure.Sim().FailVirtualMachine(sim::Operation::GetInstanceView, first.body["name"], 404);
  auto discovery = azure.Discovery("view-fails");
  LogCapture log(LogLevel::Info);
  ScanResult result = discovery->Scan("view-fails");
  ASSERT_TRUE(result.error.ok());
  EXPECT_EQ(DeviceIds(result.instances), azure.VmIds());
  EXPECT_EQ(DiscoveryRows(ProcessCachePath(), "view-fails").size(), azure.VmIds().size());
  EXPECT_EQ(log.Lines(), std::vector<LogLine>{}) << "an instance view failure writes nothing";
}

// An instance view far larger than Azure sends is refused, and the machine's
// record is the one a failed instance view gives.
TEST(Scan, OversizedInstanceViewGivesTheRecordOfAFailedOne) {
  SimulatedAzure azure(SmallScenario());
  const std::string name = azure.Scenario().subscriptions.front().resourceGroups[0].virtualMachines[1].body["name"];
  auto records = [&](const std::optional<sim::FaultRule>& fault) {
    azure.Sim().ClearFaults();
    if (fault) azure.Sim().AddFault(*fault);
    ScanResult result = azure.Discovery("oversized")->Scan("oversized");
    EXPECT_TRUE(result.error.ok());
    std::vector<std::string> documents;
    for (const auto& record : result.instances) documents.push_back(record->ToJSON().dump());
    return documents;
  };
  const auto failed = records(sim::FaultRule{.operation = sim::Operation::GetInstanceView, .vmName = name,
                                             .status = 404, .count = -1});
  const auto oversized = records(sim::FaultRule{.operation = sim::Operation::GetInstanceView, .vmName = name,
                                                .count = -1, .padToBytes = size_t{5} << 20});
  const auto served = records(std::nullopt);
  ASSERT_EQ(failed.size(), azure.VmIds().size());
  EXPECT_EQ(oversized, failed);
  EXPECT_NE(served, failed) << "the instance view shows in the record when it is read";
}

// The second machine page of the third group fails: the records of the first
// two groups and of the third group's first page come back with the error,
// and the cache holds the first two groups only.
TEST(Scan, FailingMachinePageReturnsRecordsSoFar) {
  sim::Scenario scenario = sim::Generate(4, 2);
  auto& groups = scenario.subscriptions.front().resourceGroups;
  groups[2].virtualMachines = sim::Generate(1, 5).subscriptions.front().resourceGroups[0].virtualMachines;
  scenario.pageSizes.virtualMachines = 3;  // only the third group has a second page
  SimulatedAzure azure(scenario);
  azure.Sim().FailPage(sim::Operation::ListVirtualMachines, 2, 400);

  const std::string label = "page-fails";
  auto discovery = azure.Discovery(label);
  LogCapture log(LogLevel::Info, true);
  ScanResult result = discovery->Scan(label);
  ASSERT_FALSE(result.error.ok());

  const auto all = azure.VmIds();
  const std::vector<std::string> expected(all.begin(), all.begin() + 2 + 2 + 3);
  EXPECT_EQ(DeviceIds(result.instances), expected);

  std::vector<std::string> cached;
  for (const auto& row : DiscoveryRows(ProcessCachePath(), label)) cached.push_back(std::get<0>(row));
  EXPECT_EQ(cached, std::vector<std::string>(all.begin(), all.begin() + 4));

  const auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (LogLine{"info", "PerfLog - Azure Full Discovery for Index 'page-fails' failed getting VM "
                                           "client list for resourceGroup with error: " +
                                               result.error.error().message}));
  // Nothing of the fourth group was reported.
  for (const auto& line : lines) EXPECT_EQ(line.msg.find(groups[3].name), std::string::npos) << line;
}

TEST(Scan, FailingGroupPageGivesNoRecords) {
  sim::Scenario scenario = sim::Generate(5, 1);
  scenario.pageSizes.resourceGroups = 2;
  SimulatedAzure azure(scenario);
  azure.Sim().FailPage(sim::Operation::ListResourceGroups, 2, 400);
  auto discovery = azure.Discovery("groups-fail");
  LogCapture log(LogLevel::Info, true);
  ScanResult result = discovery->Scan("groups-fail");
  ASSERT_FALSE(result.error.ok());
  EXPECT_TRUE(result.instances.empty());
  const std::vector<LogLine> expected = {
      {"info", "PerfLog - Azure Full Discovery for 'groups-fail' started"},
      {"info", "PerfLog - Getting Resource Groups for 'groups-fail'"},
      {"info", "PerfLog - Azure Full Discovery for 'groups-fail' failed getting Resource Groups NextPage with error: " +
                   result.error.error().message},
  };
  EXPECT_EQ(log.Lines(), expected);
  EXPECT_EQ(azure.Sim().Counters()[sim::Operation::ListVirtualMachines].requests, 0u);
}

TEST(Scan, FailingNetworkTablesGiveNoRecords) {
  SimulatedAzure azure(SmallScenario());
  azure.Sim().FailPage(sim::Operation::ListVirtualNetworks, 1, 403);
  auto discovery = azure.Discovery("tables-fail");
  LogCapture log(LogLevel::Info, true);
  ScanResult result = discovery->Scan("tables-fail");
  ASSERT_FALSE(result.error.ok());
  EXPECT_TRUE(result.instances.empty());
  EXPECT_TRUE(log.Contains({"info", "PerfLog - Azure Full Discovery for 'tables-fail' failed VNETs NextPage with "
                                    "error: " +
                                        result.error.error().message}));
  EXPECT_EQ(azure.Sim().Counters()[sim::Operation::ListVirtualMachines].requests, 0u);
}

TEST(Scan, FailingSessionGivesNoRecordsAndNoLine) {
  SimulatedAzure azure(SmallScenario());
  AzureDiscovery discovery((test_support::MakeTempDir("no-file") / "missing.json").string(), ProcessCachePath());
  LogCapture log(LogLevel::Info, true);
  ScanResult result = discovery.Scan("no-session");
  ASSERT_FALSE(result.error.ok());
  EXPECT_TRUE(result.instances.empty());
  EXPECT_EQ(log.Lines(), (std::vector<LogLine>{{"info", "PerfLog - Azure Full Discovery for 'no-session' started"}}));
  EXPECT_EQ(azure.Sim().Totals().requests, 0u);
}

// Signing in happens with the first request, so a wrong secret fails the
// resource group listing.
TEST(Scan, WrongSecretFailsTheGroupListing) {
  SimulatedAzure azure(SmallScenario());
  auto discovery = azure.Discovery("bad-secret", "not-the-secret");
  LogCapture log(LogLevel::Info, true);
  ScanResult result = discovery->Scan("bad-secret");
  ASSERT_FALSE(result.error.ok());
  EXPECT_TRUE(result.instances.empty());
  EXPECT_TRUE(log.Contains({"info", "PerfLog - Azure Full Discovery for 'bad-secret' failed getting Resource Groups "
                                    "NextPage with error: " +
                                        result.error.error().message}));
  EXPECT_EQ(azure.Sim().Counters()[sim::Operation::ListResourceGroups].requests, 0u);
}

// A group whose cache store fails is reported and the discovery goes on; the
// other groups are stored and the result is complete.
TEST(Scan, FailingCacheStoreIsLoggedAndSkipped) {
  sim::Scenario scenario = sim::Generate(3, 2);
  auto& groups = scenario.subscriptions.front().resourceGroups;
  groups[1].name = "rg-store-refused";
  SimulatedAzure azure(scenario);
  const std::string label = "store-fails";
  auto discovery = azure.Discovery(label);
  // Opens the process-wide cache (and creates its tables) before the trigger.
  ASSERT_TRUE(NewAzureCache(ProcessCachePath(), false).ok());
  test_support::ExecOnCache(ProcessCachePath(),
                       "CREATE TRIGGER IF NOT EXISTS refuse_store BEFORE INSERT ON Discovery "
                       "WHEN NEW.Region = 'rg-store-refused' BEGIN SELECT RAISE(ABORT, 'store refused'); END");

  LogCapture log(LogLevel::Info, true);
  ScanResult result = discovery->Scan(label);
  ASSERT_TRUE(result.error.ok());
  EXPECT_EQ(DeviceIds(result.instances), azure.VmIds());

  // One error line, in its place: after the refused group's last page and
  // before the next group's lines, although stores run behind the reads.
  const auto lines = log.Lines();
  const auto failed = std::find_if(lines.begin(), lines.end(), [](const LogLine& l) { return l.level == "error"; });
  ASSERT_NE(failed, lines.end());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const LogLine& l) { return l.level == "error"; }), 1);
  EXPECT_TRUE(failed->msg.starts_with(
      "Azure Full Discovery: unable to save discovered instances to cache for label 'store-fails': "))
      << *failed;
  EXPECT_NE(failed->msg.find("store refused"), std::string::npos) << *failed;
  ASSERT_TRUE(failed != lines.begin() && failed + 1 != lines.end());
  EXPECT_EQ(*(failed - 1), (LogLine{"info", "PerfLog - Retrieved instances for resultPage for 'store-fails'"}));
  EXPECT_EQ(*(failed + 1), (LogLine{"info", "PerfLog - Getting VM client list for resourceGroup " + groups[2].name +
                                                " for 'store-fails'"}));
  EXPECT_EQ(*(failed - 5), (LogLine{"info", "PerfLog - Getting VM client list for resourceGroup rg-store-refused for "
                                                "'store-fails'"}));

  std::set<std::string> regions;
  for (const auto& row : DiscoveryRows(ProcessCachePath(), label)) regions.insert(std::get<1>(row));
  EXPECT_EQ(regions, (std::set<std::string>{groups[0].name, groups[2].name}));
}

TEST(Scan, SameMachineNameInTwoGroupsGivesTwoRecordsAndRows) {
  sim::Scenario scenario = sim::Generate(2, 1);
  auto& groups = scenario.subscriptions.front().resourceGroups;
  groups[1].virtualMachines[0].body["name"] = groups[0].virtualMachines[0].body["name"];
  SimulatedAzure azure(scenario);
  auto discovery = azure.Discovery("twins");
  ScanResult result = discovery->Scan("twins");
  ASSERT_TRUE(result.error.ok());
  EXPECT_EQ(DeviceIds(result.instances), azure.VmIds());
  const auto rows = DiscoveryRows(ProcessCachePath(), "twins");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<2>(rows[0]), std::get<2>(rows[1]));
  EXPECT_EQ(std::get<1>(rows[0]), groups[0].name);
  EXPECT_EQ(std::get<1>(rows[1]), groups[1].name);
}

// Never more requests in flight than the setting, and every machine found
// while the simulator throttles reads.
TEST(Scan, RequestsInFlightStayWithinTheSetting) {
  SimulatedAzure azure(sim::Generate(6, 5));
  azure.Sim().SetLatency({5, 10});
  ScopedEnv env(kScanConcurrencyVariable, "3");
  auto discovery = azure.Discovery("bounded");
  ScanResult result = discovery->Scan("bounded");
  ASSERT_TRUE(result.error.ok());
  EXPECT_EQ(DeviceIds(result.instances), azure.VmIds());
  EXPECT_LE(test_support::MaxInFlight(azure.Sim().RequestLog(),
                                 {sim::Operation::ListVirtualMachines, sim::Operation::GetInstanceView}),
            3);
}

TEST(Scan, ThrottledReadsLoseNoMachine) {
  SimulatedAzure azure(sim::Generate(4, 10));
  azure.Sim().SetThrottle({true, 20, 400});
  auto discovery = azure.Discovery("throttled");
  ScanResult result = discovery->Scan("throttled");
  ASSERT_TRUE(result.error.ok()) << result.error.error().message;
  EXPECT_EQ(DeviceIds(result.instances), azure.VmIds());
  EXPECT_EQ(DiscoveryRows(ProcessCachePath(), "throttled").size(), azure.VmIds().size());
}

}  // namespace
}  // namespace azd
