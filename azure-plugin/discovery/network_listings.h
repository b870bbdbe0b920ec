// The readers of the three subscription-wide network listings (network
// interfaces, virtual networks, public IP addresses): each entry parsed into
// the few values the device record reads, each page judged whole.
//
// The listings are read entry by entry (see arm::ListPager): a page of ten
// thousand NICs is never held as one parsed document, only each NIC for as
// long as it takes to keep the few values the record reads.
//
// Thread-safety: the entry and page parsers are pure functions; one
// ListingPageReader belongs to one listing walk.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "azure-plugin/arm/list_page.h"
#include "azure-plugin/discovery/network_records.h"
#include "base/error.h"
#include "base/json_shape.h"

namespace azd {

// The entry parsers of the three listings. Within an entry, missing fields
// and fields of an unexpected type are treated as absent:
//  - a NIC without a text id is left out (it could never be looked up);
//  - a virtual network without a text id or without any non-empty text
//    address prefix is left out;
//  - a public IP address without a text id is kept with an absent id (the
//    caller logs and skips it); one without a text ipAddress maps to "N/A".
// The members each parser reads: whatever else an entry holds can be left
// out where it is parsed. A reader added to a parser must be added here too.
const JSONShape& NetworkInterfaceShape();
const JSONShape& VirtualNetworkShape();
const JSONShape& PublicIPAddressShape();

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
  // shape: what parse reads of an entry.
  ListingPageReader(std::string_view listing, Parse parse, const JSONShape& shape)
      : listing_(listing), parse_(parse), shape_(&shape) {}

  // What the entries handed to Visitor need to hold.
  const JSONShape* Shape() const { return shape_; }
  // The listing's name in errors ("Network Interfaces").
  std::string_view Listing() const { return listing_; }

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
  const JSONShape* shape_;
  std::vector<Entry> entries_;
  bool nonObject_ = false;
};

// One listing page given as its bytes, read as retrieveCommonData reads it
// from Resource Manager; the error texts are those of a malformed page or of
// a body that is not JSON.
// The reader of each listing's pages: its name in errors, its parser and
// that parser's shape.
ListingPageReader<NetworkInterfaceRecord> NetworkInterfacePageReader();
ListingPageReader<VirtualNetworkEntry> VirtualNetworkPageReader();
ListingPageReader<PublicAddressEntry> PublicIPAddressPageReader();

Result<std::vector<NetworkInterfaceRecord>> ParseNetworkInterfacePage(std::string_view body);
Result<std::vector<VirtualNetworkEntry>> ParseVirtualNetworkPage(std::string_view body);
Result<std::vector<PublicAddressEntry>> ParsePublicIPAddressPage(std::string_view body);

}  // namespace azd
