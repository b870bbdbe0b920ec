#include "azure-plugin/arm/clouds.h"

#include <algorithm>

#include "azure-plugin/arm/environment.h"
#include "azure-plugin/arm/url.h"

namespace azd::arm {

// The values Azure publishes for each cloud. The audiences keep their trailing
// slash: Resource Manager's tokens are issued for exactly these texts.
const CloudConfiguration& AzurePublicCloud() {
  static const CloudConfiguration cloud{"AzurePublicCloud", "https://login.microsoftonline.com",
                                        "https://management.azure.com", "https://management.core.windows.net/"};
  return cloud;
}

const CloudConfiguration& AzureChinaCloud() {
  static const CloudConfiguration cloud{"AzureChinaCloud", "https://login.chinacloudapi.cn",
                                        "https://management.chinacloudapi.cn",
                                        "https://management.core.chinacloudapi.cn/"};
  return cloud;
}

const CloudConfiguration& AzureUSGovernmentCloud() {
  static const CloudConfiguration cloud{"AzureUSGovernmentCloud", "https://login.microsoftonline.us",
                                        "https://management.usgovcloudapi.net",
                                        "https://management.core.usgovcloudapi.net/"};
  return cloud;
}

const CloudConfiguration& CloudFromEnvironmentName(const std::string& environment) {
  std::string lower = environment;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "azurechinacloud") return AzureChinaCloud();
  if (lower == "azureusgovernmentcloud") return AzureUSGovernmentCloud();
  return AzurePublicCloud();
}

Result<CloudConfiguration> ApplyEndpointOverrides(CloudConfiguration cloud) {
  if (const std::string host = EnvironmentText("AZURE_AUTHORITY_HOST"); !host.empty()) {
    auto normalized = NormalizeEndpoint(host, /*allowBareHost=*/true, "AZURE_AUTHORITY_HOST");
    if (!normalized) return std::unexpected(normalized.error());
    cloud.authorityHost = *normalized;
  }
  if (const std::string endpoint = EnvironmentText("AZURE_RESOURCE_MANAGER_ENDPOINT"); !endpoint.empty()) {
    auto normalized = NormalizeEndpoint(endpoint, /*allowBareHost=*/false, "AZURE_RESOURCE_MANAGER_ENDPOINT");
    if (!normalized) return std::unexpected(normalized.error());
    cloud.resourceManagerEndpoint = *normalized;
  }
  return cloud;
}

}  // namespace azd::arm
