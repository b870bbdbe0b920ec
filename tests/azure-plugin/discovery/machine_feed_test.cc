// How far the machine feed runs ahead of its consumer.
#include "azure-plugin/discovery/machine_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <chrono>
#include <future>
#include <thread>

#include "azure-plugin/discovery/session.h"
#include "tests/azure-plugin/arm/arm_test_support.h"
#include "tests/azure-plugin/discovery/discovery_test_support.h"
#include "tests/support/poll_until.h"

namespace azd {
namespace {

std::string PageOf(int machines) {
  std::string body = R"({"value":[)";
  for (int i = 0; i < machines; ++i) body += (i ? "," : "") + std::string(R"({"name":"vm-)") + std::to_string(i) + "\"}";
  return body + "]}";
}

// Before any listing has answered, nothing tells how many machines a page
// brings: idle workers must not each list a later group, or the first wave
// alone could bring a page per worker past the bound. While the first
// group's listing is held, no other listing may be sent.
TEST(MachineFeed, ListsOneGroupAheadUntilAPageHasAnswered) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> listings{0};
  auto transport = std::make_shared<arm::testing::FakeTransport>([&](const arm::HttpRequest& request) {
    if (request.url.find("/instanceView") == std::string::npos) {
      if (listings.fetch_add(1) == 0) released.wait();
      return arm::TransportResult(arm::testing::Answer(200, PageOf(10)));
    }
    return arm::TransportResult(arm::testing::Answer(200, R"({"statuses":[]})"));
  });
  auto session = test_support::ScriptedSession("sub-1", transport);
  ASSERT_TRUE(session.has_value()) << session.error().message;

  std::vector<std::string> groups;
  for (int g = 0; g < 20; ++g) groups.push_back("rg" + std::to_string(g));
  MachineFeed feed(session->vmClient, groups, 8, 40);
  // Time for seven idle workers to send what they would; the check is of
  // what was sent, whatever the time it took.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(listings.load(), 1);
  release.set_value();

  // The walk still gives every group's machines.
  for (size_t g = 0; g < groups.size(); ++g) {
    MachineFeed::Page page = feed.NextPage(g);
    ASSERT_TRUE(page.error.ok()) << page.error.error().message;
    ASSERT_EQ(page.machines.size(), 10u);
    for (size_t i = 0; i < page.machines.size(); ++i) feed.TakeInstanceView(g, i);
  }
}

// Once every group's last page is in without error, no page the consumer
// has still to take can fail the walk, and the listings, few beside the
// views, go first within the bound: the feed says so before anything is
// taken. A failed page keeps it from ever saying so.
TEST(MachineFeed, AllListedOnlyOnceEveryGroupIsListedWithoutError) {
  struct Case {
    const char* name;
    int groups;
    int failing;  // the group whose listing fails; -1: none
  };
  for (const Case& c : {Case{"no groups", 0, -1}, Case{"every page answered", 6, -1},
                        Case{"the last group's page fails", 6, 5}, Case{"the first group's page fails", 6, 0}}) {
    SCOPED_TRACE(c.name);
    const std::string failing = "/resourceGroups/rg" + std::to_string(c.failing) + "/";
    auto transport = std::make_shared<arm::testing::FakeTransport>([&](const arm::HttpRequest& request) {
      if (request.url.find("/instanceView") != std::string::npos) {
        return arm::TransportResult(arm::testing::Answer(200, R"({"statuses":[]})"));
      }
      if (c.failing >= 0 && request.url.find(failing) != std::string::npos) {
        return arm::TransportResult(arm::testing::Answer(
            404, R"({"error":{"code":"ResourceGroupNotFound","message":"Resource group not found."}})"));
      }
      return arm::TransportResult(arm::testing::Answer(200, PageOf(3)));
    });
    auto session = test_support::ScriptedSession("sub-1", transport);
    ASSERT_TRUE(session.has_value()) << session.error().message;
    std::vector<std::string> groups;
    for (int g = 0; g < c.groups; ++g) groups.push_back("rg" + std::to_string(g));

    MachineFeed feed(session->vmClient, groups, 8, 100);
    if (c.failing < 0) {
      EXPECT_TRUE(testing::PollUntil([&] { return feed.AllListed(); }, std::chrono::seconds(60)))
          << "nothing taken yet";
    }
    bool failed = false;
    for (size_t g = 0; g < groups.size() && !failed; ++g) {
      MachineFeed::Page page = feed.NextPage(g);
      failed = !page.error.ok();
      for (size_t i = 0; i < page.machines.size(); ++i) feed.TakeInstanceView(g, i);
    }
    EXPECT_EQ(failed, c.failing >= 0);
    EXPECT_EQ(feed.AllListed(), c.failing < 0);
  }
}

// Answers listings at once; holds every instance view's answer, sent
// without a waiting thread, until the test lets it go, or answers the first
// try of each view with 503 when asked to.
class ViewTransport : public arm::Transport {
 public:
  explicit ViewTransport(bool hold, bool busyFirst = false) : hold_(hold), busyFirst_(busyFirst) {}

  arm::TransportResult Send(const arm::HttpRequest& request) override { return Answer(request); }

  void Start(const arm::HttpRequest& request, Completion done) override {
    arm::TransportResult answer = Answer(request);
    if (!hold_ || !IsView(request)) {
      done(std::move(answer));
      return;
    }
    std::lock_guard guard(mutex_);
    held_.emplace_back(std::move(answer), std::move(done));
    mostHeld_ = std::max(mostHeld_, held_.size());
    changed_.notify_all();
  }

  void WaitUntilHeld(size_t count) {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return held_.size() >= count; });
  }
  // The answers held so far go to their completions, on this thread.
  void Release() {
    std::vector<std::pair<arm::TransportResult, Completion>> held;
    {
      std::lock_guard guard(mutex_);
      held.swap(held_);
    }
    for (auto& [answer, done] : held) done(std::move(answer));
  }
  size_t MostHeld() {
    std::lock_guard guard(mutex_);
    return mostHeld_;
  }
  size_t ViewRequests() {
    std::lock_guard guard(mutex_);
    return viewRequests_;
  }

 private:
  static bool IsView(const arm::HttpRequest& request) { return request.url.find("/instanceView") != std::string::npos; }

  arm::TransportResult Answer(const arm::HttpRequest& request) {
    if (!IsView(request)) return arm::testing::Answer(200, PageOf(10));
    // .../virtualMachines/vm-3/instanceView?api-version=...
    const size_t end = request.url.find("/instanceView");
    const std::string name = request.url.substr(request.url.rfind('/', end - 1) + 1, end - request.url.rfind('/', end - 1) - 1);
    std::lock_guard guard(mutex_);
    ++viewRequests_;
    if (busyFirst_ && tried_.insert(name).second) return arm::testing::Answer(503, "{}");
    return arm::testing::Answer(200, R"({"osName":")" + name + R"(","disks":[]})");
  }

  const bool hold_;
  const bool busyFirst_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<arm::TransportResult, Completion>> held_;
  size_t mostHeld_ = 0;
  size_t viewRequests_ = 0;
  std::set<std::string> tried_;
};

Result<azureSession> SessionOver(std::shared_ptr<arm::Transport> transport, int maxTries) {
  arm::ClientOptions options;
  options.cloud = {"AzurePublicCloud", "https://login.example", "https://management.example",
                   "https://management.core.windows.net/"};
  options.transport = std::move(transport);
  options.retry.maxTries = maxTries;
  options.retry.sleep = [](std::chrono::milliseconds) {};
  options.pacing.refillPerSecond = 0;
  return newAzureSession("sub-views", std::make_shared<arm::testing::StaticCredential>(), options);
}

// Views are sent without a thread waiting for each: never more in flight
// than the concurrency, and the feed is not destroyed before every view in
// flight has come back, since their answers are stored into it.
TEST(MachineFeed, KeepsAtMostItsConcurrencyOfViewsInFlightAndOutlivesThem) {
  auto transport = std::make_shared<ViewTransport>(/*hold=*/true);
  auto session = SessionOver(transport, 1);
  ASSERT_TRUE(session.has_value()) << session.error().message;
  auto feed = std::make_unique<MachineFeed>(session->vmClient, std::vector<std::string>{"rg0", "rg1"}, 4, 40);
  ASSERT_EQ(feed->NextPage(0).machines.size(), 10u);
  transport->WaitUntilHeld(4);
  auto destroyed = std::async(std::launch::async, [&] { feed.reset(); });
  // Still in flight: the destructor must wait for them.
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  transport->Release();
  destroyed.get();
  EXPECT_EQ(transport->MostHeld(), 4u);
}

// A view whose first try is refused is tried again on a worker, and the
// consumer gets the second answer, in order, for every machine.
TEST(MachineFeed, RetriedViewsArriveInOrder) {
  auto transport = std::make_shared<ViewTransport>(/*hold=*/false, /*busyFirst=*/true);
  auto session = SessionOver(transport, 3);
  ASSERT_TRUE(session.has_value()) << session.error().message;
  std::vector<std::string> groups = {"rg0", "rg1", "rg2"};
  MachineFeed feed(session->vmClient, groups, 4, 40);
  for (size_t g = 0; g < groups.size(); ++g) {
    MachineFeed::Page page = feed.NextPage(g);
    ASSERT_EQ(page.machines.size(), 10u);
    for (size_t i = 0; i < page.machines.size(); ++i) {
      EXPECT_EQ(feed.TakeInstanceView(g, i).value("osName", ""), "vm-" + std::to_string(i));
    }
  }
  // Every group names its machines alike, so only the first group's views
  // were refused, once each.
  EXPECT_EQ(transport->ViewRequests(), 30u + 10u);
}

}  // namespace
}  // namespace azd
