/*
 * Turns the JSON of the three listings into compact entries, with one parser per listing and one
 * common way of judging a page. A page reader ties a listing together: its name for errors, its
 * entry parser and the shape of what that parser reads. ParsePage lends the reader's visitor to
 * arm::ReadListPage, and the reader's Finish then settles the outcome, asking MalformedListingPage
 * about the page's form. A parser that returns nullopt drops just its own entry, while a malformed
 * page fails whole.
 */
#include "azure-plugin/discovery/network_listings.h"

#include <string>

#include "azure-plugin/discovery/json_fields.h"
#include "base/json_parse.h"
#include "base/text_format.h"

namespace azd {
namespace {

using nlohmann::json;

// Each path is looked up on its own, so a configuration without a subnet still yields its private
// address. The caller has already checked that config is an object.
NicIPConfiguration ParseIPConfiguration(const json& config) {
  NicIPConfiguration out;
  out.id = TextAt(config, {"id"});
  out.primary = FlagAt(config, {"properties", "primary"}).value_or(false);
  out.privateIPAddress = TextAt(config, {"properties", "privateIPAddress"});
  out.subnetID = TextAt(config, {"properties", "subnet", "id"});
  out.publicIPAddressID = TextAt(config, {"properties", "publicIPAddress", "id"});
  return out;
}

// A page given as bytes, read like a page from Resource Manager.
template <class Entry>
Result<std::vector<Entry>> ParsePage(std::string_view body, ListingPageReader<Entry> reader) {
  // The visitor points back at reader, so the entries gather in this function's own copy until
  // Finish takes them.
  const arm::ListPageRead read = arm::ReadListPage(body, reader.Visitor(), reader.Shape());
  if (!read.ok) {
    std::string problem = "is not JSON";
    if (read.fault == arm::ListPageFault::NotObject) problem = "is not a JSON object";
    if (read.fault == arm::ListPageFault::TooDeep) problem = "is " + TooDeepText();
    // Finish also runs after a failed read: it discards the entries gathered before the fault and
    // returns this error ahead of any complaint about a non-object entry.
    return reader.Finish(Fail(Sprintf("malformed %v page: the body %v", reader.Listing(), problem)));
  }
  return reader.Finish(read.value);
}

}  // namespace

// The form of "value" is tested first, so it decides the message when both problems are reported.
// The nullopt at the end is the successful Status.
Status MalformedListingPage(std::string_view listing, arm::ListPageLayout::Value value, bool nonObjectEntry) {
  if (value == arm::ListPageLayout::Value::Other) {
    return Error(Sprintf("malformed %v page: \"value\" is not an array", listing), ErrorCode::Remote);
  }
  if (nonObjectEntry) {
    return Error(Sprintf("malformed %v page: an entry of \"value\" is not an object", listing), ErrorCode::Remote);
  }
  return std::nullopt;
}

// The shapes are static because parents and page readers keep pointers to them. One reference
// shape serves both subnet and publicIPAddress, as only the id of each is read.
const JSONShape& NetworkInterfaceShape() {
  static const JSONShape reference{{"id"}};
  static const JSONShape configurationProperties{
      {"primary"}, {"privateIPAddress"}, {"subnet", &reference}, {"publicIPAddress", &reference}};
  static const JSONShape configuration{{"id"}, {"properties", &configurationProperties}};
  static const JSONShape properties{{"macAddress"}, {"ipConfigurations", &configuration}};
  static const JSONShape nic{{"id"}, {"properties", &properties}};
  return nic;
}

const JSONShape& VirtualNetworkShape() {
  static const JSONShape addressSpace{{"addressPrefixes"}};
  static const JSONShape properties{{"addressSpace", &addressSpace}};
  static const JSONShape vnet{{"id"}, {"properties", &properties}};
  return vnet;
}

const JSONShape& PublicIPAddressShape() {
  static const JSONShape properties{{"ipAddress"}};
  static const JSONShape address{{"id"}, {"properties", &properties}};
  return address;
}

std::optional<NetworkInterfaceRecord> ParseNetworkInterface(const json& nic) {
  auto id = TextAt(nic, {"id"});
  if (!id) return std::nullopt;
  NetworkInterfaceRecord out;
  out.id = std::move(*id);
  out.macAddress = TextAt(nic, {"properties", "macAddress"});
  // Only the id is required: a NIC whose ipConfigurations is missing or not an array is kept with
  // an empty list.
  if (const json* configs = FieldAt(nic, {"properties", "ipConfigurations"}); configs && configs->is_array()) {
    out.ipConfigurations.reserve(configs->size());
    for (const json& config : *configs) {
      if (config.is_object()) out.ipConfigurations.push_back(ParseIPConfiguration(config));
    }
  }
  return out;
}

std::optional<VirtualNetworkEntry> ParseVirtualNetwork(const json& vnet) {
  auto id = TextAt(vnet, {"id"});
  if (!id) return std::nullopt;
  const json* prefixes = FieldAt(vnet, {"properties", "addressSpace", "addressPrefixes"});
  if (!prefixes || !prefixes->is_array()) return std::nullopt;
  for (const json& prefix : *prefixes) {
    if (prefix.is_string() && !prefix.get_ref<const std::string&>().empty()) {
      return VirtualNetworkEntry{std::move(*id), prefix.get<std::string>()};
    }
  }
  return std::nullopt;
}

// The result always holds an entry; it is optional to fit ListingPageReader's Parse type.
std::optional<PublicAddressEntry> ParsePublicIPAddress(const json& address) {
  return PublicAddressEntry{TextAt(address, {"id"}), TextAt(address, {"properties", "ipAddress"}).value_or("N/A")};
}

ListingPageReader<NetworkInterfaceRecord> NetworkInterfacePageReader() {
  return {"Network Interfaces", ParseNetworkInterface, NetworkInterfaceShape()};
}

ListingPageReader<VirtualNetworkEntry> VirtualNetworkPageReader() {
  return {"VNETs", ParseVirtualNetwork, VirtualNetworkShape()};
}

ListingPageReader<PublicAddressEntry> PublicIPAddressPageReader() {
  return {"Public IP Addresses", ParsePublicIPAddress, PublicIPAddressShape()};
}

Result<std::vector<NetworkInterfaceRecord>> ParseNetworkInterfacePage(std::string_view body) {
  return ParsePage(body, NetworkInterfacePageReader());
}

Result<std::vector<VirtualNetworkEntry>> ParseVirtualNetworkPage(std::string_view body) {
  return ParsePage(body, VirtualNetworkPageReader());
}

Result<std::vector<PublicAddressEntry>> ParsePublicIPAddressPage(std::string_view body) {
  return ParsePage(body, PublicIPAddressPageReader());
}

}  // namespace azd
