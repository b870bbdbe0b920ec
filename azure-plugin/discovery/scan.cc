#include "azure-plugin/discovery/azure_discovery.h"

namespace azd {

// Not built yet: the full-discovery work replaces this.
ScanResult AzureDiscovery::Scan(const std::string&) { return {{}, Error("full discovery is not built yet")}; }

}  // namespace azd
