#include "azure-plugin/discovery/azure_discovery.h"

namespace azd {

// Not built yet: the network-table work replaces this.
Status AzureDiscovery::retrieveCommonData(const azureSession&, const std::string&, bool) {
  return Error("the network lookup tables are not built yet");
}

}  // namespace azd
