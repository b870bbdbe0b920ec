// The seven Resource Manager operations against a scripted transport: exact
// URLs and headers, paging, refusals, error texts and missing parameters.
#include "azure-plugin/arm/resource_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "azure-plugin/arm/pipeline.h"
#include "tests/azure-plugin/arm/arm_test_support.h"
#include "tests/support/poll_until.h"

namespace azd::arm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Answer;
using testing::FakeTransport;
using testing::StaticCredential;

// Pipelines made below use this endpoint, so expected URLs begin with it and a nextLink is judged
// against its scheme, host and port.
constexpr char kEndpoint[] = "https://management.example.com";

// A pipeline over a fake transport that never really sleeps. Each test uses
// its own subscription so that the process-wide read pacers stay apart.
std::shared_ptr<Pipeline> MakePipeline(std::shared_ptr<Transport> transport, const std::string& subscription,
                                       std::shared_ptr<TokenCredential> credential = nullptr) {
  ClientOptions options;
  options.cloud = AzurePublicCloud();
  options.cloud.resourceManagerEndpoint = kEndpoint;
  options.transport = std::move(transport);
  // The waits between tries do nothing and the random share is fixed at 0, so a case that is
  // retried, such as the 500 below, runs at once and the same way each time.
  options.retry.sleep = [](std::chrono::milliseconds) {};
  options.retry.random = [] { return 0.0; };
  if (!credential) credential = std::make_shared<StaticCredential>();
  auto pipeline = Pipeline::Create(subscription, std::move(credential), options);
  EXPECT_TRUE(pipeline.has_value());
  return *pipeline;
}

// The body is captured by copy because the transport outlives this call. The default is an empty
// list without a nextLink, so a pager needs exactly one request for it.
std::shared_ptr<FakeTransport> AlwaysOk(std::string body = R"({"value":[]})") {
  return std::make_shared<FakeTransport>([body](const HttpRequest&) -> TransportResult { return Answer(200, body); });
}

// The operations' tables compare outcomes; a page read gives no document.
Result<nlohmann::json> AsDocument(const Result<ListPageLayout::Value>& read) {
  // Passes an error on unchanged and turns a page that was read into a JSON null. The listings
  // thus fit the same table type as the calls that return a document, and only success or the
  // error can be compared.
  if (!read) return std::unexpected(read.error());
  return nullptr;
}

// `call` builds the client itself, so one table can hold operations of different clients and the
// loop can hand each a fresh pipeline.
struct OperationCase {
  const char* name;
  std::function<Result<nlohmann::json>(std::shared_ptr<Pipeline>, const std::string& subscription)> call;
  std::string expectedUrl;  // for the subscription "sub/1 x"
};

// The URLs are compared as whole strings, so escaping, letter case and api-version are all fixed:
// groups are listed under `resourcegroups`, while the machines' path has `resourceGroups`. The
// names hold characters that would change the path or start a query if sent as they are.
TEST(ResourceManagerOperations, SendExactPathsApiVersionsAndHeaders) {
  const std::string escapedSub = "sub%2F1%20x";
  // The group "rg (a)/b?c" becomes `rg%20%28a%29%2Fb%3Fc`: blank, parentheses, slash and question
  // mark are escaped. In the machine name "vm#1:x@y" further down only the `#` is, as `%23`; the
  // colon and the at sign stay.
  const std::string vmBase = std::string(kEndpoint) + "/subscriptions/" + escapedSub +
                             "/resourceGroups/rg%20%28a%29%2Fb%3Fc/providers/Microsoft.Compute/virtualMachines";
  const std::vector<OperationCase> cases = {
      {"resource groups",
       [](auto p, const auto& s) { return AsDocument(ResourceGroupsClient(p, s).NewListPager().NextPage()); },
       std::string(kEndpoint) + "/subscriptions/" + escapedSub + "/resourcegroups?api-version=2021-04-01"},
      {"virtual machines of a group",
       [](auto p, const auto& s) { return AsDocument(VirtualMachinesClient(p, s).NewListPager("rg (a)/b?c").NextPage()); },
       vmBase + "?api-version=2022-03-01"},
      {"virtual machine get",
       [](auto p, const auto& s) { return VirtualMachinesClient(p, s).Get("rg (a)/b?c", "vm#1:x@y"); },
       vmBase + "/vm%231:x@y?api-version=2022-03-01"},
      {"instance view",
       [](auto p, const auto& s) { return VirtualMachinesClient(p, s).InstanceView("rg (a)/b?c", "vm 2"); },
       vmBase + "/vm%202/instanceView?api-version=2022-03-01"},
      {"network interfaces",
       [](auto p, const auto& s) { return AsDocument(NetworkListClient(p, s, "networkInterfaces").NewListAllPager().NextPage()); },
       std::string(kEndpoint) + "/subscriptions/" + escapedSub +
           "/providers/Microsoft.Network/networkInterfaces?api-version=2022-01-01"},
      {"virtual networks",
       [](auto p, const auto& s) { return AsDocument(NetworkListClient(p, s, "virtualNetworks").NewListAllPager().NextPage()); },
       std::string(kEndpoint) + "/subscriptions/" + escapedSub +
           "/providers/Microsoft.Network/virtualNetworks?api-version=2022-01-01"},
      {"public IP addresses",
       [](auto p, const auto& s) { return AsDocument(NetworkListClient(p, s, "publicIPAddresses").NewListAllPager().NextPage()); },
       std::string(kEndpoint) + "/subscriptions/" + escapedSub +
           "/providers/Microsoft.Network/publicIPAddresses?api-version=2022-01-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Transport and credential are new for each case, because the counts of requests and scopes
    // below are meant for one call.
    auto transport = AlwaysOk();
    auto credential = std::make_shared<StaticCredential>("token-abc");
    auto result = c.call(MakePipeline(transport, "sub/1 x", credential), "sub/1 x");
    ASSERT_TRUE(result.has_value()) << result.error().message;
    const auto requests = transport->Requests();
    // One request for the listings as well, including those that read ahead: the answer has no
    // nextLink, so there is nothing more to ask for.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].url, c.expectedUrl);
    EXPECT_EQ(requests[0].headers.Get("accept"), "application/json");
    EXPECT_EQ(requests[0].headers.Get("Authorization"), "Bearer token-abc");
    // The scope belongs to the public cloud's settings and does not follow the replaced endpoint.
    // The double slash is part of the expected text. A single element means the token was asked
    // for once.
    EXPECT_EQ(credential->scopes, std::vector<std::string>{"https://management.core.windows.net//.default"});
  }
}

// An empty parameter must be reported by the operation itself, with nothing sent. The transport
// would answer 200 to whatever reached it, so a missing check shows as a success here.
TEST(ResourceManagerOperations, EmptyParametersFailBeforeSending) {
  struct Case {
    const char* name;
    std::function<Result<nlohmann::json>(std::shared_ptr<Pipeline>, const std::string&)> call;
    std::string subscription;
    std::string expected;
  };
  // "instance view without group" leaves the machine name empty too and expects the group's
  // message, which fixes the order of the checks: group before machine.
  const std::vector<Case> cases = {
      {"groups without subscription", [](auto p, auto& s) { return AsDocument(ResourceGroupsClient(p, s).NewListPager().NextPage()); },
       "", "parameter client.subscriptionID cannot be empty"},
      {"NICs without subscription",
       [](auto p, auto& s) { return AsDocument(NetworkListClient(p, s, "networkInterfaces").NewListAllPager().NextPage()); }, "",
       "parameter client.subscriptionID cannot be empty"},
      {"VNets without subscription",
       [](auto p, auto& s) { return AsDocument(NetworkListClient(p, s, "virtualNetworks").NewListAllPager().NextPage()); }, "",
       "parameter client.subscriptionID cannot be empty"},
      {"public IPs without subscription",
       [](auto p, auto& s) { return AsDocument(NetworkListClient(p, s, "publicIPAddresses").NewListAllPager().NextPage()); }, "",
       "parameter client.subscriptionID cannot be empty"},
      {"VM list without subscription",
       [](auto p, auto& s) { return AsDocument(VirtualMachinesClient(p, s).NewListPager("rg").NextPage()); }, "",
       "parameter client.subscriptionID cannot be empty"},
      {"VM list without group", [](auto p, auto& s) { return AsDocument(VirtualMachinesClient(p, s).NewListPager("").NextPage()); },
       "sub", "parameter resourceGroupName cannot be empty"},
      {"get without group", [](auto p, auto& s) { return VirtualMachinesClient(p, s).Get("", "vm"); }, "sub",
       "parameter resourceGroupName cannot be empty"},
      {"get without VM", [](auto p, auto& s) { return VirtualMachinesClient(p, s).Get("rg", ""); }, "sub",
       "parameter vmName cannot be empty"},
      {"get without subscription", [](auto p, auto& s) { return VirtualMachinesClient(p, s).Get("rg", "vm"); }, "",
       "parameter client.subscriptionID cannot be empty"},
      {"instance view without group", [](auto p, auto& s) { return VirtualMachinesClient(p, s).InstanceView("", ""); },
       "sub", "parameter resourceGroupName cannot be empty"},
      {"instance view without VM", [](auto p, auto& s) { return VirtualMachinesClient(p, s).InstanceView("rg", ""); },
       "sub", "parameter vmName cannot be empty"},
      {"instance view without subscription",
       [](auto p, auto& s) { return VirtualMachinesClient(p, s).InstanceView("rg", "vm"); }, "",
       "parameter client.subscriptionID cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = AlwaysOk();
    // The pipeline gets the same, possibly empty, subscription, and `MakePipeline` expects its
    // creation to succeed. The complaint about an empty one therefore has to come from the call.
    auto result = c.call(MakePipeline(transport, c.subscription), c.subscription);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.expected);
    EXPECT_TRUE(transport->Requests().empty());
  }
}

// `More()` is true before the first read even though the group is empty, so a caller looping on it
// gets to see the error. After that it must be false, or such a loop would not end.
TEST(ResourceManagerOperations, FailingPagerReportsOnceThenHasNoMorePages) {
  auto transport = AlwaysOk();
  // The client is a temporary that is gone after this statement, so the pager must hold on its own
  // to what its later calls need.
  auto pager = VirtualMachinesClient(MakePipeline(transport, "sub-failing"), "sub-failing").NewListPager("");
  EXPECT_TRUE(pager.More());
  EXPECT_FALSE(pager.NextPage().has_value());
  EXPECT_FALSE(pager.More());
}

// Pages keyed by URL; an unknown URL is a test failure.
std::shared_ptr<FakeTransport> PagedServer(std::map<std::string, std::string> pages) {
  // Looks pages up by the exact text of the URL, so a link that was decoded, escaped again or
  // normalised before sending is reported as unexpected. The map is captured by copy, as the
  // transport outlives this call.
  return std::make_shared<FakeTransport>([pages](const HttpRequest& request) -> TransportResult {
    auto it = pages.find(request.url);
    if (it == pages.end()) {
      // `ADD_FAILURE` rather than `FAIL`, which would return without a value from a lambda that
      // has to give an answer.
      ADD_FAILURE() << "unexpected request " << request.url;
      return Answer(404, "");
    }
    return Answer(200, it->second);
  });
}

TEST(ResourceManagerPaging, FollowsNextLinkVerbatimThroughEmptyPagesToTheEnd) {
  const std::string first =
      std::string(kEndpoint) + "/subscriptions/sub-paging/resourcegroups?api-version=2021-04-01";
  // The link already holds escapes. Escaping it again would make `%24` into `%2524`, and decoding
  // it would change the token; either way the server above would not know the URL.
  const std::string second =
      std::string(kEndpoint) + "/subscriptions/sub-paging/resourcegroups?api-version=2021-04-01&%24skiptoken=Ab%3D%3D";
  // The endpoint in another spelling: upper-case host and the default port written out. It has to
  // be accepted as the same place, yet sent as it stands and with the token.
  const std::string third = "https://MANAGEMENT.example.com:443/subscriptions/sub-paging/resourcegroups?page=3";
  auto transport = PagedServer({
      {first, R"({"value":[{"name":"a"},{"name":"b"}],"nextLink":")" + second + R"("})"},
      {second, R"({"value":[],"nextLink":")" + third + R"("})"},
      {third, R"({"value":[{"name":"c"}],"nextLink":""})"},
  });
  auto pager = ResourceGroupsClient(MakePipeline(transport, "sub-paging"), "sub-paging").NewListPager();
  std::vector<std::string> names;
  int pages = 0;
  while (pager.More()) {
    auto page = pager.NextPage([&](nlohmann::json& group) { names.push_back(group["name"]); });
    ASSERT_TRUE(page.has_value()) << page.error().message;
    ++pages;
  }
  // The second page has no entries and still counts as a page: the list ends at the empty nextLink
  // of the third, not at an empty array.
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  const auto requests = transport->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].url, second);
  EXPECT_EQ(requests[2].url, third);
  EXPECT_EQ(requests[2].headers.Get("Authorization"), "Bearer test-token");
  // Reading past the end gives an error rather than an empty page, and the count below stays at 3,
  // so nothing was sent for it.
  EXPECT_FALSE(pager.NextPage().has_value());
  EXPECT_EQ(transport->Requests().size(), 3u);
}

// A null link and a missing one both end the list after a single request, just as the empty text
// does in the test above.
TEST(ResourceManagerPaging, NullOrMissingNextLinkEndsTheList) {
  for (const std::string body : {R"({"value":[1],"nextLink":null})", R"({"value":[1]})"}) {
    auto transport = AlwaysOk(body);
    auto pager = ResourceGroupsClient(MakePipeline(transport, "sub-ending"), "sub-ending").NewListPager();
    ASSERT_TRUE(pager.NextPage().has_value());
    EXPECT_FALSE(pager.More());
    EXPECT_EQ(transport->Requests().size(), 1u);
  }
}

TEST(ResourceManagerPaging, NextLinkAwayFromTheEndpointIsRefusedWithoutSendingTheToken) {
  const std::string first =
      std::string(kEndpoint) + "/subscriptions/sub-away/providers/Microsoft.Network/networkInterfaces?api-version=2022-01-01";
  // Each link fails in its own way: another host, http instead of https, another port, a host that
  // merely begins with the endpoint's name, and a text that is no URL. A comparison of text
  // prefixes would let the third and fourth through.
  for (const std::string link : {"https://evil.example.net/subscriptions/sub-away/x",
                                 "http://management.example.com/subscriptions/sub-away/x",
                                 "https://management.example.com:8443/subscriptions/sub-away/x",
                                 "https://management.example.com.evil.net/x", "not a url"}) {
    SCOPED_TRACE(link);
    auto transport = PagedServer({{first, R"({"value":[],"nextLink":")" + link + R"("})"}});
    auto pager = NetworkListClient(MakePipeline(transport, "sub-away"), "sub-away", "networkInterfaces").NewListAllPager();
    // The page carrying the bad link is itself good and is delivered. `More()` then stays true so
    // that the refusal reaches the caller on the next call instead of passing for the end of the
    // list.
    ASSERT_TRUE(pager.NextPage().has_value());
    ASSERT_TRUE(pager.More());
    auto refused = pager.NextPage();
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().message, HasSubstr("list network interfaces"));
    // This listing asks for pages ahead, so the link must be checked before the early request too.
    // Only the first page may ever have been asked for.
    EXPECT_EQ(transport->Requests().size(), 1u);
    EXPECT_FALSE(pager.More());
  }
}

TEST(ResourceManagerPaging, NextLinkBackToAnyPageAlreadyReadEndsTheList) {
  // All page addresses start with the same listing URL and differ only in their skip token, so
  // telling them apart depends on the query.
  const std::string a = std::string(kEndpoint) + "/subscriptions/sub-loop/resourcegroups?api-version=2021-04-01";
  const std::string b = a + "&%24skiptoken=Bb";
  const std::string c = a + "&%24skiptoken=Cc";
  const std::string bOtherCase = a + "&%24skiptoken=bB";  // skip tokens are opaque: another page
  // Builds a page with one entry; an empty `next` leaves the nextLink member out.
  auto page = [](const std::string& next) {
    return next.empty() ? std::string(R"({"value":[{"name":"g"}]})")
                        : R"({"value":[{"name":"g"}],"nextLink":")" + next + R"("})";
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> links;  // page -> its nextLink ("" ends the list)
    int goodPages;                              // pages read before the error, or all of them
    bool loops;
  };
  // A page whose link leads back is itself reported as the failure. In A -> B -> A the first read
  // is good, and the second fetches B, finds the link to A and fails: one good page, two requests.
  // The spelled-out case differs in scheme, host, port and path case and must still count as A,
  // while a token differing only in case is a new page.
  const std::vector<Case> cases = {
      {"a page linking to itself", {{a, a}}, 0, true},
      {"A -> B -> A", {{a, b}, {b, a}}, 1, true},
      {"A -> B -> C -> B", {{a, b}, {b, c}, {c, b}}, 2, true},
      {"back to the first page in another spelling",
       {{a, b}, {b, "HTTPS://MANAGEMENT.example.com:443/subscriptions/SUB-LOOP/resourceGroups?api-version=2021-04-01"}},
       1, true},
      {"a skip token differing only in case", {{a, b}, {b, bOtherCase}, {bOtherCase, ""}}, 3, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::map<std::string, std::string> bodies;
    // The other spelling of A appears only as a link, not as a key, so a pager that followed it
    // would also hit the server's unexpected-request failure.
    for (const auto& [url, next] : tc.links) bodies[url] = page(next);
    auto transport = PagedServer(bodies);
    auto pager = ResourceGroupsClient(MakePipeline(transport, "sub-loop"), "sub-loop").NewListPager();
    int good = 0;
    std::optional<Error> failure;
    // Bounded, so that a pager that does not notice the loop fails here instead of running for ever.
    for (int i = 0; i < 10 && pager.More() && !failure; ++i) {
      auto read = pager.NextPage();
      if (read) {
        ++good;
      } else {
        failure = read.error();
      }
    }
    EXPECT_EQ(good, tc.goodPages);
    EXPECT_FALSE(pager.More());
    // A looping list costs one request more than its good pages, the one for the page that holds
    // the bad link. A list that ends normally costs one for each page.
    EXPECT_EQ(transport->Requests().size(), static_cast<size_t>(tc.goodPages + (tc.loops ? 1 : 0)));
    if (tc.loops) {
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->message, "list resource groups: the answer's nextLink leads back to a page already read");
    } else {
      // The streamed text is evaluated only if the check fails, that is, when `failure` holds an
      // error, so the access is valid.
      EXPECT_FALSE(failure.has_value()) << failure->message;
    }
  }
}

// A subscription-wide listing asks for its next page as soon as it knows the
// link, so that round trip overlaps the work on the entries of this page; it
// still asks for each page once, in order, and for none past the last.
TEST(ResourceManagerPaging, NetworkListingAsksForTheNextPageWhileThisOneIsVisited) {
  const std::string base = std::string(kEndpoint) +
                           "/subscriptions/sub-ahead/providers/Microsoft.Network/networkInterfaces?api-version=2022-01-01";
  const std::string second = base + "&%24skiptoken=2";
  const std::string third = base + "&%24skiptoken=3";
  auto transport = PagedServer({
      {base, R"({"value":[{"name":"a"},{"name":"b"}],"nextLink":")" + second + R"("})"},
      {second, R"({"value":[{"name":"c"}],"nextLink":")" + third + R"("})"},
      {third, R"({"value":[{"name":"d"}]})"},
  });
  auto pager =
      NetworkListClient(MakePipeline(transport, "sub-ahead"), "sub-ahead", "networkInterfaces").NewListAllPager();
  // Requests the transport had seen when each entry was visited.
  std::vector<std::pair<std::string, size_t>> visits;
  // Runs for each entry inside `NextPage`. For the first page it waits until a second request has
  // been seen; for later pages that already holds, so the poll has nothing to wait for.
  const auto visit = [&](nlohmann::json& entry) {
    // The request ahead runs on the pager's thread: give it time to arrive.
    azd::testing::PollUntil([&] { return transport->Requests().size() >= 2; });
    visits.emplace_back(entry["name"].get<std::string>(), transport->Requests().size());
  };
  while (pager.More()) ASSERT_TRUE(pager.NextPage(visit).has_value());
  ASSERT_EQ(visits.size(), 4u);
  EXPECT_EQ(visits[0].first, "a");
  // A lower bound only: how far the pager's thread has got beyond the second request at this
  // moment depends on timing.
  EXPECT_GE(visits[0].second, 2u) << "the second page was not asked for while the first was visited";
  EXPECT_EQ(visits[1].first, "b");
  EXPECT_EQ(visits[2].first, "c");
  EXPECT_EQ(visits[3].first, "d");
  const auto requests = transport->Requests();
  // The exact number and order are checked after the pager has ended, when no request can still be
  // under way. Three requests for three pages mean that none was asked for twice.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].url, base);
  EXPECT_EQ(requests[1].url, second);
  EXPECT_EQ(requests[2].url, third);
}

// Reading ahead stays within one page the caller has not taken, besides the
// one fetched last; a pager dropped half-way stops its thread.
TEST(ResourceManagerPaging, ReadingAheadWaitsForTheCaller) {
  const std::string base = std::string(kEndpoint) +
                           "/subscriptions/sub-ahead-bound/providers/Microsoft.Network/virtualNetworks?api-version=2022-01-01";
  std::map<std::string, std::string> pages;
  // Six pages, 0 to 5. Page i links to `&n=` i+1 and page 5 has no link, so a pager that ran on
  // without waiting would make 6 requests.
  for (int i = 0; i < 6; ++i) {
    const std::string url = i == 0 ? base : base + "&n=" + std::to_string(i);
    pages[url] = i == 5 ? R"({"value":[]})" : R"({"value":[],"nextLink":")" + base + "&n=" + std::to_string(i + 1) + R"("})";
  }
  auto transport = PagedServer(pages);
  {
    // The inner block ends the pager's life before the last check, which needs the thread to have
    // stopped.
    auto pager = NetworkListClient(MakePipeline(transport, "sub-ahead-bound"), "sub-ahead-bound", "virtualNetworks")
                     .NewListAllPager();
    ASSERT_TRUE(pager.NextPage().has_value());
    // Three is the bound: the page the caller took, one waiting for it, and the one fetched last.
    // The poll waits for the thread to reach that number, and the sleep after it would show a
    // fourth.
    azd::testing::PollUntil([&] { return transport->Requests().size() >= 3; });
    // Room for a pager that does not wait to run on to the last page.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(transport->Requests().size(), 3u);
  }
  EXPECT_EQ(transport->Requests().size(), 3u) << "the pager asked for more pages after it was dropped";
}

// A page that fails after the next one was asked for reports its own fault,
// and the pager ends.
TEST(ResourceManagerPaging, PageAskedForAheadFailsOnItsOwnTurn) {
  const std::string base = std::string(kEndpoint) +
                           "/subscriptions/sub-ahead-fail/providers/Microsoft.Network/publicIPAddresses?api-version=2022-01-01";
  // Atomic because requests may come from the pager's thread as well as from this one. It is
  // declared before the transport and the pager, so it is destroyed after both and the handler's
  // reference stays valid.
  std::atomic<int> calls{0};
  auto transport = std::make_shared<FakeTransport>([&](const HttpRequest&) -> TransportResult {
    // The old value of the counter is compared, so only the first request gets the page. Its link
    // is `base` with `&n=2` added by the closing raw string.
    if (calls++ == 0) return Answer(200, R"({"value":[{"name":"a"}],"nextLink":")" + base + R"(&n=2"})");
    return Answer(403, R"({"error":{"code":"AuthorizationFailed","message":"No."}})");
  });
  auto pager = NetworkListClient(MakePipeline(transport, "sub-ahead-fail"), "sub-ahead-fail", "publicIPAddresses")
                   .NewListAllPager();
  int entries = 0;
  // The second page may already have failed by now; that must not spoil the first, whose entry is
  // still delivered.
  ASSERT_TRUE(pager.NextPage([&](nlohmann::json&) { ++entries; }).has_value());
  EXPECT_EQ(entries, 1);
  auto failed = pager.NextPage();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "list public IP addresses: status 403 (AuthorizationFailed): No.");
  EXPECT_FALSE(pager.More());
  // The refused page was asked for once: the error held from reading ahead is handed over, not
  // fetched again on the caller's turn.
  EXPECT_EQ(transport->Requests().size(), 2u);
}

// The same ending for the listing of one group's machines. The link has the endpoint's host but a
// path unlike the listing's, which is accepted. The error names the operation with its group,
// since the caller sees only this text.
TEST(ResourceManagerPaging, ErrorOnALaterPageEndsTheList) {
  std::atomic<int> calls{0};
  auto transport = std::make_shared<FakeTransport>([&](const HttpRequest&) -> TransportResult {
    if (calls++ == 0) {
      return Answer(200, R"({"value":[],"nextLink":"https://management.example.com/next"})");
    }
    return Answer(403, R"({"error":{"code":"AuthorizationFailed","message":"The client does not have authorization."}})");
  });
  auto pager = VirtualMachinesClient(MakePipeline(transport, "sub-later"), "sub-later").NewListPager("rg1");
  ASSERT_TRUE(pager.NextPage().has_value());
  auto failed = pager.NextPage();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "list virtual machines of resource group 'rg1': status 403 (AuthorizationFailed): The client does not "
            "have authorization.");
  EXPECT_FALSE(pager.More());
}

TEST(ResourceManagerErrors, TextNamesOperationStatusCodeAndMessageForEveryBodyShape) {
  struct Case {
    long status;
    std::string body;
    std::string expected;
  };
  const std::string op = "get virtual machine 'vm1' of resource group 'rg1': ";
  // Code and message are taken from an `error` object or from the top level, there also with
  // capitals. In the 400 case the line break and blanks in the message shrink to one blank. A code
  // or message that is not a text is written as JSON, 42 and `["a"]`. Without a message the text
  // ends after the code. A body that is no JSON object is quoted as it came, and an empty one
  // leaves just the status.
  const std::vector<Case> cases = {
      {404, R"({"error":{"code":"ResourceNotFound","message":"The Resource 'vm1' was not found.","details":[]}})",
       op + "status 404 (ResourceNotFound): The Resource 'vm1' was not found."},
      {400, R"({"Code":"BadRequest","Message":"Odd\r\n  capitalised body"})", op + "status 400 (BadRequest): Odd capitalised body"},
      {401, R"({"error":{"code":"InvalidAuthenticationToken"}})", op + "status 401 (InvalidAuthenticationToken)"},
      {403, "<html><body>Forbidden by proxy</body></html>", op + "status 403: <html><body>Forbidden by proxy</body></html>"},
      {404, "", op + "status 404"},
      {409, R"({"error":{"code":42,"message":["a"]}})", op + "status 409 (42): [\"a\"]"},
      {404, R"([1,2,3])", op + "status 404: [1,2,3]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto transport = std::make_shared<FakeTransport>(
        [&](const HttpRequest&) -> TransportResult { return Answer(c.status, c.body); });
    auto result = VirtualMachinesClient(MakePipeline(transport, "sub-errors"), "sub-errors").Get("rg1", "vm1");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.expected);
    // `MakePipeline` does not limit the number of tries, so a single request shows that these
    // statuses are not retried, rather than that retrying was off.
    EXPECT_EQ(transport->Requests().size(), 1u) << "client errors are never retried";
  }
}

// A caller tells a machine that is gone (404) from a request that failed,
// and both from a request it should never have made.
TEST(ResourceManagerErrors, CodeTellsAMissingResourceFromAFailure) {
  // `answer` is a function returning the transport's result type, so a case can stand for an HTTP
  // answer of any status or for a connection that gave none.
  struct Case {
    std::string name;
    std::function<TransportResult()> answer;
    std::string group;
    ErrorCode code;
  };
  // Only the 404 becomes `NotFound`; other statuses, a lost connection and an unreadable 200 are
  // all `Remote`. The last case has a good answer ready and still expects `Input`, because the
  // empty group is noticed first.
  const std::vector<Case> cases = {
      {"404", [] { return Answer(404, R"({"error":{"code":"ResourceNotFound"}})"); }, "rg", ErrorCode::NotFound},
      {"400", [] { return Answer(400, "{}"); }, "rg", ErrorCode::Remote},
      {"403", [] { return Answer(403, "{}"); }, "rg", ErrorCode::Remote},
      {"500, retried", [] { return Answer(500, "{}"); }, "rg", ErrorCode::Remote},
      {"no answer", [] { return std::unexpected(TransportError{"connection refused"}); }, "rg", ErrorCode::Remote},
      {"200 that is not JSON", [] { return Answer(200, "{"); }, "rg", ErrorCode::Remote},
      {"no resource group given", [] { return Answer(200, "{}"); }, "", ErrorCode::Input},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<FakeTransport>([&](const HttpRequest&) { return c.answer(); });
    auto result = VirtualMachinesClient(MakePipeline(transport, "sub-codes"), "sub-codes").Get(c.group, "vm");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.code) << result.error().message;
  }
}

// The 5000 bytes are no JSON, so they would be quoted as raw text. The bound of 400 covers the
// whole message, with operation and status, and leaves the exact cut open.
TEST(ResourceManagerErrors, LongRawBodyIsShortened) {
  auto transport = std::make_shared<FakeTransport>(
      [](const HttpRequest&) -> TransportResult { return Answer(404, std::string(5000, 'x')); });
  auto result = ResourceGroupsClient(MakePipeline(transport, "sub-long"), "sub-long").NewListPager().NextPage();
  ASSERT_FALSE(result.has_value());
  EXPECT_LT(result.error().message.size(), 400u);
}

// The body breaks off inside the array. Status 200 alone is not enough: the document must also
// parse, and the error says which of the two went wrong.
TEST(ResourceManagerErrors, InvalidJsonInASuccessIsAnError) {
  auto transport = AlwaysOk("{\"value\": [");
  auto result = VirtualMachinesClient(MakePipeline(transport, "sub-json"), "sub-json").InstanceView("rg", "vm");
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message, HasSubstr("not valid JSON"));
}

// An empty array is valid JSON, but a page must be an object. Taking it for an empty list would
// hide a wrong answer, so the read fails and the pager ends.
TEST(ResourceManagerErrors, ListAnswerThatIsNotAnObjectIsAnError) {
  auto transport = AlwaysOk("[]");
  auto pager = ResourceGroupsClient(MakePipeline(transport, "sub-array"), "sub-array").NewListPager();
  EXPECT_FALSE(pager.NextPage().has_value());
  EXPECT_FALSE(pager.More());
}

// The body is valid JSON in each case, so the status alone decides. The Location header makes a
// redirect possible, and the single request shows that it is not followed.
TEST(ResourceManagerErrors, OnlyStatus200IsSuccess) {
  for (long status : {201L, 202L, 204L, 301L, 302L}) {
    SCOPED_TRACE(status);
    auto transport = std::make_shared<FakeTransport>([status](const HttpRequest&) -> TransportResult {
      return Answer(status, "{}", {{"Location", "https://elsewhere.example/"}});
    });
    auto result = VirtualMachinesClient(MakePipeline(transport, "sub-200"), "sub-200").Get("rg", "vm");
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message, HasSubstr("status " + std::to_string(status)));
    EXPECT_EQ(transport->Requests().size(), 1u);
  }
}

}  // namespace
}  // namespace azd::arm

namespace azd::arm {
namespace {

// AZD_MAX_LIST_PAGES follows the rule of every AZD_ variable: a value that is
// not a whole number in range is ignored, an info line names it, and the
// default applies.
TEST(ListPageLimit, ReadFromTheEnvironmentWithTheDefaultForUnusableValues) {
  // One guard and one log capture serve all cases: each `Set` replaces the value before it, and
  // the capture gathers the lines of the whole loop. The level is Info because the notice is an
  // info line and would otherwise be lost.
  testing::EnvironmentGuard env;
  testing::LogCapture log(LogLevel::Info);
  struct Case {
    const char* value;
    size_t pages;
  };
  // "1" is the lowest value accepted and "0" the first one below the range. "many" and "-3" are no
  // usable numbers either, and the empty value also gives the default of 100'000.
  for (const Case& c : {Case{"", 100'000}, Case{"250", 250}, Case{"0", 100'000}, Case{"many", 100'000},
                        Case{"-3", 100'000}, Case{"1", 1}}) {
    SCOPED_TRACE(c.value);
    env.Set("AZD_MAX_LIST_PAGES", c.value);
    // The options read the variable when they are made, so this call has to come after `Set`.
    EXPECT_EQ(ClientOptions::ForCloud({}).maxListPages, c.pages);
  }
  // The notice gives the range and the value used instead. The check runs on the text of all cases
  // together, so it shows that the line appeared, not for which value.
  EXPECT_THAT(log.Text(), HasSubstr("Ignoring AZD_MAX_LIST_PAGES: not a whole number between 1 and 1000000000; "
                                    "using 100000"));
}

}  // namespace
}  // namespace azd::arm
