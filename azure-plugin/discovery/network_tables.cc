#include "azure-plugin/discovery/network_tables.h"

#include <string_view>

#include "azure-plugin/discovery/azure_discovery.h"
#include "azure-plugin/discovery/json_fields.h"
#include "common/text_format.h"

namespace azd {
namespace {

using nlohmann::json;

// The entries of a listing page, or the error that names the listing.
Result<const json*> PageEntries(const json& page, std::string_view listing) {
  static const json kEmpty = json::array();
  if (!page.is_object()) return Fail(Sprintf("malformed %v page: the body is not a JSON object", listing));
  const json* value = Field(page, "value");
  if (!value) return &kEmpty;
  if (!value->is_array()) return Fail(Sprintf("malformed %v page: \"value\" is not an array", listing));
  for (const json& entry : *value) {
    if (!entry.is_object()) return Fail(Sprintf("malformed %v page: an entry of \"value\" is not an object", listing));
  }
  return value;
}

NicIPConfiguration ParseIPConfiguration(const json& config) {
  NicIPConfiguration out;
  out.id = TextAt(config, {"id"});
  out.primary = FlagAt(config, {"properties", "primary"}).value_or(false);
  out.privateIPAddress = TextAt(config, {"properties", "privateIPAddress"});
  out.subnetID = TextAt(config, {"properties", "subnet", "id"});
  out.publicIPAddressID = TextAt(config, {"properties", "publicIPAddress", "id"});
  return out;
}

// Looks a key up exactly, then through the table's lower-cased side index.
template <class V>
std::optional<V> LookupFolded(const ThreadSafeMap<V>& table, const ThreadSafeMap<std::string>& keys,
                              const std::string& id) {
  if (auto [value, found] = table.Get(id); found) return std::move(value);
  auto [exact, known] = keys.Get(FoldResourceID(id));
  if (!known) return std::nullopt;
  auto [value, found] = table.Get(exact);
  if (!found) return std::nullopt;
  return std::move(value);
}

}  // namespace

std::string FoldResourceID(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<NetworkInterfaceRecord> ParseNetworkInterface(const json& nic) {
  auto id = TextAt(nic, {"id"});
  if (!id) return std::nullopt;
  NetworkInterfaceRecord out;
  out.id = std::move(*id);
  out.macAddress = TextAt(nic, {"properties", "macAddress"});
  if (const json* configs = FieldAt(nic, {"properties", "ipConfigurations"}); configs && configs->is_array()) {
    out.ipConfigurations.reserve(configs->size());
    for (const json& config : *configs) {
      if (config.is_object()) out.ipConfigurations.push_back(ParseIPConfiguration(config));
    }
  }
  return out;
}

Result<std::vector<NetworkInterfaceRecord>> ParseNetworkInterfacePage(const json& page) {
  auto entries = PageEntries(page, "Network Interfaces");
  if (!entries) return std::unexpected(entries.error());
  std::vector<NetworkInterfaceRecord> out;
  out.reserve((*entries)->size());
  for (const json& nic : **entries) {
    if (auto record = ParseNetworkInterface(nic)) out.push_back(std::move(*record));
  }
  return out;
}

Result<std::vector<VirtualNetworkEntry>> ParseVirtualNetworkPage(const json& page) {
  auto entries = PageEntries(page, "VNETs");
  if (!entries) return std::unexpected(entries.error());
  std::vector<VirtualNetworkEntry> out;
  for (const json& vnet : **entries) {
    auto id = TextAt(vnet, {"id"});
    if (!id) continue;
    const json* prefixes = FieldAt(vnet, {"properties", "addressSpace", "addressPrefixes"});
    if (!prefixes || !prefixes->is_array()) continue;
    for (const json& prefix : *prefixes) {
      if (prefix.is_string() && !prefix.get_ref<const std::string&>().empty()) {
        out.push_back({std::move(*id), prefix.get<std::string>()});
        break;
      }
    }
  }
  return out;
}

Result<std::vector<PublicAddressEntry>> ParsePublicIPAddressPage(const json& page) {
  auto entries = PageEntries(page, "Public IP Addresses");
  if (!entries) return std::unexpected(entries.error());
  std::vector<PublicAddressEntry> out;
  out.reserve((*entries)->size());
  for (const json& address : **entries) {
    out.push_back({TextAt(address, {"id"}), TextAt(address, {"properties", "ipAddress"}).value_or("N/A")});
  }
  return out;
}

void InsertNetworkInterface(AzureDiscovery& discovery, NetworkInterfaceRecord nic) {
  std::string id = nic.id;
  discovery.networkInterfaces.Insert(id, std::move(nic));
  discovery.networkInterfaceKeys.Insert(FoldResourceID(id), id);
}

void InsertVirtualNetworkPrefix(AzureDiscovery& discovery, const std::string& vnetID, std::string prefix) {
  discovery.subnetMap.Insert(vnetID, std::move(prefix));
  discovery.subnetMapKeys.Insert(FoldResourceID(vnetID), vnetID);
}

void InsertPublicAddress(AzureDiscovery& discovery, const std::string& publicIPID, std::string address) {
  discovery.publicAddressMap.Insert(publicIPID, std::move(address));
  discovery.publicAddressKeys.Insert(FoldResourceID(publicIPID), publicIPID);
}

std::optional<NetworkInterfaceRecord> LookupNetworkInterface(const AzureDiscovery& discovery,
                                                             const std::string& nicID) {
  return LookupFolded(discovery.networkInterfaces, discovery.networkInterfaceKeys, nicID);
}

std::optional<std::string> LookupPublicAddress(const AzureDiscovery& discovery, const std::string& publicIPID) {
  return LookupFolded(discovery.publicAddressMap, discovery.publicAddressKeys, publicIPID);
}

std::optional<std::string> LookupSubnetPrefix(const AzureDiscovery& discovery, const std::string& subnetID) {
  static constexpr std::string_view kSegment = "/subnets/";
  const std::string folded = FoldResourceID(subnetID);
  const size_t at = folded.rfind(kSegment);
  const std::string vnetID = at == std::string::npos ? subnetID : subnetID.substr(0, at);
  return LookupFolded(discovery.subnetMap, discovery.subnetMapKeys, vnetID);
}

}  // namespace azd
