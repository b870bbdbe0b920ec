// How far the machine feed runs ahead of its consumer.
#include "azure-plugin/discovery/machine_feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "azure-plugin/discovery/session.h"
#include "tests/azure-plugin/arm/arm_test_support.h"
#include "tests/azure-plugin/discovery/discovery_test_support.h"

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

}  // namespace
}  // namespace azd
