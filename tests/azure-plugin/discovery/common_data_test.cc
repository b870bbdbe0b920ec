// retrieveCommonData against the Azure simulator: the three listings in their
// order, paging, the table contents and the failure lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>

#include "azure-plugin/arm/credentials.h"
#include "azure-plugin/discovery/azure_discovery.h"
#include "azure-plugin/discovery/network_listings.h"
#include "azure-plugin/discovery/network_tables.h"
#include "azure-plugin/discovery/session.h"
#include "log/log.h"
#include "log/perf_log.h"
#include "tests/azure-plugin/arm/arm_test_support.h"
#include "tests/azure-plugin/discovery/discovery_test_support.h"
#include "tests/azure-plugin/discovery/testdata.h"
#include "tools/azure-sim/simulator.h"

namespace azd {
namespace {

using nlohmann::json;
using sim::Operation;

// Prefix of the ids in the bodies below. The expectations build their lookup keys from it again,
// so both sides have to keep using the same string.
const std::string kNet = "/subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.Network";

// Gives the NIC a single primary IP configuration; the tests read the address back as
// ipConfigurations[0].
json NicBody(const std::string& name, const std::string& address) {
  return {{"id", kNet + "/networkInterfaces/" + name},
          {"name", name},
          {"properties",
           {{"ipConfigurations",
             json::array({{{"id", kNet + "/networkInterfaces/" + name + "/ipConfigurations/c"},
                           {"properties", {{"primary", true}, {"privateIPAddress", address}}}}})}}}};
}

// A null prefixes value leaves addressSpace out altogether, while an empty array gives an
// addressSpace with an empty list. These are two different inputs, and both have to end without a
// table row.
json VnetBody(const std::string& name, json prefixes) {
  json body = {{"id", kNet + "/virtualNetworks/" + name}, {"name", name}, {"properties", json::object()}};
  if (!prefixes.is_null()) body["properties"]["addressSpace"] = {{"addressPrefixes", std::move(prefixes)}};
  return body;
}

// No address leaves ipAddress out, which the table shows as "N/A". With withId false the id is
// left out as well, so the entry has no key to be stored under and shows up only as a debug line.
json PipBody(const std::string& name, std::optional<std::string> address, bool withId = true) {
  json body = {{"name", name}, {"properties", json::object()}};
  if (withId) body["id"] = kNet + "/publicIPAddresses/" + name;
  if (address) body["properties"]["ipAddress"] = *address;
  return body;
}

// A subscription whose entries are placed with the page size of 2 in mind: several tests depend on
// which page an entry falls on, so adding or reordering entries changes what they check.
sim::Scenario BaseScenario() {
  sim::Scenario scenario;
  // The same three values are passed to ClientSecretCredential in SessionFor; change them
  // together.
  scenario.credentials.push_back({"tenant-1", "client-1", "secret-1"});
  sim::Subscription sub;
  sub.id = "sub-1";
  for (int i = 0; i < 5; ++i) sub.networkInterfaces.push_back(NicBody("nic" + std::to_string(i), "10.0.0." + std::to_string(i)));
  // Cut into twos, page 1 holds v-several and v-empty, page 2 holds v-none and v-ipv6. The test
  // that fails page 2 needs one network with a prefix on either side of that cut.
  sub.virtualNetworks = {VnetBody("v-several", {"10.1.0.0/16", "fd00::/8"}), VnetBody("v-empty", json::array()),
                         VnetBody("v-none", nullptr), VnetBody("v-ipv6", {"fd01::/64"})};
  // p-noid comes last, alone on page 2, so an entry without id is met after two rows have been
  // stored.
  sub.publicIPAddresses = {PipBody("p-up", "20.0.0.1"), PipBody("p-pending", std::nullopt),
                           PipBody("p-noid", "20.0.0.9", false)};
  scenario.subscriptions.push_back(std::move(sub));
  // With 5 NICs and pages of 2, the third page holds a single entry, so a partly filled last page
  // is covered too.
  scenario.pageSizes.networkInterfaces = 2;
  scenario.pageSizes.virtualNetworks = 2;
  scenario.pageSizes.publicIPAddresses = 2;
  return scenario;
}

// Sends the process-wide log to a file so that tests can search what a call wrote. GoogleTest
// makes a new fixture object for each test, so discovery_ starts every test with tables of its
// own.
class CommonDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run side by side from writing into one
    // another's log.
    logPath_ = (std::filesystem::temp_directory_path() / ("azd-common-data-" + std::to_string(::getpid()) + ".log"))
                   .string();
    std::filesystem::remove(logPath_);
    // The progress lines are debug lines unless performance logging is on, so the searches for
    // them need this level.
    SetLogLevel(LogLevel::Debug);
    ASSERT_TRUE(SetLogOutputFile(logPath_).ok());
  }
  void TearDown() override {
    // Logging moves back to standard error before the file is deleted, so later tests in the
    // process don't write to a file that has lost its name.
    SetLogOutputFd(2);
    SetLogLevel(LogLevel::Info);
    std::filesystem::remove(logPath_);
  }

  // Reads the file from the start on every call, so a test can look at the log at any point and
  // gets all lines written up to then.
  std::string Log() const {
    std::ifstream in(logPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // A session of the simulator's subscription; no retries, so a fault shows at once.
  static azureSession SessionFor(const sim::Simulator& server) {
    arm::ClientOptions options;
    // Both endpoints are the simulator's address, so sign-in and listings land in the same request
    // log. The tests start the server before they ask for a session.
    options.cloud = {"AzurePublicCloud", server.BaseUrl(), server.BaseUrl(), "https://management.core.windows.net/"};
    options.retry.maxTries = 1;
    options.pacing.refillPerSecond = 0;
    auto transport = options.ResolveTransport();
    EXPECT_TRUE(transport.has_value());
    options.transport = *transport;
    // Sign-in gets the same transport and the same single try as the listings.
    auto credential = std::make_shared<arm::ClientSecretCredential>(
        arm::SignInOptions{server.BaseUrl(), *transport, options.retry}, "tenant-1", "client-1", "secret-1");
    auto session = newAzureSession("sub-1", credential, options);
    EXPECT_TRUE(session.has_value());
    return std::move(*session);
  }

  // Gives one entry per request, so a listing of three pages appears three times. Token requests
  // are left out because the tests compare listings only.
  static std::vector<Operation> ListingOrder(const sim::Simulator& server) {
    std::vector<Operation> ops;
    for (const auto& r : server.RequestLog()) {
      if (r.operation != Operation::Token) ops.push_back(r.operation);
    }
    return ops;
  }

  std::string logPath_;
  AzureDiscovery discovery_{"", ""};
};

TEST_F(CommonDataTest, ThreeListingsInOrderFillTheTables) {
  sim::Simulator server(BaseScenario());
  ASSERT_TRUE(server.Start().has_value());
  // The last argument chooses the wording of the failure lines: true gives "Azure Full Discovery",
  // false "Azure Discovery".
  Status err = discovery_.retrieveCommonData(SessionFor(server), "lab", true);
  ASSERT_TRUE(err.ok()) << err.error().message;

  // 5 NICs over 3 pages, 4 networks over 2, 3 addresses over 2; never interleaved.
  const std::vector<Operation> expected = {
      Operation::ListNetworkInterfaces, Operation::ListNetworkInterfaces, Operation::ListNetworkInterfaces,
      Operation::ListVirtualNetworks,   Operation::ListVirtualNetworks,   Operation::ListPublicIPAddresses,
      Operation::ListPublicIPAddresses};
  EXPECT_EQ(ListingOrder(server), expected);

  for (int i = 0; i < 5; ++i) {
    auto nic = discovery_.Tables().ExactNetworkInterface(kNet + "/networkInterfaces/nic" + std::to_string(i));
    ASSERT_TRUE(nic) << i;
    ASSERT_EQ(nic->ipConfigurations.size(), 1u);
    EXPECT_EQ(nic->ipConfigurations[0].privateIPAddress, "10.0.0." + std::to_string(i));
  }
  EXPECT_EQ(discovery_.Tables().ExactVirtualNetworkPrefix(kNet + "/virtualNetworks/v-several"), "10.1.0.0/16");
  EXPECT_EQ(discovery_.Tables().ExactVirtualNetworkPrefix(kNet + "/virtualNetworks/v-ipv6"), "fd01::/64");
  // A network without prefixes has no row at all, so the lookup gives an empty optional rather
  // than an empty string.
  EXPECT_FALSE(discovery_.Tables().ExactVirtualNetworkPrefix(kNet + "/virtualNetworks/v-empty"));
  EXPECT_FALSE(discovery_.Tables().ExactVirtualNetworkPrefix(kNet + "/virtualNetworks/v-none"));
  EXPECT_EQ(discovery_.Tables().ExactPublicAddress(kNet + "/publicIPAddresses/p-up"), "20.0.0.1");
  // A listed address that has no value yet is stored as "N/A". That keeps it apart from an unknown
  // id, for which the lookup is empty.
  EXPECT_EQ(discovery_.Tables().ExactPublicAddress(kNet + "/publicIPAddresses/p-pending"), "N/A");
  // The lookups see them in any letter case.
  EXPECT_EQ(discovery_.Tables().LookupPublicAddress(kNet + "/publicIPAddresses/P-UP"), "20.0.0.1");

  const std::string log = Log();
  // The log is written in sequence, so comparing the offsets of the lines compares the order of
  // the steps.
  const size_t nics = log.find("level=debug msg=\"Getting Network Interfaces\"");
  const size_t vnets = log.find("level=debug msg=\"Getting VNETs\"");
  const size_t pips = log.find("level=debug msg=\"Getting Public IP Addresses\"");
  const size_t noId = log.find("level=debug msg=\"Got null publicAddress.ID\"");
  // npos is the largest size_t and would pass as "later" in the comparisons below, so each line
  // must be known to exist first.
  ASSERT_NE(nics, std::string::npos) << log;
  ASSERT_NE(vnets, std::string::npos) << log;
  ASSERT_NE(pips, std::string::npos) << log;
  ASSERT_NE(noId, std::string::npos) << log;
  EXPECT_LT(nics, vnets);
  EXPECT_LT(vnets, pips);
  EXPECT_LT(pips, noId);
}

TEST_F(CommonDataTest, ProgressLinesAreInfoWithPrefixWhenPerfLogIsOn) {
  sim::Simulator server(BaseScenario());
  ASSERT_TRUE(server.Start().has_value());
  // At this level the debug form of the progress lines would be filtered out; with the flag on
  // they come out as info lines instead.
  SetLogLevel(LogLevel::Info);
  perfLogEnabled = true;
  Status err = discovery_.retrieveCommonData(SessionFor(server), "lab", true);
  // The flag is process-wide. It is cleared before the assertion because a failing ASSERT leaves
  // the test at once and would leave the flag on for later tests.
  perfLogEnabled = false;
  ASSERT_TRUE(err.ok());
  const std::string log = Log();
  EXPECT_NE(log.find("level=info msg=\"PerfLog - Getting VNETs\""), std::string::npos) << log;
  EXPECT_EQ(log.find("Got null publicAddress.ID"), std::string::npos) << log;  // a debug line
}

TEST_F(CommonDataTest, FailureOnSecondVNetPageKeepsWhatCameBefore) {
  sim::Simulator server(BaseScenario());
  ASSERT_TRUE(server.Start().has_value());
  // Pages count from 1, so the first VNet page still succeeds. The session makes a single try, so
  // this one 404 ends the listing.
  server.FailPage(Operation::ListVirtualNetworks, 2, 404);
  Status err = discovery_.retrieveCommonData(SessionFor(server), "lab", true);
  ASSERT_FALSE(err.ok());

  // nic4 is alone on the third NIC page, so its row shows that the whole first listing was stored.
  EXPECT_TRUE(discovery_.Tables().ExactNetworkInterface(kNet + "/networkInterfaces/nic4"));
  EXPECT_TRUE(discovery_.Tables().ExactVirtualNetworkPrefix(kNet + "/virtualNetworks/v-several"));  // page 1
  EXPECT_FALSE(discovery_.Tables().ExactVirtualNetworkPrefix(kNet + "/virtualNetworks/v-ipv6"));    // page 2
  EXPECT_FALSE(discovery_.Tables().ExactPublicAddress(kNet + "/publicIPAddresses/p-up"));
  // The call stops at the first listing that fails: public addresses are not even requested.
  for (Operation op : ListingOrder(server)) EXPECT_NE(op, Operation::ListPublicIPAddresses);

  const std::string log = Log();
  // The logged text ends with the very message that is returned to the caller.
  EXPECT_NE(log.find("Azure Full Discovery for 'lab' failed VNETs NextPage with error: " + err.error().message),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Getting Public IP Addresses"), std::string::npos) << log;
}

TEST_F(CommonDataTest, FailureLinesNameTheListingAndTheDiscovery) {
  struct Case {
    Operation listing;
    bool full;
    std::string line;
  };
  const Case cases[] = {
      {Operation::ListNetworkInterfaces, false, "Azure Discovery for 'lab' failed Network Interfaces NextPage with error: "},
      {Operation::ListNetworkInterfaces, true, "Azure Full Discovery for 'lab' failed Network Interfaces NextPage with error: "},
      {Operation::ListPublicIPAddresses, false,
       "Azure Discovery for 'lab' failed getting Public IP Addresses NextPage with error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    sim::Simulator server(BaseScenario());
    ASSERT_TRUE(server.Start().has_value());
    server.FailPage(c.listing, 1, 403);
    // A new discovery and a new simulator per case, so neither rows nor faults carry over from the
    // case before.
    AzureDiscovery discovery("", "");
    // Logging leaves the file before it is removed. An open file that is unlinked would go on
    // taking the lines, and Log() would find nothing under the path. Starting over also limits
    // each search to the lines of its own case.
    SetLogOutputFd(2);
    std::filesystem::remove(logPath_);
    ASSERT_TRUE(SetLogOutputFile(logPath_).ok());
    Status err = discovery.retrieveCommonData(SessionFor(server), "lab", c.full);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(Log().find(c.line + err.error().message), std::string::npos) << Log();
  }
}

TEST_F(CommonDataTest, LaterCallsAddToTheTablesAndEmptySubscriptionsChangeNothing) {
  {
    sim::Simulator server(BaseScenario());
    ASSERT_TRUE(server.Start().has_value());
    ASSERT_TRUE(discovery_.retrieveCommonData(SessionFor(server), "lab", true).ok());
  }
  // The second subscription state: nic0 deleted, nic1 changed, p-pending allocated.
  sim::Scenario second = BaseScenario();
  auto& sub = second.subscriptions[0];
  // Dropping nic0 moves nic1 to index 0, which is why the next line replaces element 0 to change
  // nic1.
  sub.networkInterfaces.erase(sub.networkInterfaces.begin());
  sub.networkInterfaces[0] = NicBody("nic1", "10.9.9.9");
  // Index 1 is p-pending; its stored "N/A" has to be overwritten by the real address.
  sub.publicIPAddresses[1] = PipBody("p-pending", "20.0.0.2");
  {
    sim::Simulator server(second);
    ASSERT_TRUE(server.Start().has_value());
    ASSERT_TRUE(discovery_.retrieveCommonData(SessionFor(server), "lab", false).ok());
  }
  // Rows are added or overwritten but not removed, so nic0 outlives its deletion from the
  // subscription.
  EXPECT_TRUE(discovery_.Tables().ExactNetworkInterface(kNet + "/networkInterfaces/nic0"));
  EXPECT_EQ(discovery_.Tables().ExactNetworkInterface(kNet + "/networkInterfaces/nic1")->ipConfigurations[0].privateIPAddress,
            "10.9.9.9");
  EXPECT_EQ(discovery_.Tables().ExactPublicAddress(kNet + "/publicIPAddresses/p-pending"), "20.0.0.2");

  sim::Scenario empty = BaseScenario();
  empty.subscriptions[0].networkInterfaces.clear();
  empty.subscriptions[0].virtualNetworks.clear();
  empty.subscriptions[0].publicIPAddresses.clear();
  sim::Simulator server(empty);
  ASSERT_TRUE(server.Start().has_value());
  // A listing without entries counts as success and must not clear what earlier calls stored.
  ASSERT_TRUE(discovery_.retrieveCommonData(SessionFor(server), "lab", true).ok());
  EXPECT_TRUE(discovery_.Tables().ExactNetworkInterface(kNet + "/networkInterfaces/nic0"));
  EXPECT_EQ(discovery_.Tables().ExactVirtualNetworkPrefix(kNet + "/virtualNetworks/v-several"), "10.1.0.0/16");
}

TEST_F(CommonDataTest, MalformedPageIsAnErrorOfItsListing) {
  // A scripted answer: the NIC listing is fine, the VNet page carries an object as "value".
  auto transport = std::make_shared<arm::testing::FakeTransport>([](const arm::HttpRequest& request) {
    // The URL alone picks the answer: the VNet listing gets the malformed page, everything else
    // the page with one NIC.
    const bool vnets = request.url.find("virtualNetworks") != std::string::npos;
    // The status is 200 for both, so the error must come from reading the body, not from the HTTP
    // answer.
    return arm::TransportResult(arm::testing::Answer(
        200, vnets ? R"({"value": {"id": "x"}})" : R"({"value": [{"id": "/n/1"}]})",
        {{"Content-Type", "application/json"}}));
  });
  auto session = test_support::ScriptedSession("sub-1", transport);
  ASSERT_TRUE(session.has_value()) << session.error().message;
  Status err = discovery_.retrieveCommonData(*session, "lab", true);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message, "malformed VNETs page: \"value\" is not an array");
  // An id alone is enough for a NIC row, and the row stays although the next listing failed.
  EXPECT_TRUE(discovery_.Tables().ExactNetworkInterface("/n/1"));
  EXPECT_NE(Log().find("Azure Full Discovery for 'lab' failed VNETs NextPage with error: malformed VNETs page"),
            std::string::npos)
      << Log();
}

// The tables come out the same whatever the paging: the listings cut into
// pages of every size the simulator can give, from one entry per page to
// everything in one page, against the entries read one by one from the
// scenario itself. The scenario holds Azure's example answers next to odd
// entries (no prefixes, no id, no address).
TEST_F(CommonDataTest, SameTablesAtEveryPageBoundary) {
  using azd::testing::ExampleBody;
  sim::Scenario scenario = BaseScenario();
  sim::Subscription& sub = scenario.subscriptions[0];
  const json nicPage = ExampleBody("NetworkInterfaceListAll.json");
  const json vnetPage = ExampleBody("VirtualNetworkListAll.json");
  const json pipPage = ExampleBody("PublicIpAddressListAll.json");
  // The entries are moved out of their example page into the scenario, so that the simulator cuts
  // them into pages itself.
  for (const json& nic : nicPage["value"]) sub.networkInterfaces.push_back(nic);
  for (const json& vnet : vnetPage["value"]) sub.virtualNetworks.push_back(vnet);
  for (const json& pip : pipPage["value"]) sub.publicIPAddresses.push_back(pip);

  // The expected rows come from the parsers applied to single entries, with no paging involved. A
  // repeated id would overwrite the earlier row, as it does in the tables.
  std::map<std::string, NetworkInterfaceRecord> nics;
  std::map<std::string, std::string> prefixes, addresses;
  for (const json& nic : sub.networkInterfaces) {
    if (auto record = ParseNetworkInterface(nic)) nics[record->id] = *record;
  }
  for (const json& vnet : sub.virtualNetworks) {
    if (auto entry = ParseVirtualNetwork(vnet)) prefixes[entry->id] = entry->prefix;
  }
  for (const json& pip : sub.publicIPAddresses) {
    // An entry can parse well and still have no id, as p-noid does, so both have to be checked
    // before the id is used as a key.
    if (auto entry = ParsePublicIPAddress(pip); entry && entry->id) addresses[*entry->id] = entry->address;
  }
  // Pinning the counts keeps the loops below from passing on empty maps. The base scenario gives 5
  // NICs, 2 networks with a prefix and 2 addresses with an id; the examples have to supply 2 more
  // of each.
  ASSERT_EQ(nics.size(), 7u);
  ASSERT_EQ(prefixes.size(), 4u);
  ASSERT_EQ(addresses.size(), 4u);

  const int largest = static_cast<int>(sub.networkInterfaces.size());
  // Going one past the NIC count adds a round in which the NIC page has room to spare.
  for (int size = 1; size <= largest + 1; ++size) {
    SCOPED_TRACE("page size " + std::to_string(size));
    scenario.pageSizes.networkInterfaces = scenario.pageSizes.virtualNetworks = scenario.pageSizes.publicIPAddresses =
        size;
    sim::Simulator server(scenario);
    ASSERT_TRUE(server.Start().has_value());
    AzureDiscovery discovery("", "");
    Status err = discovery.retrieveCommonData(SessionFor(server), "lab", true);
    ASSERT_TRUE(err.ok()) << err.error().message;
    const NetworkTables& tables = discovery.Tables();
    // The lookup returns an optional, and an empty one never equals a value, so a missing row
    // fails here as well as a wrong one.
    for (const auto& [id, record] : nics) EXPECT_EQ(tables.ExactNetworkInterface(id), record) << id;
    for (const auto& [id, prefix] : prefixes) EXPECT_EQ(tables.ExactVirtualNetworkPrefix(id), prefix) << id;
    for (const auto& [id, address] : addresses) {
      EXPECT_EQ(tables.ExactPublicAddress(id), address) << id;
    }
  }
}

}  // namespace
}  // namespace azd
