// Scenario files, the demo scenario and the generator.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "tests/tools/azure-sim/sim_client.h"

namespace azd::sim {
namespace {

using namespace azd::sim::testing;
using nlohmann::json;

// Checks scenarios as data, without starting a simulator: the built-in demo, generated ones, and
// ones read from JSON. CheckReferences, which folds IDs with Lower, is shared by the demo and
// generator tests and also returns the machine count they compare. Whole scenarios are compared
// through their ScenarioToJSON form. Bad input has to come back as an error value from
// ScenarioFromJSON or LoadScenario, not as an exception.
std::string Lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char may hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every NIC reference of a VM names a listed NIC, every subnet a listed
// virtual network, every public IP a listed address (IDs compared as Azure
// does, ignoring case). Gives the number of VMs.
size_t CheckReferences(const Subscription& sub) {
  // The sets span the whole subscription, so a machine may refer to a NIC of another resource
  // group. They are filled before any reference is looked up.
  std::set<std::string> nics, vnets, pips;
  for (const json& n : sub.networkInterfaces) nics.insert(Lower(n["id"]));
  for (const json& v : sub.virtualNetworks) vnets.insert(Lower(v["id"]));
  for (const json& p : sub.publicIPAddresses) pips.insert(Lower(p["id"]));
  size_t vms = 0;
  for (const ResourceGroup& g : sub.resourceGroups) {
    for (const VirtualMachine& vm : g.virtualMachines) {
      ++vms;
      EXPECT_TRUE(vm.body["properties"].contains("vmId")) << vm.body["name"];
      for (const json& ref : vm.body["properties"]["networkProfile"]["networkInterfaces"])
        EXPECT_TRUE(nics.contains(Lower(ref["id"]))) << ref["id"];
    }
  }
  for (const json& n : sub.networkInterfaces) {
    for (const json& config : n["properties"]["ipConfigurations"]) {
      std::string subnet = Lower(config["properties"]["subnet"]["id"]);
      // A subnet's ID extends its network's ID: ".../virtualnetworks/v/subnets/s" is cut to
      // ".../virtualnetworks/v". The marker is in lower case because the ID was folded first.
      // Without the marker the whole string is looked up.
      EXPECT_TRUE(vnets.contains(subnet.substr(0, subnet.find("/subnets/")))) << subnet;
      // A public IP is optional. The key has to be asked for first, since operator[] on a const
      // json requires it to exist.
      if (config["properties"].contains("publicIPAddress")) {
        EXPECT_TRUE(pips.contains(Lower(config["properties"]["publicIPAddress"]["id"])));
      }
    }
  }
  return vms;
}

TEST(ScenarioTest, DemoHasTwelveMachinesWithConsistentReferences) {
  Scenario demo = DemoScenario();
  // Has to be an ASSERT: the test indexes the first subscription next, which an empty list would
  // not allow.
  ASSERT_EQ(demo.subscriptions.size(), 1u);
  const Subscription& sub = demo.subscriptions[0];
  EXPECT_EQ(sub.resourceGroups.size(), 3u);
  EXPECT_EQ(CheckReferences(sub), 12u);
  // Twelve machines in three groups put at least four in one of them, so with pages of three at
  // least one list needs a second page.
  EXPECT_EQ(demo.pageSizes.virtualMachines, 3);

  // The case inconsistency real data shows: pg-02 refers to its NIC in other case than the NIC's id.
  const json& pg02 = sub.resourceGroups[1].virtualMachines[2].body;
  // The machine is picked by position. If the demo is reordered, the test stops here instead of
  // checking another machine.
  ASSERT_EQ(pg02["name"], "pg-02");
  const std::string ref = pg02["properties"]["networkProfile"]["networkInterfaces"][0]["id"];
  bool exact = false;
  for (const json& n : sub.networkInterfaces) exact = exact || n["id"] == ref;
  // CheckReferences has already looked this NIC up ignoring case, so the lack of an exact match
  // means that only the case differs.
  EXPECT_FALSE(exact) << ref;
}

TEST(ScenarioTest, GeneratedScenarioHasTheAskedSizeAndIsRepeatable) {
  // Three groups of seven machines, hence the 21 below; 42 is the seed.
  Scenario s = Generate(3, 7, 42);
  ASSERT_EQ(s.subscriptions.size(), 1u);
  const Subscription& sub = s.subscriptions[0];
  EXPECT_EQ(sub.resourceGroups.size(), 3u);
  EXPECT_EQ(CheckReferences(sub), 21u);
  EXPECT_EQ(sub.virtualNetworks.size(), 3u);
  // One or two NICs per machine puts the total between 21 and 2 * 21 = 42.
  EXPECT_GE(sub.networkInterfaces.size(), 21u);
  EXPECT_LE(sub.networkInterfaces.size(), 42u);

  // A set drops duplicates, so a size of 21 shows that no two machines share a vmId.
  std::set<std::string> vmIds;
  for (const ResourceGroup& g : sub.resourceGroups)
    for (const VirtualMachine& vm : g.virtualMachines) vmIds.insert(vm.body["properties"]["vmId"]);
  EXPECT_EQ(vmIds.size(), 21u);

  // The same arguments must give the same scenario, and another seed a different one; the second
  // check would catch a generator that ignores its seed.
  EXPECT_EQ(ScenarioToJSON(Generate(3, 7, 42)), ScenarioToJSON(s));
  EXPECT_NE(ScenarioToJSON(Generate(3, 7, 43)), ScenarioToJSON(s));
}

TEST(ScenarioTest, LargeGeneratedScenarioMixesMachineShapes) {
  // Ten groups of thirty give the 300 machines counted below. The fixed seed makes the counts
  // repeatable, so the checks for "more than zero" don't depend on chance from run to run.
  Scenario s = Generate(10, 30, 1);
  size_t linux = 0, windows = 0, twoNics = 0, deallocated = 0, stopped = 0;
  for (const ResourceGroup& g : s.subscriptions[0].resourceGroups) {
    for (const VirtualMachine& vm : g.virtualMachines) {
      const json& os = vm.body["properties"]["osProfile"];
      // Each bool adds 0 or 1 to its counter.
      linux += os.contains("linuxConfiguration");
      windows += os.contains("windowsConfiguration");
      twoNics += vm.body["properties"]["networkProfile"]["networkInterfaces"].size() == 2;
      // The power state is read from the second status entry, so the generator has to keep that
      // order and write at least two entries.
      const std::string power = vm.instanceView["statuses"][1]["code"];
      deallocated += power == "PowerState/deallocated";
      stopped += power == "PowerState/stopped";
      // A deallocated machine must not report an operating system name in its instance view.
      if (power == "PowerState/deallocated") {
        EXPECT_FALSE(vm.instanceView.contains("osName"));
      }
    }
  }
  EXPECT_EQ(linux + windows, 300u);
  EXPECT_GT(linux, 0u);
  EXPECT_GT(windows, 0u);
  EXPECT_GT(twoNics, 0u);
  EXPECT_GT(deallocated, 0u);
  EXPECT_GT(stopped, 0u);
  EXPECT_GT(s.subscriptions[0].publicIPAddresses.size(), 0u);
}

TEST(ScenarioTest, WrittenAndReadBackGivesTheSameScenario) {
  Scenario original = DemoScenario();
  // The three faults set different fields and leave the rest at their defaults, so the round trip
  // covers both set and unset values.
  original.faults.push_back({.operation = Operation::ListVirtualNetworks, .page = 2, .status = 503, .count = 4});
  original.faults.push_back({.operation = Operation::ListVirtualMachines, .page = 3, .count = 1, .linkToPage = 1});
  original.faults.push_back({.operation = Operation::GetInstanceView, .padToBytes = 5000, .chunked = true});
  original.latency = {5, 9};
  original.throttle = {.enabled = true, .bucketSize = 12, .refillPerSecond = 3};
  const json written = ScenarioToJSON(original);
  auto read = ScenarioFromJSON(written);
  ASSERT_TRUE(read) << read.error().message;
  // Comparing the JSON alone would not notice a field that the writer leaves out, as it would be
  // missing on both sides. The checks below therefore read single values from the scenario itself.
  EXPECT_EQ(ScenarioToJSON(*read), written);
  EXPECT_EQ(read->faults[0].operation, Operation::ListVirtualNetworks);
  EXPECT_EQ(read->faults[1].linkToPage, 1);
  EXPECT_EQ(read->faults[2].padToBytes, 5000u);
  EXPECT_TRUE(read->faults[2].chunked);
  EXPECT_EQ(read->latency.maxMs, 9);
  EXPECT_EQ(read->throttle.bucketSize, 12);
}

TEST(ScenarioTest, CertificateFileIsReadRelativeToTheScenario) {
  const std::string dir = ::testing::TempDir();
  TestCertificate cert = MakeTestCertificate();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the scenario reads the file. Binary mode keeps the line endings as they are, which the exact
  // comparison of the PEM text needs.
  std::ofstream(dir + "/sim-cert.pem", std::ios::binary) << cert.certificatePem;
  auto s = ScenarioFromJSON(
      json::parse(R"({"credentials": [{"tenant": "t", "clientId": "c", "certificateFile": "sim-cert.pem"}]})"), dir);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->credentials[0].certificatePem, cert.certificatePem);
}

TEST(ScenarioTest, BadScenariosAreReportedNotServed) {
  // Each text is well-formed JSON, so json::parse succeeds and the refusal has to come from
  // ScenarioFromJSON. An exception, for instance on the string given as a page size, would fail
  // the test too.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"no subscription id", R"({"subscriptions": [{}]})"},
      {"group without name", R"({"subscriptions": [{"subscriptionId": "s", "resourceGroups": [{}]}]})"},
      {"VM without name",
       R"({"subscriptions": [{"subscriptionId": "s", "resourceGroups": [{"name": "g", "virtualMachines": [{"body": {}}]}]}]})"},
      {"credential without tenant", R"({"credentials": [{"clientId": "c"}]})"},
      {"negative page size", R"({"pageSizes": {"virtualMachines": -1}})"},
      {"negative generated count", R"({"subscriptions": [{"subscriptionId": "s", "generate": {"groups": -2}}]})"},
      {"wrong type", R"({"pageSizes": {"virtualMachines": "ten"}})"},
      {"missing certificate file", R"({"credentials": [{"tenant": "t", "certificateFile": "/nonexistent.pem"}]})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ScenarioFromJSON(json::parse(text)));
  }
  EXPECT_FALSE(LoadScenario("/nonexistent/scenario.json"));
}

}  // namespace
}  // namespace azd::sim
