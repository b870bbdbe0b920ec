// Page sizes (one page per listing, or pages of a chosen size), generated
// subscriptions made by the simulator itself, answers altered to mislead a
// client (nextLink loops, padded and chunked bodies), and names that are dot
// segments.
#include <gtest/gtest.h>

#include "tests/tools/azure-sim/sim_client.h"

namespace azd::sim {
namespace {

using namespace azd::sim::testing;
using nlohmann::json;

// Runs simulators on generated scenarios and checks that paging and altered answers change how
// records are delivered but not the records themselves. Served joins a simulator, a client and a
// token; its Pages follows the links of a listing and Records flattens the pages into one array.
// Since links stay out of that array, listings from two simulators with different addresses can be
// compared directly. The later tests use faults that leave the status at 200 and alter the link or
// the body instead.
const std::string kVmList = "/providers/Microsoft.Compute/virtualMachines";

// A started simulator with a signed-in client.
struct Served {
  // A constructor cannot use the ASSERT macros, which return from the function, so the result of
  // Start is kept in started. Tests check it before anything else, because the client and the
  // token are set up even when the start failed.
  explicit Served(Scenario scenario) : sim(std::move(scenario)) {
    started = sim.Start().has_value();
    client = std::make_unique<SimClient>(sim);
    token = client->SecretToken();
  }
  Reply Get(const std::string& pathOrUrl) { return client->Get(pathOrUrl, token); }

  // Every page of a listing, following nextLink (at most 1,000 pages).
  std::vector<json> Pages(const std::string& first) {
    std::vector<json> pages;
    // The limit ends the walk if links ever lead in a circle. An answer other than 200 is reported
    // and ends it too, so the pages read so far are still returned.
    for (std::string link = first; !link.empty() && pages.size() < 1000;) {
      Reply r = Get(link);
      EXPECT_EQ(r.status, 200) << link << ": " << r.body;
      if (r.status != 200) break;
      pages.push_back(r.Json());
      link = pages.back().value("nextLink", "");
    }
    return pages;
  }
  // Joins the records of the pages in the order they were served. An empty listing gives an empty
  // array and not null, so it compares equal to another empty listing.
  json Records(const std::string& first) {
    json all = json::array();
    for (const json& page : Pages(first))
      for (const json& record : page["value"]) all.push_back(record);
    return all;
  }

  // The client is made from sim and must not outlive it; being declared later, it is destroyed
  // first.
  Simulator sim;
  bool started = false;
  std::unique_ptr<SimClient> client;
  std::string token;
};

// The five listings of the generated subscription, with their api-versions.
std::vector<std::pair<std::string, std::string>> Listings(const Scenario& s) {
  std::vector<std::pair<std::string, std::string>> out = {
      {ArmPath("/resourcegroups", "2021-04-01"), "groups"},
      {ArmPath("/providers/Microsoft.Network/networkInterfaces", "2022-01-01"), "NICs"},
      {ArmPath("/providers/Microsoft.Network/virtualNetworks", "2022-01-01"), "VNets"},
      {ArmPath("/providers/Microsoft.Network/publicIPAddresses", "2022-01-01"), "public IPs"},
  };
  // Machines are listed per group, so there is one more entry for each resource group. The second
  // string of a pair is just a label for test messages.
  for (const ResourceGroup& g : s.subscriptions[0].resourceGroups)
    out.push_back({ArmPath("/resourceGroups/" + g.name + kVmList, "2022-03-01"), "VMs of " + g.name});
  return out;
}

// Serves the same generated records with different page sizes and compares each result with a
// reference simulator that keeps the scenario's own sizes.
TEST(PagingTest, EveryListingIsCutIntoPagesOfTheChosenSizeOrServedInOne) {
  const Scenario base = Generate(3, 5, 4);
  const Subscription& sub = base.subscriptions[0];
  Served reference(base);
  ASSERT_TRUE(reference.started);
  // 0 asks for one page however long the listing is; 1000 is more than any listing here holds and
  // must also give one page.
  for (int size : {0, 1, 2, 5, 1000}) {
    SCOPED_TRACE("page size " + std::to_string(size));
    Scenario scenario = base;
    // One size for each kind of listing, so a single expectation fits them all.
    scenario.pageSizes = {size, size, size, size, size};
    Served served(scenario);
    ASSERT_TRUE(served.started);
    for (const auto& [first, what] : Listings(scenario)) {
      SCOPED_TRACE(what);
      const std::vector<json> pages = served.Pages(first);
      size_t records = 0;
      for (const json& page : pages) {
        records += page["value"].size();
        if (size > 0) {
          EXPECT_LE(page["value"].size(), static_cast<size_t>(size));
        }
      }
      // Rounds up: five machines in pages of two give (5 + 2 - 1) / 2 = 3 pages. The minimum of
      // one covers an empty listing, which is still answered with a page. Size 0 is handled apart
      // because it would divide by zero.
      const size_t expectedPages = size == 0 ? 1 : std::max<size_t>(1, (records + size - 1) / size);
      EXPECT_EQ(pages.size(), expectedPages);
      EXPECT_EQ(served.Records(first), reference.Records(first)) << "same records in the same order";
    }
  }
  EXPECT_GE(sub.networkInterfaces.size(), 15u) << "the NIC listing really has several pages of 5";
}

// Generate hands the simulator finished records, while GenerateDeferred hands it a description
// from which it makes them itself. With the same arguments both must serve the same content, in
// listings as well as in single reads.
TEST(PagingTest, DeferredGenerationServesTheRecordsGenerateMakes) {
  Served made(Generate(4, 6, 11));
  Served deferred(GenerateDeferred(4, 6, 11));
  ASSERT_TRUE(made.started && deferred.started);
  // Neither simulator exposes its scenario here, so it is generated once more to learn the names
  // of groups and machines. This relies on equal arguments giving equal records.
  const Scenario scenario = Generate(4, 6, 11);
  for (const auto& [first, what] : Listings(scenario)) {
    SCOPED_TRACE(what);
    const json records = made.Records(first);
    // Without this, two empty listings would pass as equal.
    EXPECT_FALSE(records.empty());
    EXPECT_EQ(deferred.Records(first), records);
  }
  for (const ResourceGroup& g : scenario.subscriptions[0].resourceGroups) {
    for (const VirtualMachine& vm : g.virtualMachines) {
      const std::string path = "/resourceGroups/" + g.name + kVmList + "/" + vm.body["name"].get<std::string>();
      // The empty suffix reads the machine itself, the other one its instance view.
      for (const std::string& suffix : {std::string(), std::string("/instanceView")}) {
        Reply expected = made.Get(ArmPath(path + suffix, "2022-03-01"));
        ASSERT_EQ(expected.status, 200);
        EXPECT_EQ(deferred.Get(ArmPath(path + suffix, "2022-03-01")).Json(), expected.Json()) << path << suffix;
      }
    }
  }
}

TEST(PagingTest, GeneratedRecordsAndPageSizesGoThroughAScenarioFile) {
  Scenario deferred = GenerateDeferred(2, 3, 5);
  // Zero has a meaning of its own, one page per listing, so the file must keep it and not treat it
  // as a value left out.
  deferred.pageSizes.networkInterfaces = 0;
  const json written = ScenarioToJSON(deferred);
  auto read = ScenarioFromJSON(written);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(ScenarioToJSON(*read), written);
  // The description has to survive as a description; if it had been replaced by finished records,
  // generated would be empty.
  ASSERT_TRUE(read->subscriptions[0].generated.has_value());
  EXPECT_EQ(read->subscriptions[0].generated->vmsPerGroup, 3);
  EXPECT_EQ(read->pageSizes.networkInterfaces, 0);
}

// One group with seven machines in pages of three gives pages of 3, 3 and 1 records, whose links
// skip 3 and then 6. Three pages are enough to alter a first, a middle and a last one.
class AlteredAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Scenario scenario = Generate(1, 7, 3);
    scenario.pageSizes.virtualMachines = 3;  // pages 1, 2 and 3 (one VM)
    served_ = std::make_unique<Served>(scenario);
    ASSERT_TRUE(served_->started);
    vms_ = ArmPath("/resourceGroups/rg-sim-0001" + kVmList, "2022-03-01");
  }
  std::unique_ptr<Served> served_;
  std::string vms_;
};

// Each case is a path walked link by link. For page 2 leading to page 1, the client gets the link
// to page 2 and then the link back to the start. For page 3 leading to page 2, the last page,
// which normally has no link, gains one.
TEST_F(AlteredAnswersTest, NextLinkCanLeadBackToAnyEarlierPage) {
  const std::string first = served_->sim.BaseUrl() + vms_;
  const std::string second = first + "&%24skiptoken=3";
  struct Case {
    int page;        // the page whose link is altered
    int linkToPage;  // where it leads
    std::vector<std::string> links;  // the nextLinks of pages 1, 2, 3 as a client meets them
  };
  const std::vector<Case> cases = {
      {2, 1, {second, first}},                                // A -> B -> A
      {1, 1, {first}},                                        // a page linking to itself
      {3, 2, {second, first + "&%24skiptoken=6", second}},    // the last page leads back
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("page " + std::to_string(c.page) + " -> " + std::to_string(c.linkToPage));
    served_->sim.ClearFaults();
    served_->sim.AddFault({.operation = Operation::ListVirtualMachines, .page = c.page, .count = 1,
                           .linkToPage = c.linkToPage});
    std::vector<std::string> links;
    std::string link = vms_;
    // The walk is bounded by the number of expected links and not by an empty link, since these
    // links go round in a circle.
    for (size_t i = 0; i < c.links.size(); ++i) {
      Reply r = served_->Get(link);
      ASSERT_EQ(r.status, 200) << r.body;
      link = r.Json().value("nextLink", "");
      links.push_back(link);
    }
    EXPECT_EQ(links, c.links);
  }
}

TEST_F(AlteredAnswersTest, BodiesCanBePaddedAndSentInChunks) {
  const std::string view = ArmPath("/resourceGroups/rg-sim-0001" + kVmList + "/vm-0001-0002/instanceView", "2022-03-01");
  // Taken before any fault is set, as the body that each altered answer must still contain.
  const json original = served_->Get(view).Json();
  struct Case {
    size_t padToBytes;
    bool chunked;
  };
  // The cases are padding alone, padding with chunks, chunks alone, and a target of 10 bytes that
  // the body already exceeds, which must leave it as it is.
  for (const Case& c : std::vector<Case>{{300000, false}, {300000, true}, {0, true}, {10, false}}) {
    SCOPED_TRACE(std::to_string(c.padToBytes) + (c.chunked ? " chunked" : ""));
    served_->sim.ClearFaults();
    served_->sim.AddFault({.operation = Operation::GetInstanceView, .vmName = "VM-0001-0002", .count = 1,
                           .padToBytes = c.padToBytes, .chunked = c.chunked});
    Reply r = served_->Get(view);
    ASSERT_EQ(r.status, 200);
    EXPECT_GE(r.body.size(), c.padToBytes);
    // Together with the line above this fixes the size: a body padded to 300000 bytes has exactly
    // that many, and one already larger than the target keeps its own size.
    EXPECT_LE(r.body.size(), std::max(c.padToBytes, original.dump().size())) << "no larger than asked";
    EXPECT_EQ(r.Header("Transfer-Encoding") == "chunked", c.chunked);
    // A chunked answer must not announce a length, and one that is not chunked must.
    EXPECT_EQ(r.Header("Content-Length").empty(), c.chunked);
    json body = r.Json();
    ASSERT_FALSE(body.is_discarded()) << "still JSON";
    // The filler sits in a member of its own. Erasing a key that is absent does nothing, so the
    // same line serves the cases without padding.
    body.erase("padding");
    EXPECT_EQ(body, original);
  }

  served_->sim.ClearFaults();
  served_->sim.AddFault({.operation = Operation::Token, .count = 1, .padToBytes = 50000});
  EXPECT_FALSE(served_->client->SecretToken().empty()) << "a padded sign-in answer is still a sign-in answer";
}

// In a URL path "." and ".." normally mean this level and the one above, so a client may fold them
// away. The requests therefore carry them as %2E and %2E%2E, and the simulator has to decode them
// into names.
TEST(DotNamesTest, GroupsAndMachinesNamedDotOrDotDotAreServedUnderTheirOwnNames) {
  Scenario scenario = Generate(1, 1, 2);
  // A copy: the groups added below move the scenario's groups.
  const VirtualMachine source = scenario.subscriptions[0].resourceGroups[0].virtualMachines[0];
  for (const std::string& name : {std::string("."), std::string("..")}) {
    ResourceGroup group{.name = name};
    VirtualMachine vm = source;
    vm.body["name"] = name;
    // An id copied from the source machine would still name that machine and its group.
    vm.body.erase("id");
    group.virtualMachines.push_back(vm);
    scenario.subscriptions[0].resourceGroups.push_back(group);
  }
  Served served(scenario);
  ASSERT_TRUE(served.started);
  for (const auto& [escaped, name] : std::vector<std::pair<std::string, std::string>>{{"%2E", "."}, {"%2E%2E", ".."}}) {
    SCOPED_TRACE(name);
    const std::string vms = "/resourceGroups/" + escaped + kVmList;
    const json listed = served.Records(ArmPath(vms, "2022-03-01"));
    // Exactly one record shows that the request reached the group of that name and not a neighbour
    // or a level above.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], name);
    Reply vm = served.Get(ArmPath(vms + "/" + escaped, "2022-03-01"));
    EXPECT_EQ(vm.status, 200);
    EXPECT_EQ(vm.Json()["name"], name);
    EXPECT_EQ(served.Get(ArmPath(vms + "/" + escaped + "/instanceView", "2022-03-01")).status, 200);
  }
}

}  // namespace
}  // namespace azd::sim
