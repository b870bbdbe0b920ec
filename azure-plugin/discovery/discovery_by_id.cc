#include "azure-plugin/discovery/azure_discovery.h"

namespace azd {

// Not built yet: the discovery-by-ID work replaces these.
MultipleInstancesResult AzureDiscovery::GetMultipleInstances(const std::vector<std::string>& ids,
                                                             const std::string&) {
  return {{}, ids, Error("discovery by VM ID is not built yet")};
}

SingleInstanceResult AzureDiscovery::GetSingleInstance(const std::string&, const std::string&) {
  return {nullptr, Error("discovery by VM ID is not built yet")};
}

MultipleInstancesResult GetMultipleInstancesFromScan(CloudDiscovery&, const std::vector<std::string>& ids,
                                                     const std::string&) {
  return {{}, ids, Error("discovery by VM ID is not built yet")};
}

}  // namespace azd
