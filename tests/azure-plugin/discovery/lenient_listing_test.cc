// One odd value in one answer costs that value, not the subscription: a
// machine listing, an instance view and a NIC listing holding half a
// surrogate pair or a byte that is not UTF-8 still give every record, with
// U+FFFD where the odd text was.
#include <gtest/gtest.h>

#include "azure-plugin/discovery/azure_discovery.h"
#include "azure-plugin/discovery/azure_instance.h"
#include "azure-plugin/discovery/machine_feed.h"
#include "azure-plugin/discovery/session.h"
#include "base/json_writer.h"
#include "tests/azure-plugin/arm/arm_test_support.h"
#include "tests/azure-plugin/discovery/discovery_test_support.h"

namespace azd {
namespace {

// Both machines refer to this NIC, and the NIC listing answers with the same ID, so either
// machine's record can show the listed MAC address.
const std::string kNic = "/subscriptions/sub-odd/resourceGroups/rg/providers/Microsoft.Network/networkInterfaces/n1";

// The tag goes into the JSON text unescaped, so the caller decides whether the parser meets an
// escape sequence or a raw byte.
std::string Machine(const std::string& name, const std::string& tag) {
  return R"({"name":")" + name + R"(","tags":{"t":")" + tag + R"("},"properties":{"vmId":"id-)" + name +
         R"(","networkProfile":{"networkInterfaces":[{"id":")" + kNic + R"("}]}}})";
}

TEST(LenientListing, OddTextInAnswersStillGivesEveryRecord) {
  auto transport = std::make_shared<arm::testing::FakeTransport>([](const arm::HttpRequest& request) {
    std::string body = R"({"value":[]})";
    if (request.url.find("/instanceView") != std::string::npos) {
      body = R"({"osName":"Ubuntu \ud83d","statuses":[]})";
    } else if (request.url.find("virtualMachines?") != std::string::npos) {
      body = R"({"value":[)" + Machine("vm-a", "caf\\ud83d") + "," + Machine("vm-b", "x\xFFy") + "]}";
    } else if (request.url.find("networkInterfaces?") != std::string::npos) {
      // A raw string takes no escapes, so C3 comes from an ordinary literal between two raw ones.
      // It opens a two-byte UTF-8 sequence, and the closing quote stands where the second byte
      // belongs.
      body = R"({"value":[{"id":")" + kNic + R"(","properties":{"macAddress":"00-)" "\xC3" R"(",
                 "ipConfigurations":[{"properties":{"primary":true,"privateIPAddress":"10.0.0.4"}}]}}]})";
    }
    return arm::TransportResult(arm::testing::Answer(200, body));
  });
  auto session = test_support::ScriptedSession("sub-odd", transport);
  ASSERT_TRUE(session.has_value()) << session.error().message;

  AzureDiscovery discovery("", "");
  // The tables must be filled before the records are built below, because the MAC address comes
  // from the NIC listing, not from the machine's own entry.
  Status tables = discovery.retrieveCommonData(*session, "lab", true);
  ASSERT_TRUE(tables.ok()) << tables.error().message;

  MachineFeed feed(session->vmClient, {"rg"}, 2, 16);
  MachineFeed::Page page = feed.NextPage(0);
  ASSERT_TRUE(page.error.ok()) << page.error.error().message;
  ASSERT_EQ(page.machines.size(), 2u);
  std::vector<std::string> written;
  for (size_t i = 0; i < page.machines.size(); ++i) {
    const nlohmann::json view = feed.TakeInstanceView(0, i);
    written.push_back(MarshalIndent(NewAzureInstanceFromVM(page.machines[i], "rg", discovery.Tables(), view, "lab")->ToJSON()));
  }
  // The UTF-8 bytes of U+FFFD. The text around the odd piece has to survive: x, FF, y is written
  // as x, U+FFFD, y.
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_NE(written[0].find("\"value\": \"caf" + fffd + "\""), std::string::npos) << written[0];
  EXPECT_NE(written[1].find("\"value\": \"x" + fffd + "y\""), std::string::npos) << written[1];
  EXPECT_NE(written[0].find("\"name\": \"(Ubuntu " + fffd + ")\""), std::string::npos) << written[0];
  EXPECT_NE(written[1].find("\"mac address\": \"00-" + fffd + "\""), std::string::npos) << written[1];
}

}  // namespace
}  // namespace azd
