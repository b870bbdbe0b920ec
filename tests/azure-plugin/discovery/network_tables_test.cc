/*
 * Checks the way from a listing's JSON text to an answered lookup, for network interfaces, virtual
 * networks and public addresses. The parsers turn one page into records or into an error that
 * names the listing; the tables take such records and find them again by resource ID. A lookup
 * tries the exact ID first and then ignores ASCII case, and a subnet is resolved through the
 * virtual network its ID lies under. NICs are also packed into a string that can be read back only
 * together with the NIC's own ID.
 */
#include "azure-plugin/discovery/network_listings.h"
#include "azure-plugin/discovery/network_tables.h"

#include <gtest/gtest.h>

#include "tests/azure-plugin/discovery/testdata.h"

namespace azd {
namespace {

using nlohmann::json;
using azd::testing::ExampleBody;

TEST(ListingParsers, RealNetworkInterfaceListing) {
  auto nics = ParseNetworkInterfacePage(ExampleBody("NetworkInterfaceListAll.json").dump());
  ASSERT_TRUE(nics.has_value()) << nics.error().message;
  ASSERT_EQ(nics->size(), 2u);
  const NetworkInterfaceRecord& first = (*nics)[0];
  EXPECT_EQ(first.id, "/subscriptions/subid/resourceGroups/rg1/providers/Microsoft.Network/networkInterfaces/test-nic");
  EXPECT_EQ(first.macAddress, "00-0D-3A-1B-C7-21");
  ASSERT_EQ(first.ipConfigurations.size(), 1u);
  const NicIPConfiguration& config = first.ipConfigurations[0];
  EXPECT_EQ(config.id, first.id + "/ipConfigurations/ipconfig1");
  EXPECT_TRUE(config.primary);
  EXPECT_EQ(config.privateIPAddress, "172.20.2.4");
  EXPECT_EQ(config.subnetID,
            "/subscriptions/subid/resourceGroups/rg1/providers/Microsoft.Network/virtualNetworks/rg1-vnet/subnets/default");
  EXPECT_EQ(config.publicIPAddressID,
            "/subscriptions/subid/resourceGroups/rg1/providers/Microsoft.Network/publicIPAddresses/test-ip");
  // An absent value stays nullopt, so it can be told from an address that is present but empty.
  EXPECT_EQ((*nics)[1].macAddress, std::nullopt);  // the second NIC has none
}

TEST(ListingParsers, RealVirtualNetworkAndPublicAddressListings) {
  auto vnets = ParseVirtualNetworkPage(ExampleBody("VirtualNetworkListAll.json").dump());
  ASSERT_TRUE(vnets.has_value()) << vnets.error().message;
  ASSERT_EQ(vnets->size(), 2u);
  EXPECT_EQ((*vnets)[0].id, "/subscriptions/subid/resourceGroups/rg1/providers/Microsoft.Network/virtualNetworks/vnet1");
  EXPECT_EQ((*vnets)[0].prefix, "10.0.0.0/8");
  EXPECT_EQ((*vnets)[1].prefix, "10.0.0.0/16");

  auto addresses = ParsePublicIPAddressPage(ExampleBody("PublicIpAddressListAll.json").dump());
  ASSERT_TRUE(addresses.has_value()) << addresses.error().message;
  ASSERT_EQ(addresses->size(), 2u);
  // The first is not allocated yet: no ipAddress.
  EXPECT_EQ((*addresses)[0].id,
            "/subscriptions/subid/resourceGroups/rg1/providers/Microsoft.Network/publicIPAddresses/testDNS-ip");
  // Unlike a NIC's optional values, a missing public address becomes the text N/A, so the record
  // is kept and its ID can still be looked up.
  EXPECT_EQ((*addresses)[0].address, "N/A");
  EXPECT_EQ((*addresses)[1].address, "40.85.154.247");
}

// A virtual network gives a record only when it has both an ID and a usable prefix. Lacking
// either, it is left out without an error, so one incomplete entry does not cost the page.
TEST(ListingParsers, VirtualNetworkEntries) {
  struct Case {
    const char* name;
    const char* page;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"several prefixes: the first", R"({"value": [{"id": "v", "properties": {"addressSpace":
           {"addressPrefixes": ["10.0.0.0/16", "fd00::/8"]}}}]})",
       {{"v", "10.0.0.0/16"}}},
      {"IPv6 first", R"({"value": [{"id": "v", "properties": {"addressSpace": {"addressPrefixes": ["fd00::/8"]}}}]})",
       {{"v", "fd00::/8"}}},
      {"empty prefix list", R"({"value": [{"id": "v", "properties": {"addressSpace": {"addressPrefixes": []}}}]})",
       {}},
      {"no prefix list", R"({"value": [{"id": "v", "properties": {"addressSpace": {}}}]})", {}},
      {"no address space", R"({"value": [{"id": "v", "properties": {}}]})", {}},
      {"no properties", R"({"value": [{"id": "v"}]})", {}},
      {"no id", R"({"value": [{"properties": {"addressSpace": {"addressPrefixes": ["10.0.0.0/8"]}}}]})", {}},
      {"unusable prefix entries are passed over",
       R"({"value": [{"id": "v", "properties": {"addressSpace": {"addressPrefixes": ["", 5, null, "10.9.0.0/16"]}}}]})",
       {{"v", "10.9.0.0/16"}}},
      {"no value: empty page", R"({"nextLink": "https://next"})", {}},
      {"null value: empty page", R"({"value": null})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseVirtualNetworkPage(c.page);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& e : *got) pairs.emplace_back(e.id, e.prefix);
    EXPECT_EQ(pairs, c.expected);
  }
}

TEST(ListingParsers, PublicAddressAndNICEntries) {
  // All four entries give a record, in page order. A number where a string belongs is treated as
  // absent: ipAddress 5 reads as N/A, and id 9 as no ID.
  auto addresses = ParsePublicIPAddressPage(
      R"({"value": [{"properties": {"ipAddress": "1.2.3.4"}}, {"id": "p", "properties": {"ipAddress": 5}},
                    {"id": 9}, {"id": "q"}]})");
  ASSERT_TRUE(addresses.has_value());
  ASSERT_EQ(addresses->size(), 4u);
  EXPECT_EQ((*addresses)[0].id, std::nullopt);
  EXPECT_EQ((*addresses)[0].address, "1.2.3.4");
  EXPECT_EQ((*addresses)[1].address, "N/A");
  EXPECT_EQ((*addresses)[2].id, std::nullopt);
  EXPECT_EQ((*addresses)[3].address, "N/A");

  // Inside a NIC, an element of ipConfigurations that is not an object is skipped, so the 5 leaves
  // one configuration. An empty subnet object and a null public address ID both read as no
  // reference.
  auto nics = ParseNetworkInterfacePage(
      R"({"value": [{"properties": {}}, {"id": "n", "properties": {"ipConfigurations":
          [5, {"properties": {"primary": "true", "subnet": {}, "publicIPAddress": {"id": null}}}]}}]})");
  ASSERT_TRUE(nics.has_value());
  ASSERT_EQ(nics->size(), 1u);  // the NIC without id cannot be looked up
  ASSERT_EQ((*nics)[0].ipConfigurations.size(), 1u);
  const NicIPConfiguration& config = (*nics)[0].ipConfigurations[0];
  EXPECT_FALSE(config.primary);  // only the JSON value true counts
  EXPECT_EQ(config.subnetID, std::nullopt);
  EXPECT_EQ(config.publicIPAddressID, std::nullopt);
}

// Each page goes through all three parsers, which must give the same reason and differ only in the
// listing they name. Here one bad element of value fails the whole page, even after a good entry,
// while odd fields within an entry are tolerated.
TEST(ListingParsers, MalformedPagesNameTheirListing) {
  struct Case {
    const char* page;
    const char* what;
  };
  const Case cases[] = {
      {"[]", "the body is not a JSON object"},
      {R"("text")", "the body is not a JSON object"},
      {R"({"value": {"id": "x"}})", "\"value\" is not an array"},
      {R"({"value": "x"})", "\"value\" is not an array"},
      {R"({"value": [{"id": "x"}, 5]})", "an entry of \"value\" is not an object"},
      {R"({"value": [{"id": "x"}, {"id": }]})", "the body is not JSON"},
      {R"({"value": [{"id": "x"}]} x)", "the body is not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    const std::string page = c.page;
    auto nics = ParseNetworkInterfacePage(page);
    ASSERT_FALSE(nics.has_value());
    EXPECT_EQ(nics.error().message, std::string("malformed Network Interfaces page: ") + c.what);
    auto vnets = ParseVirtualNetworkPage(page);
    ASSERT_FALSE(vnets.has_value());
    EXPECT_EQ(vnets.error().message, std::string("malformed VNETs page: ") + c.what);
    auto addresses = ParsePublicIPAddressPage(page);
    ASSERT_FALSE(addresses.has_value());
    EXPECT_EQ(addresses.error().message, std::string("malformed Public IP Addresses page: ") + c.what);
  }
}

// The table holds a NIC packed; it reads back as it went in, whatever its
// IDs share with the NIC's own (all of it, part, nothing, more than its
// length) and whichever values are absent.
TEST(PackedNetworkInterface, ReadsBackAsItWentIn) {
  const std::string id = "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Network/networkInterfaces/nic";
  // The IDs share different amounts with the NIC's own: the configuration's ID extends all of it,
  // the subnet's leaves it after Microsoft.Network/, and the public address's already at the
  // capital S, since packing has to give back the exact case.
  NicIPConfiguration full{.id = id + "/ipConfigurations/ipconfig1",
                          .primary = true,
                          .privateIPAddress = "10.0.0.4",
                          .subnetID = "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Network/"
                                      "virtualNetworks/v/subnets/default",
                          .publicIPAddressID = "/subscriptions/S/resourceGroups/other/publicIPAddresses/p"};
  // The configuration's ID equals the NIC's, leaving nothing after the shared part. The empty
  // strings are present values and must not come back as nullopt.
  NicIPConfiguration odd{.id = id, .primary = false, .privateIPAddress = "", .subnetID = "", .publicIPAddressID = "x"};
  // The explicit length 6 keeps the zero byte inside the last ID, where a plain literal would end.
  // With the empty ID there is nothing to share, and every configuration ID has to be held in
  // full.
  const NetworkInterfaceRecord cases[] = {
      {id, "00-0D-3A-1B-C7-21", {full}},
      {id, std::nullopt, {}},
      {id, "", {NicIPConfiguration{}, odd, full}},
      {"", "mac", {full, odd}},
      {std::string("\xc3\xa9/\0/\xff", 6), std::nullopt, {odd}},
  };
  for (const NetworkInterfaceRecord& nic : cases) {
    SCOPED_TRACE(nic.id);
    const std::string packed = PackNetworkInterface(nic);
    // Unpacking is handed the NIC's ID again beside the packed bytes, so the two must belong
    // together.
    EXPECT_EQ(UnpackNetworkInterface(nic.id, packed), nic);
    // Cut short anywhere, it is refused rather than read wrong.
    for (size_t n = 0; n < packed.size(); ++n) {
      EXPECT_EQ(UnpackNetworkInterface(nic.id, packed.substr(0, n)), std::nullopt) << n;
    }
    // Bytes left over are refused too: a packed NIC has to be used up exactly.
    EXPECT_EQ(UnpackNetworkInterface(nic.id, packed + "x"), std::nullopt);
    NetworkTables tables;
    tables.InsertNetworkInterface(nic);
    EXPECT_EQ(tables.ExactNetworkInterface(nic.id), nic);
    EXPECT_EQ(tables.LookupNetworkInterface(nic.id), nic);
  }
}

class LookupTest : public ::testing::Test {
 protected:
  // The framework builds a new fixture object for each test, so every test starts with empty
  // tables.
  NetworkTables d_;
};

// The two inserted IDs differ only in RG and rg, so they are equal once case is ignored. Trying
// the exact key first is what keeps both reachable.
TEST_F(LookupTest, ExactKeyFirstThenWithoutRegardToCase) {
  d_.InsertPublicAddress("/subscriptions/s/resourceGroups/RG/x/pip", "1.1.1.1");
  d_.InsertPublicAddress("/subscriptions/s/resourceGroups/rg/x/pip", "2.2.2.2");
  // Both spellings are in the table: each finds its own entry.
  EXPECT_EQ(d_.LookupPublicAddress("/subscriptions/s/resourceGroups/RG/x/pip"), "1.1.1.1");
  EXPECT_EQ(d_.LookupPublicAddress("/subscriptions/s/resourceGroups/rg/x/pip"), "2.2.2.2");
  // A third spelling finds the last inserted of the two.
  EXPECT_EQ(d_.LookupPublicAddress("/SUBSCRIPTIONS/S/RESOURCEGROUPS/RG/X/PIP"), "2.2.2.2");
  // The whole ID has to match; an inserted ID that is merely the start of the one asked for is not
  // found.
  EXPECT_EQ(d_.LookupPublicAddress("/subscriptions/s/resourceGroups/rg/x/pip2"), std::nullopt);
  // The table's own Get stays exact.
  EXPECT_FALSE(d_.ExactPublicAddress("/SUBSCRIPTIONS/S/RESOURCEGROUPS/RG/X/PIP"));
  // Only ASCII letters fold.
  d_.InsertPublicAddress("/x/\xc3\x89t\xc3\xa9", "3.3.3.3");
  // X and T fold to x and t while the bytes of the accented letters are compared as they are. The
  // next lookup differs from the stored ID only in the case of its first accented letter, and
  // finds nothing.
  EXPECT_EQ(d_.LookupPublicAddress("/X/\xc3\x89T\xc3\xa9"), "3.3.3.3");
  EXPECT_EQ(d_.LookupPublicAddress("/x/\xc3\xa9t\xc3\xa9"), std::nullopt);
}

TEST_F(LookupTest, NICReferenceAndNICIdDifferingInGroupCase) {
  NetworkInterfaceRecord nic;
  nic.id = "/subscriptions/s/resourceGroups/bez-rg/providers/Microsoft.Network/networkInterfaces/bezvm0104";
  nic.macAddress = "00-11";
  d_.InsertNetworkInterface(nic);
  // The reference differs from the stored ID in the case of both the group and the NIC name, and
  // still has to find the MAC address.
  auto found = d_.LookupNetworkInterface(
      "/subscriptions/s/resourceGroups/BEZ-RG/providers/Microsoft.Network/networkInterfaces/BEZVM0104");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->macAddress, "00-11");
}

TEST_F(LookupTest, SubnetMatchesItsVirtualNetwork) {
  const std::string vnet = "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/ArcBox-Vnet";
  d_.InsertVirtualNetworkPrefix(vnet, "10.16.0.0/16");
  // The part from the subnets segment on is dropped, in any case, and the rest is looked up as a
  // virtual network ID, again without regard to case. The name must match in full: ArcBox-Vnet-2
  // does not get the prefix of ArcBox-Vnet.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {vnet + "/subnets/default", "10.16.0.0/16"},
      {"/subscriptions/s/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/ArcBox-VNet/subnets/a",
       "10.16.0.0/16"},
      {vnet + "/Subnets/default", "10.16.0.0/16"},
      {vnet, "10.16.0.0/16"},  // no subnet segment: looked up whole
      {vnet + "-2/subnets/default", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [subnet, expected] : cases) EXPECT_EQ(d_.LookupSubnetPrefix(subnet), expected) << subnet;
}

}  // namespace
}  // namespace azd
