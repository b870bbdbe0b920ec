// The network lookup tables' value types, the parsers of the three
// subscription-wide listings that fill them, and the lookups that the device
// record makes in them.
//
// Resource IDs and letter case: Azure compares resource IDs without regard to
// case and does not keep their case consistent (a VM's NIC reference and the
// NIC's own id may differ in the case of the resource group; two NICs may
// spell one virtual network differently). Every lookup therefore tries the
// exact key first and, only when that finds nothing, an ASCII
// case-insensitive match. The tables' own Get and Insert stay exact; the
// fallback goes through a side index per table (lower-cased ID -> exact key,
// last insert winning), filled by the Insert* helpers below. A scan of the
// table would cost a pass over all entries for every miss, and on a
// subscription whose references are systematically spelt differently that is
// every lookup: quadratic in the number of NICs. The index costs one
// lower-cased copy of each key.
//
// Thread-safety: the helpers take only the tables' own locks, one lookup or
// insert at a time; they may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace azd {

class AzureDiscovery;

// One IP configuration of a network interface, as much of it as the device
// record reads. Values of an unexpected JSON type count as absent.
struct NicIPConfiguration {
  std::optional<std::string> id;
  bool primary = false;  // true only when properties.primary is the JSON value true
  std::optional<std::string> privateIPAddress;
  std::optional<std::string> subnetID;         // absent: no subnet, or one without id
  std::optional<std::string> publicIPAddressID;  // absent: no public IP, or one without id
};

// A network interface, kept instead of the whole answer so that 10,000 NICs
// cost little memory. Configurations that are not JSON objects are dropped.
struct NetworkInterfaceRecord {
  std::string id;
  std::optional<std::string> macAddress;
  std::vector<NicIPConfiguration> ipConfigurations;
};

// One entry of the public-address table; id is absent when the answer has none.
struct PublicAddressEntry {
  std::optional<std::string> id;
  std::string address;  // properties.ipAddress, or "N/A"
};

struct VirtualNetworkEntry {
  std::string id;
  std::string prefix;  // the first non-empty entry of properties.addressSpace.addressPrefixes
};

// Parsers of one listing page ({"value": [...], "nextLink": ...}). A page that
// is not an object, whose "value" is present but not an array, or whose
// entries are not objects is malformed: the error names the listing. An
// absent or null "value" is an empty page. Within an entry, missing fields and
// fields of an unexpected type are treated as absent:
//  - a NIC without a text id is left out (it could never be looked up);
//  - a virtual network without a text id or without any non-empty text
//    address prefix is left out;
//  - a public IP address without a text id is kept with an absent id (the
//    caller logs and skips it); one without a text ipAddress maps to "N/A".
Result<std::vector<NetworkInterfaceRecord>> ParseNetworkInterfacePage(const nlohmann::json& page);
Result<std::vector<VirtualNetworkEntry>> ParseVirtualNetworkPage(const nlohmann::json& page);
Result<std::vector<PublicAddressEntry>> ParsePublicIPAddressPage(const nlohmann::json& page);

// One NIC body of a listing in its compact form; absent when it has no text id.
std::optional<NetworkInterfaceRecord> ParseNetworkInterface(const nlohmann::json& nic);

// Inserts into a table and its case-insensitive side index.
void InsertNetworkInterface(AzureDiscovery& discovery, NetworkInterfaceRecord nic);
void InsertVirtualNetworkPrefix(AzureDiscovery& discovery, const std::string& vnetID, std::string prefix);
void InsertPublicAddress(AzureDiscovery& discovery, const std::string& publicIPID, std::string address);

// Lookups: the exact key, else an ASCII case-insensitive match.
std::optional<NetworkInterfaceRecord> LookupNetworkInterface(const AzureDiscovery& discovery, const std::string& nicID);
std::optional<std::string> LookupPublicAddress(const AzureDiscovery& discovery, const std::string& publicIPID);
// The address prefix of the virtual network a subnet belongs to: the subnet ID
// without its "/subnets/<name>" tail (the segment name matched without regard
// to case) is looked up in subnetMap. An ID without that segment is looked up
// whole.
std::optional<std::string> LookupSubnetPrefix(const AzureDiscovery& discovery, const std::string& subnetID);

// ASCII lower case, the key of the side indexes.
std::string FoldResourceID(std::string_view id);

}  // namespace azd
