// NetworkTables: the three network lookup tables of a discovery (network
// interfaces, the address prefix of each virtual network, the address of each
// public IP), their value types, the readers of the three subscription-wide
// listings that fill them, and the lookups that the device record makes.
//
// The listings are read entry by entry (see arm::ListPager): a page of ten
// thousand NICs is never held as one parsed document, only each NIC for as
// long as it takes to keep the few values the record reads.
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
// locks, one lookup or insert at a time; any thread may call any of them. The
// entry parsers are pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "azure-plugin/arm/list_page.h"
#include "azure-plugin/discovery/folded_table.h"
#include "common/error.h"

namespace azd {

// One IP configuration of a network interface, as much of it as the device
// record reads. Values of an unexpected JSON type count as absent.
struct NicIPConfiguration {
  std::optional<std::string> id;
  bool primary = false;  // true only when properties.primary is the JSON value true
  std::optional<std::string> privateIPAddress;
  std::optional<std::string> subnetID;         // absent: no subnet, or one without id
  std::optional<std::string> publicIPAddressID;  // absent: no public IP, or one without id
  bool operator==(const NicIPConfiguration&) const = default;
};

// A network interface, kept instead of the whole answer so that 10,000 NICs
// cost little memory. Configurations that are not JSON objects are dropped.
struct NetworkInterfaceRecord {
  std::string id;
  std::optional<std::string> macAddress;
  std::vector<NicIPConfiguration> ipConfigurations;
  bool operator==(const NetworkInterfaceRecord&) const = default;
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

// The entry parsers of the three listings. Within an entry, missing fields
// and fields of an unexpected type are treated as absent:
//  - a NIC without a text id is left out (it could never be looked up);
//  - a virtual network without a text id or without any non-empty text
//    address prefix is left out;
//  - a public IP address without a text id is kept with an absent id (the
//    caller logs and skips it); one without a text ipAddress maps to "N/A".
std::optional<NetworkInterfaceRecord> ParseNetworkInterface(const nlohmann::json& nic);
std::optional<VirtualNetworkEntry> ParseVirtualNetwork(const nlohmann::json& vnet);
std::optional<PublicAddressEntry> ParsePublicIPAddress(const nlohmann::json& address);

// Gathers the compact entries of one listing page as the pager hands the
// entries over, and judges the page: one whose "value" is present but not an
// array, or holds an entry that is not an object, is malformed, and the error
// names the listing. An absent or null "value" is an empty page. The entries
// are given only for a whole page, so a failed page adds nothing.
Status MalformedListingPage(std::string_view listing, arm::ListPageLayout::Value value, bool nonObjectEntry);

template <class Entry>
class ListingPageReader {
 public:
  using Parse = std::optional<Entry> (*)(const nlohmann::json&);
  ListingPageReader(std::string_view listing, Parse parse) : listing_(listing), parse_(parse) {}

  // Valid while the reader lives.
  arm::ListEntryVisitor Visitor() {
    return [this](nlohmann::json& entry) {
      if (!entry.is_object()) {
        nonObject_ = true;
      } else if (!nonObject_) {
        if (auto parsed = parse_(entry)) entries_.push_back(std::move(*parsed));
      }
    };
  }

  // The page's entries, given the outcome of reading it.
  Result<std::vector<Entry>> Finish(Result<arm::ListPageLayout::Value> read) {
    std::vector<Entry> entries = std::move(entries_);
    entries_.clear();
    const bool nonObject = nonObject_;
    nonObject_ = false;
    if (!read) return std::unexpected(read.error());
    if (Status malformed = MalformedListingPage(listing_, *read, nonObject); !malformed.ok()) {
      return std::unexpected(malformed.error());
    }
    return entries;
  }

 private:
  std::string_view listing_;
  Parse parse_;
  std::vector<Entry> entries_;
  bool nonObject_ = false;
};

// One listing page given as its bytes, read as retrieveCommonData reads it
// from Resource Manager; the error texts are those of a malformed page or of
// a body that is not JSON.
Result<std::vector<NetworkInterfaceRecord>> ParseNetworkInterfacePage(std::string_view body);
Result<std::vector<VirtualNetworkEntry>> ParseVirtualNetworkPage(std::string_view body);
Result<std::vector<PublicAddressEntry>> ParsePublicIPAddressPage(std::string_view body);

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
