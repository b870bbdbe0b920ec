#include "plugin/plugin_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/start_line.h"


namespace azd {
namespace {

class FixedHost : public HostServices {
 public:
  std::vector<std::string> GetCredentialSettingPrefixes() override { return {}; }
  std::string GetPluginID() override { return "id"; }
};

TEST(PluginHostInterface, StartNeedsServicesAndHappensOnce) {
  EXPECT_EQ(StartPluginHostInterface(PluginHostOptions{}).error().message,
            "the host interface needs host services");
  auto store = std::make_shared<PluginStore>();
  auto first = StartPluginHostInterface(PluginHostOptions{.services = std::make_shared<FixedHost>(), .store = store});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(pluginStore.Load(), store);
  ASSERT_TRUE(hostServices.Load());
  EXPECT_EQ(hostServices.Load()->GetPluginID(), "id");
  auto second = StartPluginHostInterface(PluginHostOptions{.services = std::make_shared<FixedHost>()});
  EXPECT_EQ(second.error().message, "the host interface is already started");
  StopPluginHostInterface();
  // Stopping closes the queues: a run loop waiting on them is released.
  EXPECT_EQ((*first)->Commands.Take(), std::nullopt);
  auto again = StartPluginHostInterface(PluginHostOptions{.services = std::make_shared<FixedHost>()});
  EXPECT_TRUE(again.has_value());
  StopPluginHostInterface();
}

TEST(RefreshCarriedOut, ClearsWhatTheCommandQueued) {
  auto queues = StartPluginHostInterface(PluginHostOptions{.services = std::make_shared<FixedHost>()});
  ASSERT_TRUE(queues.has_value());
  EXPECT_FALSE(refreshInExecution("a"));
  EXPECT_FALSE(refreshInExecution("b"));
  EXPECT_TRUE(refreshInExecution("a"));

  // An action for the same device leaves the refresh queued.
  RefreshCarriedOut(CreateActionCommand(EndpointID{0, "p", "a"}, "s", 0, 0));
  EXPECT_TRUE(refreshInExecution("a"));

  RefreshCarriedOut(CreateRefreshDeviceCommand(EndpointID{0, "p", "a"}));
  EXPECT_FALSE(refreshInExecution("a"));
  EXPECT_TRUE(refreshInExecution("b"));

  refreshAllInExecution = true;
  EXPECT_TRUE(refreshInExecution("c"));
  RefreshCarriedOut(CreateRefreshAllCommand("p"));
  EXPECT_FALSE(refreshAllInExecution);
  EXPECT_FALSE(refreshInExecution("c"));
  StopPluginHostInterface();
}

// Offers one stem and names itself after the store it comes with.
class NumberedHost : public HostServices {
 public:
  explicit NumberedHost(int number) : number_(number) {}
  std::vector<std::string> GetCredentialSettingPrefixes() override { return {"_Nimbrel_Credentials_TenantID"}; }
  std::string GetPluginID() override { return std::to_string(number_); }

 private:
  int number_;
};

class KeptCredentials : public Credentials {
 public:
  Status FillCredentials(const StoreSettings& settings) override {
    received = settings;
    return {};
  }
  std::string GetLabel() const override { return label; }
  void SetLabel(const std::string& text) override { label = text; }
  StoreSettings received;
  std::string label;
};

// A host that starts the interface, calls in and stops it again, over and
// over, while discoveries with no credentials file fill their credentials
// from the host's store. Under ThreadSanitizer an unlocked read of the store
// or of the services shows as a race; here each fill sees a whole store.
TEST(PluginHostInterface, HostRestartsWhileDiscoveriesReadItsStore) {
  constexpr int kDiscoveries = 2;
  constexpr int kRounds = 200;
  testing::StartLine start(kDiscoveries + 1);
  // The discoveries keep filling until the host has finished all its rounds,
  // so every start and stop overlaps reads however the threads are scheduled.
  std::atomic<bool> hostDone{false};
  auto hostRounds = [&] {
    for (int round = 0; round < kRounds; ++round) {
      auto store = std::make_shared<PluginStore>();
      const std::string name = "_Nimbrel_Credentials_TenantID_prod";
      store->Settings[name] = NewStoreSetting(name, "tenant-" + std::to_string(round), false);
      auto queues = StartPluginHostInterface(
          PluginHostOptions{.services = std::make_shared<NumberedHost>(round), .store = store, .queueCapacity = 4});
      ASSERT_TRUE(queues.has_value()) << queues.error().message;
      EXPECT_EQ(RequestAllDeviceRefresh(0), 0u);
      StopPluginHostInterface();
    }
  };
  std::thread host([&] {
    start.ArriveAndWait();
    hostRounds();
    // Also after a failed round: the discoveries would otherwise fill for ever.
    hostDone = true;
  });
  std::vector<std::thread> discoveries;
  for (int d = 0; d < kDiscoveries; ++d) {
    discoveries.emplace_back([&] {
      start.ArriveAndWait();
      for (int fill = 0; fill < 500 || !hostDone; ++fill) {
        KeptCredentials credentials;
        EXPECT_TRUE(FillCredentialsFromSettings(credentials, "prod").ok());
        // No store, or a whole one with its one tenant setting.
        EXPECT_LE(credentials.received.size(), 1u);
        if (!credentials.received.empty()) {
          EXPECT_TRUE(credentials.received.begin()->second.Value.starts_with("tenant-"));
        }
      }
    });
  }
  for (auto& discovery : discoveries) discovery.join();
  host.join();
}

}  // namespace
}  // namespace azd
