// The Resource Manager clients against a broken or hostile server (the
// simulator altering its answers): listings that loop back to a page already
// read or never end, answers far larger than Azure sends or nested far deeper,
// and resource names that are dot segments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "azure-plugin/discovery/session.h"
#include "tests/azure-plugin/arm/arm_test_support.h"
#include "tests/azure-plugin/discovery/discovery_test_support.h"
#include "tools/azure-sim/simulator.h"

namespace azd {
namespace {

using ::testing::HasSubstr;
using arm::testing::EnvironmentGuard;
using sim::Operation;

constexpr size_t kMiB = size_t{1} << 20;

// Each test gets a simulator, credentials file and back end of its own, so a fault or setting left
// by one test cannot reach the next. SetUp's order matters: the scenario is complete before the
// simulator is built from it, and the simulator runs before the environment takes its base URL.
// Tests then inject a fault, read through a session made by the back end, and compare the outcome
// with the simulator's request counts.
class HostileServerTest : public ::testing::Test {
 protected:
  // One group of seven machines, listed in pages of three; groups named "."
  // and ".." hold one machine each, named like the group.
  void SetUp() override {
    scenario_ = sim::Generate(1, 7, 5);
    // Seven machines in threes make pages of 3, 3 and 1. The loop cases that alter page 3 and the
    // page limits of 3 and 2 further down rely on there being exactly three pages.
    scenario_.pageSizes.virtualMachines = 3;
    auto& groups = scenario_.subscriptions[0].resourceGroups;
    for (const std::string name : {".", ".."}) {
      sim::ResourceGroup group{.name = name};
      // This is a copy, taken through groups[0] afresh in each round, because the push_back below
      // may reallocate the vector. The new groups go to the end, so index 0 stays the generated
      // group.
      sim::VirtualMachine vm = groups[0].virtualMachines[0];
      vm.body["name"] = name;
      // The copied body must not keep an id that belongs to the machine it was copied from.
      vm.body.erase("id");
      group.virtualMachines.push_back(vm);
      groups.push_back(group);
    }
    simulator_ = std::make_unique<sim::Simulator>(scenario_);
    ASSERT_TRUE(simulator_->Start().has_value());
    test_support::UseSimulator(env_, *simulator_);
    // The process ID and the test name keep the files of parallel runs and of different tests
    // apart.
    credentials_ = std::filesystem::path(::testing::TempDir()) /
                   ("azd-hostile-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json");
    const auto& credential = scenario_.credentials.front();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the back end is given its path.
    std::ofstream(credentials_) << nlohmann::json{{"CredentialsLabel", "hostile"},
                                                  {"TenantID", credential.tenant},
                                                  {"ClientID", credential.clientId},
                                                  {"ClientSecret", credential.clientSecret},
                                                  {"SubscriptionID", scenario_.subscriptions[0].id}}
                                       .dump();
    discovery_ = std::make_unique<AzureDiscovery>(credentials_.string(), "");
  }
  void TearDown() override { std::filesystem::remove(credentials_); }

  // Every call makes a new session from the environment as it is then. A test that changes a
  // setting must set it before calling this.
  azureSession Session() {
    auto session = discovery_->createSession("hostile");
    EXPECT_TRUE(session.has_value()) << session.error().message;
    return std::move(*session);
  }
  // Counts since the last ResetObservations, so a test that loops over cases resets first to get
  // the count of one case.
  uint64_t Requests(Operation op) { return simulator_->Counters()[op].requests; }

  // Reads every page of a listing; the first failure ends it.
  static Status Drain(arm::ListPager pager) {
    while (pager.More()) {
      auto page = pager.NextPage();
      if (!page) return page.error();
    }
    // In a Status, nullopt means success. Callers test it with ok().
    return std::nullopt;
  }

  // The failure of signing in: sign-in happens when the session is made or
  // at its first request.
  Status SignInFailure() {
    // This calls createSession directly, because Session() would record the expected failure as a
    // failure of the test.
    auto session = discovery_->createSession("hostile");
    if (!session) return session.error();
    // The group listing serves as the first request. A caller that finds no ListResourceGroups
    // request afterwards knows that the failure came from the sign-in itself.
    if (auto page = session->resourceClient.NewListPager().NextPage(); !page) return page.error();
    return std::nullopt;
  }

  // Members are destroyed in reverse order: discovery_ goes before env_ and simulator_, so the
  // back end does not outlive the server it talks to.
  sim::Scenario scenario_;
  std::unique_ptr<sim::Simulator> simulator_;
  EnvironmentGuard env_;
  std::filesystem::path credentials_;
  std::unique_ptr<AzureDiscovery> discovery_;
};

TEST_F(HostileServerTest, ListingLedBackToAnyPageAlreadyReadEndsWithAnError) {
  struct Case {
    int page;        // the page whose nextLink leads back
    int linkToPage;  // to this page
  };
  // The pairs cover different loops: 3 -> 2 leads to the page just before, 3 -> 1 skips over one,
  // and 1 -> 1 leads to itself. Comparing a link with the first page alone would miss 3 -> 2, and
  // comparing it with the previous page alone would miss 3 -> 1.
  for (const Case& c : std::vector<Case>{{2, 1}, {3, 1}, {3, 2}, {1, 1}}) {
    SCOPED_TRACE(std::to_string(c.page) + " -> " + std::to_string(c.linkToPage));
    simulator_->ClearFaults();
    simulator_->ResetObservations();
    simulator_->AddFault({.operation = Operation::ListVirtualMachines, .page = c.page, .count = -1,
                          .linkToPage = c.linkToPage});
    // The session is a temporary that is gone after this line, so the pager has to work without
    // it.
    auto pager = Session().vmClient.NewListPager("rg-sim-0001");
    int good = 0;
    std::optional<Error> failure;
    for (int i = 0; i < 20 && pager.More() && !failure; ++i) {  // bounded: a loop unnoticed fails here
      auto page = pager.NextPage();
      if (page) {
        ++good;
      } else {
        failure = page.error();
      }
    }
    // The page whose link loops is itself reported as the error, not handed out first. With 3 ->
    // 1, pages 1 and 2 are good and the third call fails, giving good = 2 after 3 requests.
    EXPECT_EQ(good, c.page - 1) << "the pages before the one that loops";
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message,
              "list virtual machines of resource group 'rg-sim-0001': the answer's nextLink leads back to a page "
              "already read");
    // A failed pager has to report no more pages, or a caller looping on More() would go on after
    // the error.
    EXPECT_FALSE(pager.More());
    // The looping page is fetched once, and the page it points back to is not fetched a second
    // time.
    EXPECT_EQ(Requests(Operation::ListVirtualMachines), static_cast<uint64_t>(c.page));
  }
}

TEST_F(HostileServerTest, AnswersFarLargerThanAzureSendsAreRefusedByKind) {
  auto session = Session();
  using Read = std::function<Status()>;
  // The readers capture the session by reference and reduce each result to a Status, so one table
  // can drive single resources and listings alike.
  const Read instanceView = [&] {
    auto view = session.vmClient.InstanceView("rg-sim-0001", "vm-0001-0002");
    return view ? Status() : Status(view.error());
  };
  const Read virtualMachine = [&] {
    auto vm = session.vmClient.Get("rg-sim-0001", "vm-0001-0002");
    return vm ? Status() : Status(vm.error());
  };
  const Read interfaces = [&] { return Drain(session.ifaceClient.NewListAllPager()); };
  const Read machines = [&] { return Drain(session.vmClient.NewListPager("rg-sim-0001")); };
  const std::string resource = "is larger than 4 MiB, the most accepted for a single resource";
  const std::string page = "is larger than 64 MiB, the most accepted for a listing page";
  struct Case {
    const char* name;
    Operation operation;
    size_t bytes;
    bool chunked;
    Read read;
    std::string refusal;  // empty: accepted
  };
  // The limit depends on the kind of answer: 20 MiB is accepted for a listing page, while 5 MiB is
  // refused for a single resource. Chunked answers declare no total length up front, so those
  // cases need the limit to hold on the bytes actually received.
  const std::vector<Case> cases = {
      {"instance view of 3 MiB", Operation::GetInstanceView, 3 * kMiB, false, instanceView, ""},
      {"instance view of 5 MiB", Operation::GetInstanceView, 5 * kMiB, false, instanceView, resource},
      {"instance view of 5 MiB in chunks", Operation::GetInstanceView, 5 * kMiB, true, instanceView, resource},
      {"machine of 5 MiB", Operation::GetVirtualMachine, 5 * kMiB, false, virtualMachine, resource},
      {"NIC page of 20 MiB", Operation::ListNetworkInterfaces, 20 * kMiB, false, interfaces, ""},
      {"NIC page of 65 MiB in chunks", Operation::ListNetworkInterfaces, 65 * kMiB, true, interfaces, page},
      {"machine page of 65 MiB", Operation::ListVirtualMachines, 65 * kMiB, false, machines, page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simulator_->ClearFaults();
    simulator_->ResetObservations();
    // With a count of 1, a repeated request would get an ordinary answer and the read would
    // succeed. A client that retried a refused answer would therefore fail the checks below.
    simulator_->AddFault({.operation = c.operation, .count = 1, .padToBytes = c.bytes, .chunked = c.chunked});
    const Status status = c.read();
    if (c.refusal.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().message;
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_THAT(status.error().message, HasSubstr(c.refusal));
      EXPECT_EQ(Requests(c.operation), 1u) << "a refused answer is not asked for again";
    }
  }
}

TEST_F(HostileServerTest, OversizedSignInAnswerIsRefused) {
  // The fault stays in force for every sign-in attempt, so trying again cannot hide it. 2 MiB is
  // above the sign-in limit of 1 MiB but below the limits of the other kinds.
  simulator_->AddFault({.operation = Operation::Token, .count = -1, .padToBytes = 2 * kMiB});
  const Status failure = SignInFailure();
  ASSERT_FALSE(failure.ok());
  EXPECT_THAT(failure.error().message, HasSubstr("is larger than 1 MiB, the most accepted for a sign-in answer"));
  EXPECT_EQ(Requests(Operation::ListResourceGroups), 0u);
}

// 300,000 levels of arrays, 600 KB: under every size limit, and deep enough
// that anything walking it recursively runs out of stack.
std::string DeepArray() {
  constexpr size_t kLevels = 300'000;
  // The brackets balance, so this is valid JSON and can be refused for its depth alone, not for
  // its syntax.
  return std::string(kLevels, '[') + std::string(kLevels, ']');
}

const std::string kTooDeep = "the answer is nested deeper than 512 levels";

TEST_F(HostileServerTest, DeeplyNestedSignInAnswerIsAnErrorOfTheSignIn) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
  };
  // One case nests inside an error answer and the other inside a successful token answer. The
  // first must still report its status 400 although the body cannot be used.
  const std::vector<Case> cases = {
      {"error answer whose error is an array", 400, "{\"error\":" + DeepArray() + ",\"error_description\":\"x\"}",
       "status 400: " + kTooDeep},
      {"token answer", 200, "{\"access_token\":\"t\",\"expires_in\":3599,\"extra\":" + DeepArray() + "}",
       kTooDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simulator_->ClearFaults();
    simulator_->ResetObservations();
    simulator_->AddFault({.operation = Operation::Token, .status = c.status, .body = c.body, .count = -1});
    const Status failure = SignInFailure();
    ASSERT_FALSE(failure.ok());
    // The start and the end of the message are checked apart, which leaves open what the sign-in
    // puts between them.
    EXPECT_THAT(failure.error().message, HasSubstr("sign-in to tenant"));
    EXPECT_THAT(failure.error().message, HasSubstr(c.error));
    EXPECT_EQ(Requests(Operation::ListResourceGroups), 0u);
  }
}

TEST_F(HostileServerTest, DeeplyNestedAnswerIsAnErrorOfThatRequest) {
  auto session = Session();
  using Read = std::function<Status()>;
  const Read groups = [&] {
    auto page = session.resourceClient.NewListPager().NextPage();
    return page ? Status() : Status(page.error());
  };
  // Draining is needed here: the faults on page 2 are met only after page 1 has been read.
  const Read machines = [&] { return Drain(session.vmClient.NewListPager("rg-sim-0001")); };
  const Read virtualMachine = [&] {
    auto vm = session.vmClient.Get("rg-sim-0001", "vm-0001-0002");
    return vm ? Status() : Status(vm.error());
  };
  const Read instanceView = [&] {
    auto view = session.vmClient.InstanceView("rg-sim-0001", "vm-0001-0002");
    return view ? Status() : Status(view.error());
  };
  // The depth sits in the error's code, a field a client would want to quote. The expected
  // messages hold the status and the depth error, and nothing of the body, not even its message
  // "m".
  const std::string deepError = "{\"error\":{\"code\":" + DeepArray() + ",\"message\":\"m\"}}";
  struct Case {
    const char* name;
    Operation operation;
    int page;
    int status;
    std::string body;
    Read read;
    std::string error;
  };
  // A 403 keeps "status 403: " in front of the depth error, while a 200 has the depth error
  // straight after the name of the request.
  const std::vector<Case> cases = {
      {"403 on the group listing, its code an array", Operation::ListResourceGroups, 0, 403, deepError, groups,
       "list resource groups: status 403: " + kTooDeep},
      {"403 on the second page of a listing", Operation::ListVirtualMachines, 2, 403, deepError, machines,
       "list virtual machines of resource group 'rg-sim-0001': status 403: " + kTooDeep},
      {"a listing page whose entry nests deep", Operation::ListVirtualMachines, 2, 200,
       "{\"value\":[{\"name\":\"x\",\"properties\":" + DeepArray() + "}]}", machines,
       "list virtual machines of resource group 'rg-sim-0001': " + kTooDeep},
      {"403 on a machine", Operation::GetVirtualMachine, 0, 403, deepError, virtualMachine,
       "get virtual machine 'vm-0001-0002' of resource group 'rg-sim-0001': status 403: " + kTooDeep},
      {"a machine that nests deep", Operation::GetVirtualMachine, 0, 200, "{\"tags\":" + DeepArray() + "}",
       virtualMachine, "get virtual machine 'vm-0001-0002' of resource group 'rg-sim-0001': " + kTooDeep},
      {"an instance view that nests deep", Operation::GetInstanceView, 0, 200, DeepArray(), instanceView,
       "get the instance view of virtual machine 'vm-0001-0002' of resource group 'rg-sim-0001': " + kTooDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simulator_->ClearFaults();
    simulator_->ResetObservations();
    simulator_->AddFault({.operation = c.operation, .page = c.page, .status = c.status, .body = c.body, .count = -1});
    const Status status = c.read();
    ASSERT_FALSE(status.ok());
    // The whole message is compared, so text added from the body would fail the test too.
    EXPECT_EQ(status.error().message, c.error);
  }
  // Answers of an ordinary depth still read.
  simulator_->ClearFaults();
  // This uses the same session as the failed reads, which shows that they did not leave it
  // unusable.
  EXPECT_TRUE(Drain(session.vmClient.NewListPager("rg-sim-0001")).ok());
}

TEST_F(HostileServerTest, ListingStopsAfterTheMostPagesItMayHave) {
  // The back end already exists at this point, so the limit has to be picked up when the session
  // is made or later.
  env_.Set("AZD_MAX_LIST_PAGES", "40");
  simulator_->AddFault({.operation = Operation::ListVirtualMachines, .count = -1, .endless = true});
  auto pager = Session().vmClient.NewListPager("rg-sim-0001");
  int good = 0;
  std::optional<Error> failure;
  for (int i = 0; i < 200 && pager.More() && !failure; ++i) {  // bounded: a listing that never ends fails here
    auto page = pager.NextPage();
    if (page) {
      ++good;
    } else {
      failure = page.error();
    }
  }
  // Pages 1 to 40 succeed, and the 41st call fails without sending a request. In the loop test, by
  // contrast, the failing page had been fetched.
  EXPECT_EQ(good, 40);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message, "list virtual machines of resource group 'rg-sim-0001': more than 40 pages");
  EXPECT_FALSE(pager.More());
  EXPECT_EQ(Requests(Operation::ListVirtualMachines), 40u) << "the page past the limit is not asked for";

  // A listing within the limit is read whole; one page more than the limit is not.
  simulator_->ClearFaults();
  // The limit equals the number of pages here, so the last allowed page must not count as one too
  // many.
  env_.Set("AZD_MAX_LIST_PAGES", "3");  // seven machines in pages of three
  auto whole = Session().vmClient.NewListPager("rg-sim-0001");
  int pages = 0;
  while (whole.More()) {
    auto page = whole.NextPage();
    ASSERT_TRUE(page.has_value()) << page.error().message;
    ++pages;
  }
  EXPECT_EQ(pages, 3);
  env_.Set("AZD_MAX_LIST_PAGES", "2");
  // Two pages hold six of the seven machines. The third call must give an error, so that a caller
  // cannot take the shortened listing for a whole one.
  auto cut = Session().vmClient.NewListPager("rg-sim-0001");
  ASSERT_TRUE(cut.NextPage().has_value());
  ASSERT_TRUE(cut.NextPage().has_value());
  auto third = cut.NextPage();
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message, "list virtual machines of resource group 'rg-sim-0001': more than 2 pages");
}

TEST_F(HostileServerTest, GroupsAndMachinesNamedDotOrDotDotStayTheirOwnPathSegments) {
  auto session = Session();
  // URL normalization drops "." and lets ".." remove the segment before it. A path such as
  // resourceGroups/../providers would collapse to providers directly under the subscription, and
  // the request would reach another resource.
  for (const std::string name : {".", ".."}) {
    SCOPED_TRACE(name);
    simulator_->ResetObservations();
    auto pager = session.vmClient.NewListPager(name);
    std::vector<nlohmann::json> machines;
    // This form of NextPage hands each machine to the callback by mutable reference, so the body
    // can be moved out instead of copied.
    auto page = pager.NextPage([&](nlohmann::json& vm) { machines.push_back(std::move(vm)); });
    ASSERT_TRUE(page.has_value()) << page.error().message;
    ASSERT_EQ(machines.size(), 1u);
    // Each of these groups holds one machine named like the group, so the name shows which group
    // answered.
    EXPECT_EQ(machines[0]["name"], name);
    EXPECT_FALSE(pager.More());

    auto vm = session.vmClient.Get(name, name);
    ASSERT_TRUE(vm.has_value()) << vm.error().message;
    EXPECT_EQ((*vm)["name"], name);
    auto view = session.vmClient.InstanceView(name, name);
    ASSERT_TRUE(view.has_value()) << view.error().message;

    // Each request reached the operation it meant, never the subscription-wide one.
    std::vector<Operation> reached;
    for (const auto& request : simulator_->RequestLog()) {
      // Sign-in may fall on the first request of the session, so token requests are left out to
      // keep the sequence the same for both names.
      if (request.operation != Operation::Token) reached.push_back(request.operation);
    }
    EXPECT_EQ(reached, (std::vector<Operation>{Operation::ListVirtualMachines, Operation::GetVirtualMachine,
                                               Operation::GetInstanceView}));
  }
}

}  // namespace
}  // namespace azd
