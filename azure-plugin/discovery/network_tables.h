// NetworkTables: the three network lookup tables of a discovery (network
// interfaces, the address prefix of each virtual network, the address of each
// public IP), filled from the listings (network_listings.h), and the lookups
// that the device record makes.
//
// Resource IDs and letter case: Azure compares resource IDs without regard to
// case and does not keep their case consistent (a VM's NIC reference and the
// NIC's own id may differ in the case of the resource group; two NICs may
// spell one virtual network differently). Every lookup therefore tries the
// exact key first and, only when that finds nothing, an ASCII
// case-insensitive match, the last inserted spelling winning. The exact
// reads stay exact. The fallback goes through each table's case-insensitive
// index (see FoldedTable), not a scan: a scan would cost a pass over all
// entries for every miss, and on a subscription whose references are
// systematically spelt differently that is every lookup, quadratic in the
// number of NICs.
//
// The tables hold an entry for every interface and public address of the
// subscription for the whole run, so they are the part of a discovery's
// memory that grows with the subscription: each entry is one allocation, its
// key stored once.
//
// Thread-safety: every operation of NetworkTables takes only the tables' own
// locks, one lookup or insert at a time; any thread may call any of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "azure-plugin/discovery/folded_table.h"
#include "azure-plugin/discovery/network_records.h"

namespace azd {

// The three lookup tables. Entries are never removed: a later insert of a
// key replaces its value. A network interface is held packed: its strings
// one after another in the table's entry, each ID as the length it shares
// with the interface's own ID and the rest, so that the subscription's
// interfaces cost little more than the text that tells them apart.
class NetworkTables {
 public:
  void InsertNetworkInterface(const NetworkInterfaceRecord& nic);
  void InsertVirtualNetworkPrefix(std::string_view vnetID, std::string_view prefix);
  void InsertPublicAddress(std::string_view publicIPID, std::string_view address);

  // Lookups: the exact key, else an ASCII case-insensitive match.
  std::optional<NetworkInterfaceRecord> LookupNetworkInterface(std::string_view nicID) const;
  std::optional<std::string> LookupPublicAddress(std::string_view publicIPID) const;
  // The address prefix of the virtual network a subnet belongs to: the
  // subnet ID without its "/subnets/<name>" tail (the segment name matched
  // without regard to case) is looked up in the prefix table. An ID without
  // that segment is looked up whole.
  std::optional<std::string> LookupSubnetPrefix(std::string_view subnetID) const;

  // Exact reads of the three tables.
  std::optional<NetworkInterfaceRecord> ExactNetworkInterface(std::string_view nicID) const;
  std::optional<std::string> ExactVirtualNetworkPrefix(std::string_view vnetID) const;
  std::optional<std::string> ExactPublicAddress(std::string_view publicIPID) const;

 private:
  FoldedTable networkInterfaces_;  // NIC id -> the rest of the NIC, packed
  FoldedTable subnetMap_;          // VNet id -> first address prefix
  FoldedTable publicAddressMap_;   // public IP id -> address or "N/A"
};

// A network interface's values but its ID, packed as the table holds them,
// and back.
std::string PackNetworkInterface(const NetworkInterfaceRecord& nic);
std::optional<NetworkInterfaceRecord> UnpackNetworkInterface(std::string_view id, std::string_view packed);

}  // namespace azd
