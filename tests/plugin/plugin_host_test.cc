#include "plugin/plugin_host.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(pluginStore, store);
  ASSERT_TRUE(hostServices);
  EXPECT_EQ(hostServices->GetPluginID(), "id");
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

}  // namespace
}  // namespace azd
