// Injected faults, throttling, deletion between runs, and what the simulator
// records about the requests it served.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "tests/tools/azure-sim/sim_client.h"

namespace azd::sim {
namespace {

using namespace azd::sim::testing;
using nlohmann::json;

// Checks, one feature at a time, how a running simulator answers when told to misbehave and what
// it notes down about it. The fixture starts a simulator on the demo scenario, signs in and clears
// the records, so a test first sets a fault, a throttle or a deletion on sim_, then sends requests
// through client_, and last reads the log or the counters. Faults with a count are used up by the
// requests they match, so the order of requests inside a test matters. Tests that need a different
// scenario or options build a simulator of their own and leave the fixture's idle.
const std::string kVms = "/resourceGroups/rg-web/providers/Microsoft.Compute/virtualMachines";

class FaultsTest : public ::testing::Test {
 protected:
  // Signing in is itself a request that the simulator logs and counts. Resetting the observations
  // afterwards lets a test expect exact numbers, such as two log entries after two Gets. The token
  // stays good after the reset.
  void SetUp() override {
    sim_ = std::make_unique<Simulator>(DemoScenario());
    ASSERT_TRUE(sim_->Start());
    client_ = std::make_unique<SimClient>(*sim_);
    token_ = client_->SecretToken();
    ASSERT_FALSE(token_.empty());
    sim_->ResetObservations();
  }

  // Sends the token from SetUp, so no test request is preceded by a hidden sign-in that would show
  // up in the log or use up a fault.
  Reply Get(const std::string& path) { return client_->Get(path, token_); }

  // client_ is built from *sim_, so it is declared after it: members are destroyed in reverse
  // order, and the client goes before the simulator it talks to.
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<SimClient> client_;
  std::string token_;
};

// rg-web has four machines served in pages of three, so page 2 holds web-04 alone. The fault names
// a page number, while the link carries the number of records to skip.
TEST_F(FaultsTest, FailPageFailsOnlyThatPageOfThatListing) {
  sim_->FailPage(Operation::ListVirtualMachines, 2, 503, 1);
  Reply first = Get(ArmPath(kVms, "2022-03-01"));
  ASSERT_EQ(first.status, 200);
  const std::string second = first.Json()["nextLink"];
  // With groups in pages of two, skipping two records is page 2 of that listing. It must neither
  // fail nor use up the single failure, which the next request relies on.
  EXPECT_EQ(Get(ArmPath("/resourcegroups", "2021-04-01") + "&%24skiptoken=2").status, 200);  // another listing's page 2
  Reply failed = Get(second);
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.Json()["error"]["code"], "ServiceUnavailable");
  Reply retried = Get(second);  // the count was one
  EXPECT_EQ(retried.status, 200);
  EXPECT_EQ(retried.Json()["value"][0]["name"], "web-04");
}

// The first two reads are refused and the third is served. The wait of 7 seconds is only
// announced: the test does not sleep, since it is the count and not the clock that ends this
// fault.
TEST_F(FaultsTest, ThrottleFirstAnswers429WithRetryAfterThenServes) {
  sim_->ThrottleFirst(2, 7);
  for (int i = 0; i < 2; ++i) {
    Reply r = Get(ArmPath("/resourcegroups", "2021-04-01"));
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.Header("Retry-After"), "7");
    EXPECT_EQ(r.Json()["error"]["code"], "SubscriptionRequestsThrottled");
  }
  EXPECT_EQ(Get(ArmPath("/resourcegroups", "2021-04-01")).status, 200);
  EXPECT_EQ(client_->SecretToken().empty(), false);  // sign-in is not a Resource Manager request
  EXPECT_EQ(sim_->Counters()[Operation::ListResourceGroups].throttled, 2u);
}

// The burst of three names no operation, so a network listing, a single machine and a machine
// listing each use up one failure.
TEST_F(FaultsTest, BurstsHitEveryMatchingOperationUntilSpent) {
  sim_->FailBurst(500, 3);
  // Public IPs are not asked for until the general burst is spent. An earlier request would match
  // both faults, and the statuses below would then depend on which one is applied first.
  sim_->FailBurst(503, 1, Operation::ListPublicIPAddresses);
  EXPECT_EQ(Get(ArmPath("/providers/Microsoft.Network/virtualNetworks", "2022-01-01")).status, 500);
  EXPECT_EQ(Get(ArmPath(kVms + "/web-01", "2022-03-01")).status, 500);
  Reply third = Get(ArmPath(kVms, "2022-03-01"));
  EXPECT_EQ(third.status, 500);
  EXPECT_EQ(third.Json()["error"]["code"], "InternalServerError");
  EXPECT_EQ(Get(ArmPath(kVms, "2022-03-01")).status, 200);
  EXPECT_EQ(Get(ArmPath("/providers/Microsoft.Network/publicIPAddresses", "2022-01-01")).status, 503);
  EXPECT_EQ(Get(ArmPath("/providers/Microsoft.Network/publicIPAddresses", "2022-01-01")).status, 200);
  // Three failures of the general burst and one of the public IP burst.
  EXPECT_EQ(sim_->Totals().failed, 4u);
}

// A dropped connection has two faces: the client reports -1 because it got no complete answer, and
// the log holds 0 because no status was sent. It still counts as a failed request.
TEST_F(FaultsTest, DroppedConnectionGivesNoCompleteAnswer) {
  sim_->DropConnections(1, Operation::ListNetworkInterfaces);
  EXPECT_EQ(Get(ArmPath("/providers/Microsoft.Network/networkInterfaces", "2022-01-01")).status, -1);
  EXPECT_EQ(Get(ArmPath("/providers/Microsoft.Network/networkInterfaces", "2022-01-01")).status, 200);
  auto log = sim_->RequestLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].status, 0);
  EXPECT_EQ(sim_->Counters()[Operation::ListNetworkInterfaces].failed, 1u);
}

// The first fault has no count, so it keeps failing web-02's instance view until ClearFaults. The
// second is spent after one request. The name is given as WEB-02 and requested as web-02, so
// faults match machine names whatever their case.
TEST_F(FaultsTest, OneVirtualMachineFailsAndTheOthersDoNot) {
  sim_->FailVirtualMachine(Operation::GetInstanceView, "WEB-02", 500);
  sim_->FailVirtualMachine(Operation::GetVirtualMachine, "web-03", 404, 1);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Get(ArmPath(kVms + "/web-02/instanceView", "2022-03-01")).status, 500);
  // The fault is tied to the operation as well as to the machine: web-02 itself can still be read
  // while its instance view fails.
  EXPECT_EQ(Get(ArmPath(kVms + "/web-02", "2022-03-01")).status, 200);
  EXPECT_EQ(Get(ArmPath(kVms + "/web-01/instanceView", "2022-03-01")).status, 200);
  Reply gone = Get(ArmPath(kVms + "/web-03", "2022-03-01"));
  EXPECT_EQ(gone.status, 404);
  // An injected 404 carries the same code as a machine that does not exist, so a client cannot
  // tell the two apart.
  EXPECT_EQ(gone.Json()["error"]["code"], "ResourceNotFound");
  EXPECT_EQ(Get(ArmPath(kVms + "/web-03", "2022-03-01")).status, 200);
  sim_->ClearFaults();
  EXPECT_EQ(Get(ArmPath(kVms + "/web-02/instanceView", "2022-03-01")).status, 200);
}

// Sign-in errors follow OAuth, where "error" is a plain string, unlike the Resource Manager
// answers, where it is an object with code and message. RequestToken is used because the test
// needs the whole reply and not just a token.
TEST_F(FaultsTest, TokenEndpointFaultsUseTheSignInShape) {
  sim_->AddFault({.operation = Operation::Token, .status = 503, .count = 1});
  Reply r = client_->RequestToken(
      {{"grant_type", "client_credentials"}, {"client_id", kClientId}, {"client_secret", kSecret}, {"scope", kScope}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Json()["error"], "temporarily_unavailable");
  // The single fault is spent, so the next sign-in succeeds.
  EXPECT_FALSE(client_->SecretToken().empty());
}

// Group and machine names are matched without regard to case. The second call returns false
// because the first already removed that machine, and the third because the group does not exist.
TEST_F(FaultsTest, DeletedVirtualMachineIsGoneFromListGetAndInstanceView) {
  EXPECT_TRUE(sim_->DeleteVirtualMachine(kSubscription, "RG-WEB", "Web-02"));
  EXPECT_FALSE(sim_->DeleteVirtualMachine(kSubscription, "rg-web", "web-02"));
  EXPECT_FALSE(sim_->DeleteVirtualMachine(kSubscription, "rg-none", "web-01"));
  EXPECT_EQ(Get(ArmPath(kVms + "/web-02", "2022-03-01")).status, 404);
  EXPECT_EQ(Get(ArmPath(kVms + "/web-02/instanceView", "2022-03-01")).status, 404);
  std::vector<std::string> names;
  // Follows nextLink until a page has none; value() then gives the empty string that ends the
  // loop.
  for (std::string link = ArmPath(kVms, "2022-03-01"); !link.empty();) {
    json page = Get(link).Json();
    for (const json& vm : page["value"]) names.push_back(vm["name"]);
    link = page.value("nextLink", "");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"web-01", "web-03", "web-04"}));
}

TEST_F(FaultsTest, LatencyIsSpentInsideTheRequest) {
  // Equal bounds make the delay a fixed 30 ms, so the logged duration has a known minimum. No
  // upper bound is checked, since a busy machine may take longer.
  sim_->SetLatency({30, 30});
  EXPECT_EQ(Get(ArmPath("/resourcegroups", "2021-04-01")).status, 200);
  sim_->SetLatency({});
  auto log = sim_->RequestLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_GE(log[0].durationMs, 30.0);  // a sleep lasts at least as long as asked
}

// Two buckets are charged for each read: the principal's, which holds 5, and the subscription's,
// which holds 15 times as much, 75. The first read therefore leaves 4 and 74, the fifth 0 and 70.
TEST_F(FaultsTest, ThrottlingEmptiesAPrincipalsBucketAndRefusesWithRetryAfter) {
  // Five reads, refilled so slowly that none comes back during the test.
  sim_->SetThrottle({.enabled = true, .bucketSize = 5, .refillPerSecond = 0.001});
  for (int i = 0; i < 5; ++i) {
    Reply r = Get(ArmPath("/resourcegroups", "2021-04-01"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("x-ms-ratelimit-remaining-subscription-reads"), std::to_string(4 - i));
    EXPECT_EQ(r.Header("x-ms-ratelimit-remaining-subscription-global-reads"), std::to_string(74 - i));
  }
  Reply refused = Get(ArmPath(kVms + "/web-01", "2022-03-01"));
  EXPECT_EQ(refused.status, 429);
  // One token takes up to 1000 s at 0.001 per second, less the time the test has run.
  const std::string retryAfter = refused.Header("Retry-After");
  ASSERT_FALSE(retryAfter.empty());
  // The lower bound leaves about 100 seconds for the test to reach this point before refilling
  // could make it fail.
  EXPECT_GT(std::stoi(retryAfter), 900);
  EXPECT_LE(std::stoi(retryAfter), 1000);
  EXPECT_EQ(refused.Header("x-ms-ratelimit-remaining-subscription-reads"), "0");
  EXPECT_EQ(refused.Json()["error"]["code"], "SubscriptionRequestsThrottled");
  // The message has to name the same number of seconds as the header.
  EXPECT_NE(refused.Json()["error"]["message"].get<std::string>().find("'" + retryAfter + "' seconds"),
            std::string::npos);

  // Another principal has a bucket of its own; the subscription's is shared.
  Reply user = client_->RequestToken({{"grant_type", "password"},
                                      {"client_id", kClientId},
                                      {"username", "demo.user@contoso.example"},
                                      {"password", "sim-demo-password"},
                                      {"scope", kScope}});
  Reply other = client_->Get(ArmPath("/resourcegroups", "2021-04-01"), user.Json()["access_token"]);
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.Header("x-ms-ratelimit-remaining-subscription-reads"), "4");
  // 75 less the five reads of the first principal and this one is 69. The refused request took
  // nothing from the shared bucket, or this would be 68.
  EXPECT_EQ(other.Header("x-ms-ratelimit-remaining-subscription-global-reads"), "69");

  auto counters = sim_->Counters();
  EXPECT_EQ(counters[Operation::GetVirtualMachine].throttled, 1u);
  // Five reads by the first principal and one by the second; the refused request was for a machine
  // and is counted under GetVirtualMachine.
  EXPECT_EQ(counters[Operation::ListResourceGroups].requests, 6u);

  // Switching it off serves again.
  sim_->SetThrottle({});
  // This is the request that was refused above. The principal's bucket would still be empty by
  // now, so it is served because throttling is off.
  EXPECT_EQ(Get(ArmPath(kVms + "/web-01", "2022-03-01")).status, 200);
}

// Each principal stays within its own limit of one read, so the sixteenth refusal can come only
// from the shared bucket, which is empty after fifteen.
TEST_F(FaultsTest, TheSubscriptionBucketLimitsAllPrincipalsTogether) {
  // Subscription bucket: 15 x 1 token. Each of sixteen principals has one read.
  Scenario scenario = DemoScenario();
  for (int i = 0; i < 16; ++i) scenario.credentials.push_back({kTenant, "app-" + std::to_string(i), "s", "", "", ""});
  scenario.throttle = {.enabled = true, .bucketSize = 1, .refillPerSecond = 0.001};
  // The added credentials belong to a scenario, which is handed over at construction, so the
  // simulator started by the fixture cannot be used here.
  Simulator sim(scenario);
  ASSERT_TRUE(sim.Start());
  SimClient client(sim);
  std::vector<int> statuses;
  for (int i = 0; i < 16; ++i) {
    Reply t = client.RequestToken({{"grant_type", "client_credentials"},
                                   {"client_id", "app-" + std::to_string(i)},
                                   {"client_secret", "s"},
                                   {"scope", kScope}});
    statuses.push_back(client.Get(ArmPath("/resourcegroups", "2021-04-01"), t.Json()["access_token"]).status);
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 15);
  // The count alone would not tell which request was refused; it has to be the last, after the
  // others have drained the bucket.
  EXPECT_EQ(statuses.back(), 429);
}

TEST_F(FaultsTest, FaultsFromTheScenarioFile) {
  // Faults are added to the demo scenario's JSON and read back with ScenarioFromJSON, so the test
  // covers the parsing as well as the effect of what was parsed.
  json doc = ScenarioToJSON(DemoScenario());
  doc["faults"] = json::parse(R"([{"operation": "GetInstanceView", "vmName": "pg-01", "status": 502},
                                  {"operation": "ListResourceGroups", "page": 2, "status": 429, "retryAfterSeconds": 3, "count": 1}])");
  doc["latency"] = {{"minMs", 0}, {"maxMs", 1}};
  auto scenario = ScenarioFromJSON(doc);
  ASSERT_TRUE(scenario) << scenario.error().message;
  Simulator sim(*scenario);
  ASSERT_TRUE(sim.Start());
  SimClient client(sim);
  const std::string token = client.SecretToken();
  EXPECT_EQ(client.Get(ArmPath("/resourceGroups/rg-data/providers/Microsoft.Compute/virtualMachines/pg-01/instanceView",
                               "2022-03-01"), token).status, 502);
  // Skipping two groups asks for page 2 directly, the page that the second fault names.
  Reply r = client.Get(ArmPath("/resourcegroups", "2021-04-01") + "&%24skiptoken=2", token);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.Header("Retry-After"), "3");
  // An operation name that is not known makes the whole scenario fail to load, so a misspelt fault
  // is not silently dropped.
  EXPECT_FALSE(ScenarioFromJSON(json::parse(R"({"faults": [{"operation": "Nope"}]})")));
}

TEST_F(FaultsTest, RequestLogAndCountersRecordEveryRequest) {
  const std::string file = ::testing::TempDir() + "/azure-sim-requests.jsonl";
  // Removes what an earlier run may have left, so that old lines cannot be mistaken for the four
  // expected below.
  std::remove(file.c_str());
  Simulator sim(DemoScenario(), {.requestLogFile = file});
  ASSERT_TRUE(sim.Start());
  SimClient client(sim);
  // Four requests follow in a fixed order, which the indexes into the log and the file rely on: 0
  // is the sign-in, 1 the served listing, 2 the unknown machine and 3 the refused listing.
  const std::string token = client.SecretToken();
  client.Get(ArmPath("/resourcegroups", "2021-04-01"), token);
  client.Get(ArmPath(kVms + "/nope", "2022-03-01"), token);
  client.Get(ArmPath("/resourcegroups", "2021-04-01"), "");

  auto log = sim.RequestLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].operation, Operation::Token);
  EXPECT_EQ(log[1].path, std::string("/subscriptions/") + kSubscription + "/resourcegroups");
  EXPECT_EQ(log[1].query, "api-version=2021-04-01");
  EXPECT_EQ(log[1].status, 200);
  EXPECT_EQ(log[2].operation, Operation::GetVirtualMachine);
  EXPECT_EQ(log[2].status, 404);
  EXPECT_EQ(log[3].status, 401);
  EXPECT_GT(log[1].startMs, 0);

  auto counters = sim.Counters();
  EXPECT_EQ(counters[Operation::ListResourceGroups].requests, 2u);
  // The listing answered with 401 counts both as a request and as a failure of its operation,
  // although it never got past the sign-in check.
  EXPECT_EQ(counters[Operation::ListResourceGroups].failed, 1u);
  EXPECT_EQ(counters[Operation::GetVirtualMachine].failed, 1u);
  EXPECT_EQ(sim.Totals().requests, 4u);

  // The file is read while the simulator is still running, so the lines must already have been
  // written out by then and not when it is destroyed.
  std::ifstream in(file);
  std::vector<json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2]["operation"], "GetVirtualMachine");
  EXPECT_EQ(lines[2]["status"], 404);
  EXPECT_EQ(lines[1]["method"], "GET");
  EXPECT_EQ(lines[1]["query"], "api-version=2021-04-01");
  EXPECT_TRUE(lines[1]["durationMs"].is_number());

  sim.ResetObservations();
  EXPECT_TRUE(sim.RequestLog().empty());
  EXPECT_EQ(sim.Totals().requests, 0u);
}

}  // namespace
}  // namespace azd::sim
