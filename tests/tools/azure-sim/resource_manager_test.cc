// The seven Resource Manager reads against the demo scenario: bodies, paging,
// case-insensitive paths, and the api-version, token and not-found errors.
#include <gtest/gtest.h>

#include "tests/tools/azure-sim/sim_client.h"

namespace azd::sim {
namespace {

using namespace azd::sim::testing;
using nlohmann::json;

// Reads the demo scenario through a real HTTP client and checks the answers that a well-behaved or
// a mistaken caller gets. Each test starts with a fresh simulator and a signed-in client; Pages
// follows the links of a listing, and Names reduces its pages to record names so that a whole
// listing can be compared in one line. Where the scenario itself has to differ, a test builds a
// second simulator, and where headers or the host matter, it uses an httplib client directly.
class ResourceManagerTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so tests may use client_ and token_
  // without checking them.
  void SetUp() override {
    sim_ = std::make_unique<Simulator>(DemoScenario());
    ASSERT_TRUE(sim_->Start());
    client_ = std::make_unique<SimClient>(*sim_);
    token_ = client_->SecretToken();
    ASSERT_FALSE(token_.empty());
  }

  // Follows nextLink to the end; gives every page.
  std::vector<json> Pages(const std::string& first) {
    std::vector<json> pages;
    std::string link = first;
    // A listing ends at the page without nextLink, for which value() gives an empty string. The
    // limit of 100 pages stops the walk should the links ever form a circle.
    while (!link.empty() && pages.size() < 100) {
      Reply r = client_->Get(link, token_);
      EXPECT_EQ(r.status, 200) << link << ": " << r.body;
      if (r.status != 200) break;
      pages.push_back(r.Json());
      link = pages.back().value("nextLink", "");
    }
    return pages;
  }

  // Keeps the order in which records were served and does not remove duplicates, so a record
  // repeated or skipped at a page boundary shows up in a comparison.
  std::vector<std::string> Names(const std::string& first) {
    std::vector<std::string> names;
    for (const json& page : Pages(first))
      for (const json& record : page["value"]) names.push_back(record["name"]);
    return names;
  }

  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<SimClient> client_;
  std::string token_;
};

// The expected names are in the scenario's order and not sorted: rg-web comes before rg-data. Four
// machines per group also make these listings cross a page boundary.
TEST_F(ResourceManagerTest, ListingsPageThroughEveryRecordInOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Names(ArmPath("/resourcegroups", "2021-04-01")), (V{"rg-web", "rg-data", "rg-legacy"}));
  const std::string vms = "/providers/Microsoft.Compute/virtualMachines";
  EXPECT_EQ(Names(ArmPath("/resourceGroups/rg-web" + vms, "2022-03-01")), (V{"web-01", "web-02", "web-03", "web-04"}));
  EXPECT_EQ(Names(ArmPath("/resourceGroups/rg-data" + vms, "2022-03-01")), (V{"sql-01", "pg-01", "pg-02", "etl-01"}));
  EXPECT_EQ(Names(ArmPath("/providers/Microsoft.Network/virtualNetworks", "2022-01-01")),
            (V{"vnet-web", "vnet-data", "vnet-legacy"}));
  EXPECT_EQ(Names(ArmPath("/providers/Microsoft.Network/publicIPAddresses", "2022-01-01")),
            (V{"web-01-pip", "web-02-pip", "web-04-pip", "jump-01-pip", "lb-web-pip"}));
  EXPECT_EQ(Names(ArmPath("/providers/Microsoft.Network/networkInterfaces", "2022-01-01")).size(), 15u);
}

TEST_F(ResourceManagerTest, NextLinkIsAbsoluteCarriesTheApiVersionAndIsAbsentOnTheLastPage) {
  // Three groups in pages of two.
  std::vector<json> pages = Pages(ArmPath("/resourcegroups", "2021-04-01"));
  // Three groups in pages of two give pages of 2 and 1.
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]["value"].size(), 2u);
  // The link repeats the api-version, because a client requests it as it stands and would
  // otherwise be refused. The skip token is the number of records already served, here 2.
  EXPECT_EQ(pages[0]["nextLink"], sim_->BaseUrl() + "/subscriptions/" + kSubscription +
                                      "/resourcegroups?api-version=2021-04-01&%24skiptoken=2");
  EXPECT_EQ(pages[1]["value"].size(), 1u);
  EXPECT_FALSE(pages[1].contains("nextLink"));

  // Fifteen NICs in pages of five: the last full page has no link either.
  pages = Pages(ArmPath("/providers/Microsoft.Network/networkInterfaces", "2022-01-01"));
  ASSERT_EQ(pages.size(), 3u);
  // 15 is a multiple of 5, so page 3 is full. The link must depend on whether records remain and
  // not on the page being full, or a client would fetch a fourth, empty page.
  EXPECT_FALSE(pages[2].contains("nextLink"));

  // A group without VMs is one empty page.
  Scenario scenario = DemoScenario();
  // The scenario is given to a simulator when it is built, so a changed one needs a second
  // simulator and a token from that one.
  scenario.subscriptions[0].resourceGroups.push_back({.name = "rg-empty"});
  Simulator other(scenario);
  ASSERT_TRUE(other.Start());
  SimClient client(other);
  Reply r = client.Get(ArmPath("/resourceGroups/rg-empty/providers/Microsoft.Compute/virtualMachines", "2022-03-01"),
                       client.SecretToken());
  EXPECT_EQ(r.status, 200);
  // Comparing the whole body also shows that there is no nextLink; the value is an empty array and
  // not null or left out.
  EXPECT_EQ(r.Json(), json::parse(R"({"value":[]})"));
}

TEST_F(ResourceManagerTest, NextLinkFollowsTheHostTheClientUsed) {
  // SimClient chooses its own host, so a plain client is used to reach the same port under the
  // name localhost.
  httplib::Client cli("localhost", sim_->Port());
  auto r = cli.Get(ArmPath("/resourcegroups", "2021-04-01").c_str(), {{"Authorization", "Bearer " + token_}});
  ASSERT_TRUE(r);
  std::string link = json::parse(r->body)["nextLink"];
  // rfind with position 0 looks for the text at the very start, which makes it a test for a
  // prefix. The link has to name the host of the request, so that a client stays on the address it
  // began with.
  EXPECT_EQ(link.rfind("http://localhost:" + std::to_string(sim_->Port()) + "/subscriptions/", 0), 0u) << link;
}

TEST_F(ResourceManagerTest, GetAndInstanceViewReturnTheScenarioBodies) {
  const Scenario scenario = DemoScenario();
  // A reference into scenario, which therefore has to stay alive until the end of the test.
  const VirtualMachine& web01 = scenario.subscriptions[0].resourceGroups[0].virtualMachines[0];
  const std::string vm = "/resourceGroups/rg-web/providers/Microsoft.Compute/virtualMachines/web-01";
  Reply get = client_->Get(ArmPath(vm, "2022-03-01"), token_);
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.Json(), web01.body);
  Reply view = client_->Get(ArmPath(vm + "/instanceView", "2022-03-01"), token_);
  ASSERT_EQ(view.status, 200);
  EXPECT_EQ(view.Json(), web01.instanceView);
  // The provisioning state comes first in statuses and the power state second.
  EXPECT_EQ(view.Json()["statuses"][1]["code"], "PowerState/running");
}

TEST_F(ResourceManagerTest, PathSegmentsAndNamesMatchWhateverTheirCase) {
  const std::string vm = "/RESOURCEGROUPS/RG-Web/PROVIDERS/microsoft.compute/VIRTUALMACHINES/WEB-01";
  // ArmPath writes the start of the path itself, so this one is put together by hand to have
  // SUBSCRIPTIONS in capitals too.
  Reply get = client_->Get(std::string("/SUBSCRIPTIONS/") + kSubscription + vm + "?api-version=2022-03-01", token_);
  ASSERT_EQ(get.status, 200) << get.body;
  // The request said WEB-01, but the answer keeps the spelling of the scenario.
  EXPECT_EQ(get.Json()["name"], "web-01");
  EXPECT_EQ(client_->Get(ArmPath(vm + "/INSTANCEVIEW", "2022-03-01"), token_).status, 200);
  EXPECT_EQ(client_->Get(ArmPath("/ResourceGroups", "2021-04-01"), token_).status, 200);
  EXPECT_EQ(client_->Get(ArmPath("/providers/MICROSOFT.NETWORK/NetworkInterfaces", "2022-01-01"), token_).status, 200);
}

TEST_F(ResourceManagerTest, ErrorsHaveResourceManagerCodes) {
  const std::string vms = "/resourceGroups/rg-web/providers/Microsoft.Compute/virtualMachines";
  // name labels the case in failure messages; the others are the request and the status and code
  // it must give.
  struct Case {
    const char* name;
    std::string path;
    int status;
    const char* code;
  };
  // An api-version is valid for a kind of resource and not in general: 2022-03-01 reads machines
  // but is refused for groups, and 2022-01-01 reads network resources but is refused for machines.
  // sql-01 does exist, in rg-data, so asking for it under rg-web shows that the group in the path
  // counts.
  const std::vector<Case> cases = {
      {"no api-version", std::string("/subscriptions/") + kSubscription + "/resourcegroups", 400,
       "MissingApiVersionParameter"},
      {"VM api-version on groups", ArmPath("/resourcegroups", "2022-03-01"), 400, "InvalidApiVersionParameter"},
      {"network api-version on VMs", ArmPath(vms, "2022-01-01"), 400, "InvalidApiVersionParameter"},
      {"future api-version", ArmPath("/providers/Microsoft.Network/publicIPAddresses", "2099-01-01"), 400,
       "InvalidApiVersionParameter"},
      {"unknown group", ArmPath("/resourceGroups/rg-none/providers/Microsoft.Compute/virtualMachines", "2022-03-01"),
       404, "ResourceGroupNotFound"},
      {"unknown VM", ArmPath(vms + "/web-99", "2022-03-01"), 404, "ResourceNotFound"},
      {"unknown VM's view", ArmPath(vms + "/web-99/instanceView", "2022-03-01"), 404, "ResourceNotFound"},
      {"VM in another group", ArmPath(vms + "/sql-01", "2022-03-01"), 404, "ResourceNotFound"},
      {"unknown subscription", "/subscriptions/00000000-0000-0000-0000-000000000000/resourcegroups?api-version=2021-04-01",
       404, "SubscriptionNotFound"},
      {"unknown resource type", ArmPath("/providers/Microsoft.Network/loadBalancers", "2022-01-01"), 404,
       "InvalidResourceType"},
      {"bad skip token", ArmPath("/resourcegroups", "2021-04-01") + "&%24skiptoken=abc", 400, "InvalidSkipToken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = client_->Get(c.path, token_);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Json()["error"]["code"], c.code);
    // The wording of the message is left open; clients are expected to act on the code.
    EXPECT_TRUE(r.Json()["error"]["message"].is_string());
  }
}

TEST_F(ResourceManagerTest, RequestsWithoutAValidTokenAreRefused) {
  const std::string path = ArmPath("/resourcegroups", "2021-04-01");
  struct Case {
    const char* name;
    httplib::Headers headers;
    const char* code;
  };
  // A missing header and one of another scheme count as not signed in at all, while a bearer token
  // the simulator did not issue gets a code of its own.
  const std::vector<Case> cases = {
      {"no header", {}, "AuthenticationFailed"},
      {"not bearer", {{"Authorization", "Basic dXNlcjpwYXNz"}}, "AuthenticationFailed"},
      {"unknown token", {{"Authorization", "Bearer not-a-token"}}, "InvalidAuthenticationToken"},
  };
  // SimClient's Get takes a token and not headers, so the cases are sent with a plain client and
  // turned into a Reply.
  httplib::Client cli("127.0.0.1", sim_->Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = ToReply(cli.Get(path.c_str(), c.headers));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.Json()["error"]["code"], c.code);
    EXPECT_EQ(r.Header("WWW-Authenticate").rfind("Bearer authorization_uri=\"", 0), 0u) << r.Header("WWW-Authenticate");
  }
  // The sign-in check comes before the api-version check.
  EXPECT_EQ(client_->Get(std::string("/subscriptions/") + kSubscription + "/resourcegroups", "").status, 401);
}

TEST_F(ResourceManagerTest, AnswersCarryTheRemainingReadsHeaders) {
  Reply r = client_->Get(ArmPath("/resourcegroups", "2021-04-01"), token_);
  // One read has been taken from 250 for the principal and from 3750, 15 times as many, for the
  // subscription. The sign-in in SetUp did not count.
  EXPECT_EQ(r.Header("x-ms-ratelimit-remaining-subscription-reads"), "249");
  EXPECT_EQ(r.Header("x-ms-ratelimit-remaining-subscription-global-reads"), "3749");
  EXPECT_FALSE(r.Header("x-ms-request-id").empty());
  r = client_->Get(ArmPath("/resourceGroups/nope/providers/Microsoft.Compute/virtualMachines", "2022-03-01"), token_);
  EXPECT_EQ(r.status, 404);
  // A request that ends in 404 reports the remaining reads as well, so a client can watch them on
  // failures too.
  EXPECT_FALSE(r.Header("x-ms-ratelimit-remaining-subscription-reads").empty());
}

// A scenario may give a machine as little as its name. The simulator then has to supply the id and
// the type, and an instance view where the scenario has null.
TEST_F(ResourceManagerTest, DefaultInstanceViewAndFilledInIdentifiers) {
  Scenario scenario;
  // A blank scenario has no one who could sign in, so the demo's credentials are borrowed for
  // SecretToken.
  scenario.credentials = DemoScenario().credentials;
  Subscription sub{.id = kSubscription};
  // The inner braces are one machine: its body, holding nothing but a name, and a null instance
  // view.
  sub.resourceGroups.push_back({.name = "rg", .virtualMachines = {{json{{"name", "bare"}}, nullptr}}});
  scenario.subscriptions.push_back(sub);
  Simulator sim(scenario);
  ASSERT_TRUE(sim.Start());
  SimClient client(sim);
  const std::string token = client.SecretToken();
  const std::string vm = "/resourceGroups/rg/providers/Microsoft.Compute/virtualMachines/bare";
  json body = client.Get(ArmPath(vm, "2022-03-01"), token).Json();
  // The id is put together from the subscription, the group and the machine's name, which makes it
  // the same as the path used to read it.
  EXPECT_EQ(body["id"], std::string("/subscriptions/") + kSubscription + vm);
  EXPECT_EQ(body["type"], "Microsoft.Compute/virtualMachines");
  json view = client.Get(ArmPath(vm + "/instanceView", "2022-03-01"), token).Json();
  // The default view describes a machine that is provisioned and running, with the statuses in the
  // same order as in the demo scenario.
  EXPECT_EQ(view["statuses"][0]["code"], "ProvisioningState/succeeded");
  EXPECT_EQ(view["statuses"][1]["code"], "PowerState/running");
}

}  // namespace
}  // namespace azd::sim
