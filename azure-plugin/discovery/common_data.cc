// retrieveCommonData: the three subscription-wide listings that fill the
// network lookup tables before any VM is converted. Kept apart from the
// parsers so that code using only the tables does not pull in the Resource
// Manager clients.
#include "azure-plugin/discovery/azure_discovery.h"
#include "azure-plugin/discovery/network_listings.h"
#include "azure-plugin/discovery/network_tables.h"
#include "log/log.h"
#include "log/perf_log.h"

namespace azd {
namespace {

// Walks one listing to its end, page by page; each page's compact entries
// go to insert once the page is whole. A page that cannot be fetched or read
// ends the walk with one failure line.
template <class Entry, class Insert>
Status WalkListing(arm::ListPager pager, ListingPageReader<Entry> reader, Insert insert,
                   std::string_view failureFormat, std::string_view discoveryName, const std::string& label) {
  while (pager.More()) {
    auto entries = reader.Finish(pager.NextPage(reader.Visitor(), reader.Shape()));
    if (!entries) {
      PerfDebugf(failureFormat, discoveryName, label, entries.error());
      return entries.error();
    }
    for (auto& entry : *entries) insert(entry);
  }
  return std::nullopt;
}

}  // namespace

Status AzureDiscovery::retrieveCommonData(const azureSession& session, const std::string& label, bool fullDiscovery) {
  const std::string_view name = fullDiscovery ? "Azure Full Discovery" : "Azure Discovery";

  PerfLog("Getting Network Interfaces");
  if (Status err = WalkListing(
          session.ifaceClient.NewListAllPager(), NetworkInterfacePageReader(),
          [this](NetworkInterfaceRecord& nic) { networkTables_.InsertNetworkInterface(nic); },
          "%v for '%v' failed Network Interfaces NextPage with error: %v", name, label); !err.ok()) {
    return err;
  }

  PerfLog("Getting VNETs");
  if (Status err = WalkListing(
          session.vnetClient.NewListAllPager(), VirtualNetworkPageReader(),
          [this](VirtualNetworkEntry& vnet) { networkTables_.InsertVirtualNetworkPrefix(vnet.id, vnet.prefix); },
          "%v for '%v' failed VNETs NextPage with error: %v", name, label); !err.ok()) {
    return err;
  }

  PerfLog("Getting Public IP Addresses");
  if (Status err = WalkListing(
          session.publicIPClient.NewListAllPager(), PublicIPAddressPageReader(),
          [this](PublicAddressEntry& address) {
            if (!address.id) {
              LogDebug("Got null publicAddress.ID");
              return;
            }
            networkTables_.InsertPublicAddress(*address.id, address.address);
          },
          "%v for '%v' failed getting Public IP Addresses NextPage with error: %v", name, label); !err.ok()) {
    return err;
  }

  return std::nullopt;
}

}  // namespace azd
