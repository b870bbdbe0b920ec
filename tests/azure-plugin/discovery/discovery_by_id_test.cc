/*
 * Runs discovery by VM ID against a simulated Azure and checks the records, the IDs reported as
 * not found, the log lines and the requests made. Many tests first run one full Scan under a
 * label, which fills the cache file shared by the process, and then ask for IDs under that label.
 * A task looks its ID up in the cache, then gets the machine and its instance view. When too many
 * IDs are asked for, a full Scan replaces the tasks and the requested records are picked from its
 * result; canned Scan results test that picking without Azure.
 */
#include <functional>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

#include "discovery_test_support.h"
#include "records/plugin_store.h"
#include "run_settings/run_settings.h"

namespace azd {

// Called by every by-ID task with its VM ID after its cache lookup, before
// the machine is fetched (defined beside the tasks).
extern std::function<void(const std::string& vmId)> byIdTaskProbe;

namespace {

using test_support::LogCapture;
using test_support::LogLine;
using test_support::SimulatedAzure;

// Tasks finish in no fixed order, so results are compared as multisets: order doesn't count, but
// an ID that appears twice does.
std::multiset<std::string> Ids(const std::vector<InstancePtr>& records) {
  std::multiset<std::string> ids;
  for (const auto& record : records) ids.insert(record->GetDeviceID());
  return ids;
}

// Brings a list of asked or missing IDs into the same form, so that it can be compared with the
// IDs of records.
std::multiset<std::string> Ids(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

// Resets the process-wide knobs a test may turn.
class ByIdTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // At -1 the number of IDs never leads to a full discovery.
    maxSingleDiscoveryDevices = -1;
    pluginStore.Store(nullptr);
    // A probe may hold references to locals of the test that set it, and those are gone by now, so
    // no later task may call it.
    byIdTaskProbe = nullptr;
  }

  // A host store whose only setting is the by-ID concurrency limit.
  static void UseConcurrencyLimitSetting(const std::string& value) {
    auto store = std::make_shared<PluginStore>();
    store->PluginName = "Nimbrel";
    store->Settings["_Nimbrel_Discovery_MaxConcurrentRoutinesForScans"] =
        StoreSetting{"_Nimbrel_Discovery_MaxConcurrentRoutinesForScans", value, 0, false};
    pluginStore.Store(store);
  }

  // A simulator with a scenario of 3 groups of 4 machines whose cache rows for
  // the label come from one full discovery.
  std::unique_ptr<SimulatedAzure> ScannedAzure(const std::string& label) {
    // The labels matter because all tests write to one cache file: each uses its own, so rows of
    // one test don't answer for another. The 12 VM IDs run group by group, so indices 0 to 3 are
    // the first group, 4 to 7 the second and 8 to 11 the third.
    auto azure = std::make_unique<SimulatedAzure>(sim::Generate(3, 4));
    auto discovery = azure->Discovery(label);
    EXPECT_TRUE(discovery->Scan(label).error.ok());
    // Forgets the requests of the Scan, so that the counters a test reads belong to the calls it
    // makes itself.
    azure->Sim().ResetObservations();
    return azure;
  }
};

TEST_F(ByIdTest, FindsCachedMachinesAndReportsUnknownIds) {
  auto azure = ScannedAzure("by-id");
  const auto vmIds = azure->VmIds();
  auto discovery = azure->Discovery("by-id");
  // With true as the second argument the progress lines are captured as info lines with the
  // "PerfLog - " prefix; without it the same lines are debug lines.
  LogCapture log(LogLevel::Info, true);

  // Indices 0, 5 and 11 take one machine from each group, with the unknown ID in between.
  const std::vector<std::string> asked = {vmIds[0], "00000000-0000-0000-0000-000000000000", vmIds[5], vmIds[11]};
  MultipleInstancesResult result = discovery->GetMultipleInstances(asked, "by-id");
  ASSERT_TRUE(result.error.ok());
  EXPECT_EQ(Ids(result.instances), (std::multiset<std::string>{vmIds[0], vmIds[5], vmIds[11]}));
  EXPECT_EQ(result.notFound, std::vector<std::string>{"00000000-0000-0000-0000-000000000000"});

  // The list is exact. The unknown ID leaves no trace in it, since a cache miss is a debug line
  // and the capture starts at info. The '4' counts the IDs asked for, the '3' the machines found.
  const std::vector<LogLine> expected = {
      {"info", "PerfLog - The setting _Nimbrel_Discovery_MaxConcurrentRoutinesForScans is set to 500"},
      {"info", "PerfLog - Azure Discovery for 'by-id' and '4' instances started"},
      {"info", "PerfLog - Getting Network Interfaces"},
      {"info", "PerfLog - Getting VNETs"},
      {"info", "PerfLog - Getting Public IP Addresses"},
      {"info", "PerfLog - Azure Discovery for 'by-id' and '4' instance IDs ended with '3' instances found"},
  };
  EXPECT_EQ(log.Lines(), expected);

  // One get and one instance view per found machine, no listing of machines.
  auto counters = azure->Sim().Counters();
  // Four IDs were asked for but three gets were made: a cache miss ends its task before anything
  // is requested for that ID.
  EXPECT_EQ(counters[sim::Operation::GetVirtualMachine].requests, 3u);
  EXPECT_EQ(counters[sim::Operation::GetInstanceView].requests, 3u);
  EXPECT_EQ(counters[sim::Operation::ListVirtualMachines].requests, 0u);
  EXPECT_EQ(counters[sim::Operation::ListResourceGroups].requests, 0u);
}

TEST_F(ByIdTest, DebugLinesOfTheTasks) {
  auto azure = ScannedAzure("task-lines");
  const auto vmIds = azure->VmIds();
  auto discovery = azure->Discovery("task-lines");
  LogCapture log(LogLevel::Debug);
  // One cached and one unknown ID, so the lines of both outcomes are covered by a single call.
  auto result = discovery->GetMultipleInstances({vmIds[2], "unknown-id"}, "task-lines");
  ASSERT_TRUE(result.error.ok());
  // The two tasks may write in either order, so each line is looked for by itself instead of
  // comparing the whole log.
  EXPECT_TRUE(log.Contains({"debug", "Getting instance ID '" + vmIds[2] + "' for task-lines"}));
  EXPECT_TRUE(log.Contains({"debug", "Getting instance ID 'unknown-id' for task-lines"}));
  EXPECT_TRUE(log.Contains({"debug", "Instance with id 'unknown-id' cannot be found in cache for user 'task-lines': No "
                                     "instance with id unknown-id has been found in cache for user with label "
                                     "'task-lines'"}));
  EXPECT_TRUE(log.Contains({"debug", "Azure Discovery for 'task-lines' and '2' instances started"}));
}

TEST_F(ByIdTest, SingleIdLinesAndAbsentRecord) {
  auto azure = ScannedAzure("single");
  const auto vmIds = azure->VmIds();
  auto discovery = azure->Discovery("single");
  {
    LogCapture log(LogLevel::Info, true);
    SingleInstanceResult found = discovery->GetSingleInstance(vmIds[3], "single");
    ASSERT_TRUE(found.error.ok());
    ASSERT_NE(found.instance, nullptr);
    EXPECT_EQ(found.instance->GetDeviceID(), vmIds[3]);
    const auto lines = log.Lines();
    EXPECT_TRUE(log.Contains({"info", "PerfLog - Azure Discovery for 'single' and instance '" + vmIds[3] + "' started"}));
    // The closing line must be the last one written, after everything the fetch itself logs.
    EXPECT_EQ(lines.back(), (LogLine{"info", "PerfLog - Azure Discovery for 'single' and instance ID '" + vmIds[3] +
                                                 "' ended with '1' instances found"}));
  }
  SingleInstanceResult missing = discovery->GetSingleInstance("no-such-vm", "single");
  // An unknown ID is not an error: the status is ok and the instance is null, so a caller has to
  // check the pointer as well.
  EXPECT_TRUE(missing.error.ok());
  EXPECT_EQ(missing.instance, nullptr);
}

TEST_F(ByIdTest, EmptyListStillMakesSessionAndTables) {
  // No Scan runs here, so the requests counted below all come from the by-ID call.
  SimulatedAzure azure(sim::Generate(1, 1));
  auto discovery = azure.Discovery("empty-list");
  LogCapture log(LogLevel::Info, true);
  MultipleInstancesResult result = discovery->GetMultipleInstances({}, "empty-list");
  EXPECT_TRUE(result.error.ok());
  EXPECT_TRUE(result.instances.empty());
  EXPECT_TRUE(result.notFound.empty());
  EXPECT_TRUE(log.Contains({"info", "PerfLog - Azure Discovery for 'empty-list' and '0' instances started"}));
  EXPECT_TRUE(log.Contains(
      {"info", "PerfLog - Azure Discovery for 'empty-list' and '0' instance IDs ended with '0' instances found"}));
  auto counters = azure.Sim().Counters();
  // One token request and one listing show that the session and the network tables are made even
  // when there is nothing to look up.
  EXPECT_EQ(counters[sim::Operation::Token].requests, 1u);
  EXPECT_EQ(counters[sim::Operation::ListPublicIPAddresses].requests, 1u);
  EXPECT_EQ(counters[sim::Operation::GetVirtualMachine].requests, 0u);
}

TEST_F(ByIdTest, SameIdTwiceGivesTwoEqualRecords) {
  auto azure = ScannedAzure("twice");
  const auto vmIds = azure->VmIds();
  auto discovery = azure->Discovery("twice");
  // Repeated IDs are not merged; each occurrence gives its own record, and both must agree in
  // their full JSON, not just in the ID.
  auto result = discovery->GetMultipleInstances({vmIds[1], vmIds[1]}, "twice");
  ASSERT_EQ(result.instances.size(), 2u);
  EXPECT_EQ(result.instances[0]->ToJSON(), result.instances[1]->ToJSON());
  EXPECT_TRUE(result.notFound.empty());
}

TEST_F(ByIdTest, IdCachedOnlyForAnotherLabelIsNotFound) {
  auto azure = ScannedAzure("label-a");
  const auto vmIds = azure->VmIds();
  auto discovery = azure->Discovery("label-b");
  // The machine exists in the simulator, but cache rows belong to a label, so under label-b the ID
  // is a plain miss with no error.
  auto result = discovery->GetMultipleInstances({vmIds[0]}, "label-b");
  EXPECT_TRUE(result.error.ok());
  EXPECT_TRUE(result.instances.empty());
  EXPECT_EQ(result.notFound, std::vector<std::string>{vmIds[0]});
}

TEST_F(ByIdTest, DeletedMachineAndFailingInstanceViewAreNotFound) {
  auto azure = ScannedAzure("gone");
  const auto vmIds = azure->VmIds();
  const auto& groups = azure->Scenario().subscriptions.front().resourceGroups;
  // The simulator deletes and fails machines by name, while discovery is asked by ID, so the names
  // are taken from the scenario. With four machines per group, the first machine of group 0 is
  // vmIds[0] and that of group 1 is vmIds[4].
  const std::string deletedName = groups[0].virtualMachines[0].body["name"];
  const std::string viewlessName = groups[1].virtualMachines[0].body["name"];
  ASSERT_TRUE(azure->Sim().DeleteVirtualMachine(azure->Scenario().subscriptions.front().id, groups[0].name,
                                                deletedName));
  // The get of this machine still succeeds and only its instance view fails. That is enough to
  // leave the machine out of the records.
  azure->Sim().FailVirtualMachine(sim::Operation::GetInstanceView, viewlessName, 404);

  auto discovery = azure->Discovery("gone");
  LogCapture log(LogLevel::Info);
  auto result = discovery->GetMultipleInstances({vmIds[0], vmIds[4], vmIds[8]}, "gone");
  // Failures of single machines go to the log and to notFound; the error of the whole call stays
  // ok.
  ASSERT_TRUE(result.error.ok());
  EXPECT_EQ(Ids(result.instances), (std::multiset<std::string>{vmIds[8]}));
  EXPECT_EQ(Ids(result.notFound), (std::multiset<std::string>{vmIds[0], vmIds[4]}));

  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The two tasks may log in either order, so the lines are sorted by the ID they name. A line
  // that doesn't name vmIds[0] is filed under vmIds[4], where the text check below would catch a
  // wrong one.
  std::map<std::string, std::string> byId;
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, "error");
    byId[line.msg.find(vmIds[0]) != std::string::npos ? vmIds[0] : vmIds[4]] = line.msg;
  }
  EXPECT_TRUE(byId[vmIds[0]].starts_with("Error '")) << byId[vmIds[0]];
  EXPECT_TRUE(byId[vmIds[0]].ends_with("' getting vm for instance ID '" + vmIds[0] + "' for gone")) << byId[vmIds[0]];
  EXPECT_TRUE(byId[vmIds[4]].ends_with("' getting instanceView for instance ID '" + vmIds[4] + "' for gone"))
      << byId[vmIds[4]];
}

// A cache that cannot be read is a failure of every lookup, not a miss of
// every ID: the miss stays a debug line, the failure is an error line.
TEST_F(ByIdTest, CacheFailureIsAnErrorLineNotAMiss) {
  auto azure = ScannedAzure("broken-cache");
  const auto vmIds = azure->VmIds();
  auto discovery = azure->Discovery("broken-cache");
  // Renamed behind the process-wide handle's back; put back on every way out,
  // since every test of the process shares the file.
  using test_support::ExecOnCache;
  using test_support::ProcessCachePath;
  ExecOnCache(ProcessCachePath(), "ALTER TABLE Discovery RENAME TO DiscoveryAway");
  // The destructor runs even when an ASSERT leaves the test early, which a plain statement at the
  // end would not.
  struct Restore {
    ~Restore() { ExecOnCache(ProcessCachePath(), "ALTER TABLE DiscoveryAway RENAME TO Discovery"); }
  } restore;

  LogCapture log(LogLevel::Debug);
  auto result = discovery->GetMultipleInstances({vmIds[0]}, "broken-cache");
  ASSERT_TRUE(result.error.ok());
  EXPECT_TRUE(result.instances.empty());
  // The caller sees the same result as for a miss, an ID in notFound and no error, so the log line
  // is what tells the two apart.
  EXPECT_EQ(result.notFound, std::vector<std::string>{vmIds[0]});
  EXPECT_TRUE(log.Contains({"error", "Error 'no such table: Discovery' looking up instance ID '" + vmIds[0] +
                                         "' in the cache for broken-cache"}));
  for (const LogLine& line : log.Lines()) {
    EXPECT_EQ(line.msg.find("cannot be found in cache"), std::string::npos) << line.msg;
  }
}

TEST_F(ByIdTest, ThresholdTurnsLargeListsIntoFullDiscovery) {
  auto azure = ScannedAzure("threshold");
  const auto vmIds = azure->VmIds();
  auto discovery = azure->Discovery("threshold");

  struct Case {
    int64_t threshold;
    size_t ids;
    bool full;
  };
  // The full discovery starts as soon as the count reaches the threshold: with 3, three IDs go to
  // Scan and two are fetched one by one. With -1 even five are fetched one by one.
  for (const Case c : {Case{1, 1, true}, Case{3, 3, true}, Case{3, 2, false}, Case{-1, 5, false}}) {
    SCOPED_TRACE(::testing::PrintToString(std::make_tuple(c.threshold, c.ids)));
    maxSingleDiscoveryDevices = c.threshold;
    // All cases share one simulator, so its counters have to start from zero for each.
    azure->Sim().ResetObservations();
    LogCapture log(LogLevel::Info, true);
    std::vector<std::string> asked(vmIds.begin(), vmIds.begin() + c.ids);
    auto result = discovery->GetMultipleInstances(asked, "threshold");
    ASSERT_TRUE(result.error.ok());
    // Whichever way is taken, the caller must get the same machines.
    EXPECT_EQ(Ids(result.instances), Ids(asked));
    const LogLine fallBack{"info", "PerfLog - Azure Multi Discovery for too many devices (" + std::to_string(c.ids) +
                                       " > " + std::to_string(c.threshold) + "); executing a Full Discovery"};
    EXPECT_EQ(log.Contains(fallBack), c.full);
    // Resource groups are listed by a full discovery and not by the by-ID tasks, so this counter
    // shows which way was really taken.
    EXPECT_EQ(azure->Sim().Counters()[sim::Operation::ListResourceGroups].requests, c.full ? 1u : 0u);
  }
}

TEST_F(ByIdTest, FallBackKeepsRequestedOrderAndReportsMissingIds) {
  auto azure = ScannedAzure("fallback");
  const auto vmIds = azure->VmIds();
  auto discovery = azure->Discovery("fallback");
  // Three IDs against a threshold of 2 force the full discovery.
  maxSingleDiscoveryDevices = 2;
  LogCapture log(LogLevel::Debug);
  auto result = discovery->GetMultipleInstances({vmIds[7], "missing-id", vmIds[2]}, "fallback");
  ASSERT_TRUE(result.error.ok());
  ASSERT_EQ(result.instances.size(), 2u);
  // Records picked from a Scan come in the order asked, 7 before 2, so they are compared by
  // position here and not as a multiset.
  EXPECT_EQ(result.instances[0]->GetDeviceID(), vmIds[7]);
  EXPECT_EQ(result.instances[1]->GetDeviceID(), vmIds[2]);
  EXPECT_EQ(result.notFound, std::vector<std::string>{"missing-id"});
  EXPECT_TRUE(log.Contains({"debug", "Instance ID '" + vmIds[7] + "' for 'fallback' found in Scan"}));
  // An ID that the Scan didn't find is an error line, unlike a cache miss on the by-ID way, which
  // is a debug line.
  EXPECT_TRUE(log.Contains({"error", "Instance ID 'missing-id' for 'fallback' not found in Scan"}));
}

// A back end whose Scan gives canned records and error.
class CannedBackend : public CloudDiscovery {
 public:
  // The tag tells apart two records with the same device ID; ToJSON carries it out to the test.
  class Record : public Instance {
   public:
    Record(std::string id, std::string tag) : id_(std::move(id)), tag_(std::move(tag)) {}
    std::string GetDeviceID() const override { return id_; }
    Hardware GetHardware() const override { return {}; }
    std::string GetUniqueFileName() const override { return id_; }
    bool IsNull() const override { return false; }
    bool IsTerminated() const override { return false; }
    nlohmann::ordered_json ToJSON() const override { return {{"tag", tag_}}; }

   private:
    std::string id_, tag_;
  };

  // Handed back by every Scan(label) call, so a test sets it before it calls the function.
  ScanResult scan;
  using CloudDiscovery::Scan;
  // This override would hide the other Scan overloads of the base class; the using-declaration
  // above keeps them callable on this type.
  ScanResult Scan(const std::string&) override { return scan; }
  ActionCommandResult ExecuteActionCommand(const std::string&, const std::string&, const std::string&,
                                           const std::string&) override {
    return {};
  }
  Result<std::string> GetCredentialSetLabelForCLI() override { return ""; }
  InstanceCache* GetInstanceCache() override { return nullptr; }
  Result<uint64_t> GetLastCredentialsUpdate(const std::string&) override { return 0; }
  MultipleInstancesResult GetMultipleInstances(const std::vector<std::string>&, const std::string&) override {
    return {};
  }
  SingleInstanceResult GetSingleInstance(const std::string&, const std::string&) override { return {}; }
  void InitializePluginCommandMap() override {}
  Status InitializeScans() override { return std::nullopt; }
};

TEST(MultipleInstancesFromScan, ScanOutcomes) {
  using Record = CannedBackend::Record;
  // a1 and a2 share the device ID "a", which makes the duplicate case below possible.
  auto a1 = std::make_shared<Record>("a", "first");
  auto b = std::make_shared<Record>("b", "only");
  auto a2 = std::make_shared<Record>("a", "second");

  struct Case {
    const char* name;
    ScanResult scan;
    std::vector<std::string> found;  // tags
    std::vector<std::string> notFound;
    Status error;
  };
  // The order differs on purpose from that of the canned records: a1 and b in the Scan must come
  // out as "only", "first", following b before a here. "x" is in no Scan.
  const std::vector<std::string> asked = {"b", "x", "a"};
  // The error of a Scan is passed on only if it brought no records at all. As soon as there are
  // records the error is dropped, and IDs without a record are still reported.
  const Case cases[] = {
      {"nothing and an error", {{}, Error("scan broke")}, {}, asked, Error("scan broke")},
      {"nothing and no error", {{}, std::nullopt}, {}, asked, std::nullopt},
      {"records and an error: error dropped", {{a1, b}, Error("late page")}, {"only", "first"}, {"x"}, std::nullopt},
      {"duplicate device IDs: the later wins", {{a1, b, a2}, std::nullopt}, {"only", "second"}, {"x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    CannedBackend backend;
    backend.scan = c.scan;
    MultipleInstancesResult result = GetMultipleInstancesFromScan(backend, asked, "canned");
    std::vector<std::string> tags;
    for (const auto& record : result.instances) tags.push_back(record->ToJSON()["tag"]);
    EXPECT_EQ(tags, c.found) << c.name;
    EXPECT_EQ(result.notFound, c.notFound) << c.name;
    // Status values are compared whole, so the cases also tell an ok result from one that carries
    // an error.
    EXPECT_EQ(result.error, c.error) << c.name;
  }
}

TEST_F(ByIdTest, ConcurrencySettingOfTheHostStore) {
  SimulatedAzure azure(sim::Generate(1, 1));
  auto discovery = azure.Discovery("limits");
  struct Case {
    const char* value;  // nullptr: no such setting
    LogLine line;
  };
  // Only "0" gets the line about an invalid value. A missing setting, a negative number and text
  // that is no number all give the ordinary line with the default of 500.
  const Case cases[] = {
      {"7", {"info", "PerfLog - The setting _Nimbrel_Discovery_MaxConcurrentRoutinesForScans is set to 7"}},
      {nullptr, {"info", "PerfLog - The setting _Nimbrel_Discovery_MaxConcurrentRoutinesForScans is set to 500"}},
      {"0",
       {"info",
        "PerfLog - Invalid value for setting _Nimbrel_Discovery_MaxConcurrentRoutinesForScans (0); using default 500"}},
      {"-3", {"info", "PerfLog - The setting _Nimbrel_Discovery_MaxConcurrentRoutinesForScans is set to 500"}},
      {"many", {"info", "PerfLog - The setting _Nimbrel_Discovery_MaxConcurrentRoutinesForScans is set to 500"}},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<PluginStore>();
    store->PluginName = "Nimbrel";
    // For the null case the store is still there and just lacks the setting, which is not the same
    // as having no store.
    if (c.value) {
      const std::string name = "_Nimbrel_Discovery_MaxConcurrentRoutinesForScans";
      store->Settings[name] = StoreSetting{name, c.value, 0, false};
    }
    pluginStore.Store(store);
    LogCapture log(LogLevel::Info, true);
    // The result doesn't matter here; the empty list keeps the call free of tasks, and the
    // setting's line is still written.
    discovery->GetMultipleInstances({}, "limits");
    const auto lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    // The limit is logged before anything else in the call, so it is the first captured line.
    EXPECT_EQ(lines.front(), c.line) << (c.value ? c.value : "(none)");
  }
}

TEST_F(ByIdTest, TasksInFlightStayWithinTheLimit) {
  auto azure = ScannedAzure("gated");
  const auto vmIds = azure->VmIds();
  UseConcurrencyLimitSetting("2");
  // Slow answers make requests overlap, so going over the limit would show in the request log.
  azure->Sim().SetLatency({5, 10});
  auto discovery = azure->Discovery("gated");
  auto result = discovery->GetMultipleInstances(vmIds, "gated");
  EXPECT_EQ(Ids(result.instances), Ids(vmIds));
  // Gets and instance views are counted together: 12 machines may never have more than 2 of these
  // requests open, whichever kind they are.
  EXPECT_LE(test_support::MaxInFlight(azure->Sim().RequestLog(),
                                 {sim::Operation::GetVirtualMachine, sim::Operation::GetInstanceView}),
            2);
}

// No thread waits for a fetch's answers, so a retry's wait runs on one of
// the call's workers: every machine's get and instance view fail once, at
// each limit, and every machine is still found, each from a second try.
TEST_F(ByIdTest, FailedRequestsAreRetriedAtEveryLimit) {
  arm::testing::EnvironmentGuard env;
  // Keeps the many waits short: 12 machines with two failures each, at three limits, make 72
  // retries.
  env.Set("AZD_HTTP_RETRY_DELAY_MS", "10");
  // With 1 a waiting retry shares the only worker with all other machines; 500 is the default and
  // far more than the 12 machines need.
  for (const char* limit : {"1", "2", "500"}) {
    SCOPED_TRACE(limit);
    // A new simulator for each limit, so leftover faults or counts can't reach the next round.
    auto azure = ScannedAzure("retried");
    const auto vmIds = azure->VmIds();
    UseConcurrencyLimitSetting(limit);
    azure->Sim().SetLatency({1, 5});
    size_t machines = 0;
    for (const auto& group : azure->Scenario().subscriptions.front().resourceGroups) {
      for (const auto& vm : group.virtualMachines) {
        const std::string name = vm.body["name"];
        // Bound to one machine and one operation, with a count of 1, so just the first such
        // request fails and the second gets through.
        azure->Sim().AddFault({.operation = sim::Operation::GetVirtualMachine, .vmName = name, .count = 1});
        azure->Sim().AddFault({.operation = sim::Operation::GetInstanceView, .vmName = name, .status = 503, .count = 1});
        ++machines;
      }
    }
    ASSERT_EQ(machines, vmIds.size());
    auto discovery = azure->Discovery("retried");
    LogCapture log(LogLevel::Error);
    auto result = discovery->GetMultipleInstances(vmIds, "retried");
    ASSERT_TRUE(result.error.ok());
    EXPECT_EQ(Ids(result.instances), Ids(vmIds));
    EXPECT_TRUE(result.notFound.empty());
    // A failure that a retry makes good must not appear as an error line.
    EXPECT_TRUE(log.Lines().empty());
    auto counters = azure->Sim().Counters();
    // Each request is made twice, once failing and once succeeding: 24 gets for 12 machines, 12 of
    // them failed, and the same for the views.
    EXPECT_EQ(counters[sim::Operation::GetVirtualMachine].requests, 2 * machines);
    EXPECT_EQ(counters[sim::Operation::GetVirtualMachine].failed, machines);
    EXPECT_EQ(counters[sim::Operation::GetInstanceView].requests, 2 * machines);
    EXPECT_EQ(counters[sim::Operation::GetInstanceView].failed, machines);
  }
}

TEST_F(ByIdTest, ExceptionInATaskIsCaughtAndLogged) {
  auto azure = ScannedAzure("panic");
  const auto vmIds = azure->VmIds();
  // The probe runs inside the task after its cache lookup, so the exception comes from an ID that
  // was found, while its two neighbours run as usual.
  byIdTaskProbe = [&](const std::string& id) {
    if (id == vmIds[1]) throw std::runtime_error("probe exploded");
  };
  auto discovery = azure->Discovery("panic");
  LogCapture log(LogLevel::Info);
  auto result = discovery->GetMultipleInstances({vmIds[0], vmIds[1], vmIds[2]}, "panic");
  ASSERT_TRUE(result.error.ok());
  EXPECT_EQ(Ids(result.instances), (std::multiset<std::string>{vmIds[0], vmIds[2]}));
  EXPECT_TRUE(result.notFound.empty()) << "the failed ID is in neither list";

  const auto lines = log.Lines();
  // A caught exception writes exactly two lines, its message and then the stack trace.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (LogLine{"error", "Panic Error in Scan goroutine: probe exploded"}));
  EXPECT_EQ(lines[1].level, "error");
  EXPECT_TRUE(lines[1].msg.starts_with("Stacktrace from panic: \n ")) << lines[1];
  // The text must be longer than its fixed opening, which shows that a trace follows.
  EXPECT_GT(lines[1].msg.size(), std::string("Stacktrace from panic: \n ").size());
}

// Machines are fetched while the network tables are listed, but what a task
// writes comes after the listings, as if it had started only then: here with
// a limit of 2, so that some fetches wait parked and others in their task,
// and with a deleted machine among the IDs.
TEST_F(ByIdTest, TaskLinesFollowTheNetworkListings) {
  auto azure = ScannedAzure("overlap");
  const auto vmIds = azure->VmIds();
  UseConcurrencyLimitSetting("2");
  azure->Sim().SetLatency({5, 10});
  const auto& groups = azure->Scenario().subscriptions.front().resourceGroups;
  ASSERT_TRUE(azure->Sim().DeleteVirtualMachine(azure->Scenario().subscriptions.front().id, groups[0].name,
                                                groups[0].virtualMachines[0].body["name"]));
  auto discovery = azure->Discovery("overlap");
  LogCapture log(LogLevel::Debug);
  // The first eight IDs cover the first two groups, and so include the deleted machine, which is
  // vmIds[0].
  const std::vector<std::string> asked(vmIds.begin(), vmIds.begin() + 8);
  auto result = discovery->GetMultipleInstances(asked, "overlap");
  ASSERT_TRUE(result.error.ok());
  // Every asked ID has to end in exactly one of the two lists, none lost while its fetch was
  // parked.
  EXPECT_EQ(result.instances.size() + result.notFound.size(), asked.size());
  EXPECT_EQ(result.notFound, std::vector<std::string>{vmIds.front()});

  const auto lines = log.Lines();
  // Public addresses are the last of the three listings, so a line after this one comes after all
  // of them.
  const auto lastListing = std::find(lines.begin(), lines.end(), LogLine{"debug", "Getting Public IP Addresses"});
  ASSERT_NE(lastListing, lines.end());
  for (const std::string& id : asked) {
    const LogLine getting{"debug", "Getting instance ID '" + id + "' for overlap"};
    // This count is needed for the next check: for a line that isn't there, find gives the end,
    // which would also compare as later.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), getting), 1) << id;
    EXPECT_GT(std::find(lines.begin(), lines.end(), getting), lastListing) << id;
  }
  // The deleted machine's failure must be reported once, although its fetch began before the
  // tables were ready.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const LogLine& l) { return l.msg.find("getting vm for instance ID") != std::string::npos; }),
            1);
}

// Machines fetched before the tables failed are not reported: every ID is
// not found and no task writes a line.
TEST_F(ByIdTest, FetchesAreDroppedWhenTheTablesFail) {
  auto azure = ScannedAzure("late-failure");
  const auto vmIds = azure->VmIds();
  azure->Sim().SetLatency({5, 10});
  // Failing the last of the three listings leaves the fetches as much time as possible to get
  // under way before the call gives up.
  azure->Sim().FailPage(sim::Operation::ListPublicIPAddresses, 1, 403);
  auto discovery = azure->Discovery("late-failure");
  LogCapture log(LogLevel::Debug);
  auto result = discovery->GetMultipleInstances(vmIds, "late-failure");
  ASSERT_FALSE(result.error.ok());
  EXPECT_TRUE(result.instances.empty());
  // Compared directly and not as a multiset: when the call fails, the IDs come back in the order
  // they were asked.
  EXPECT_EQ(result.notFound, vmIds);
  const auto lines = log.Lines();
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                           [](const LogLine& l) { return l.msg.starts_with("Getting instance ID"); }));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (LogLine{"error", "Azure Discovery for 'late-failure' failed reviewing common data with "
                                            "error: " +
                                                result.error.error().message}));
}

TEST_F(ByIdTest, SetUpFailuresReturnEveryIdWithTheError) {
  SimulatedAzure azure(sim::Generate(1, 2));
  const std::vector<std::string> asked = {"id-1", "id-2"};
  {
    // The directory holds no such file, so making the session fails and the call ends before any
    // table is listed.
    AzureDiscovery discovery((test_support::MakeTempDir("no-file") / "missing.json").string(),
                             test_support::ProcessCachePath());
    LogCapture log(LogLevel::Info);
    auto result = discovery.GetMultipleInstances(asked, "no-session");
    ASSERT_FALSE(result.error.ok());
    EXPECT_EQ(result.notFound, asked);
    EXPECT_TRUE(result.instances.empty());
    // The exact list shows that a failed session writes this one line and nothing about starting
    // or ending.
    EXPECT_EQ(log.Lines(), (std::vector<LogLine>{{"error", "Azure Discovery for 'no-session' failed creating with "
                                                           "error: " +
                                                               result.error.error().message}}));
  }
  {
    // The session works this time and the first listing fails, which takes the call to the second
    // of its set-up steps.
    azure.Sim().FailPage(sim::Operation::ListNetworkInterfaces, 1, 403);
    auto discovery = azure.Discovery("no-tables");
    LogCapture log(LogLevel::Info, true);
    auto result = discovery->GetMultipleInstances(asked, "no-tables");
    ASSERT_FALSE(result.error.ok());
    EXPECT_EQ(result.notFound, asked);
    const auto lines = log.Lines();
    ASSERT_GE(lines.size(), 2u);
    // The failure is logged twice, from the inside out: first the listing's own line, an info line
    // under performance logging, then the error line of the by-ID call. Both carry the message
    // that is returned.
    EXPECT_EQ(lines[lines.size() - 2],
              (LogLine{"info", "PerfLog - Azure Discovery for 'no-tables' failed Network Interfaces NextPage with "
                               "error: " +
                                   result.error.error().message}));
    EXPECT_EQ(lines.back(), (LogLine{"error", "Azure Discovery for 'no-tables' failed reviewing common data with "
                                              "error: " +
                                                  result.error.error().message}));
  }
}

}  // namespace
}  // namespace azd
