/*
 * Finds a cloud by name in a fixed table and lets two environment variables replace its endpoints.
 * The lookups return references into the one static table, while ApplyEndpointOverrides works on
 * its own copy, so an override never reaches a later lookup.
 */
#include "azure-plugin/arm/clouds.h"

#include <vector>

#include "azure-plugin/arm/environment.h"
#include "azure-plugin/arm/url.h"
#include "base/ascii.h"

namespace azd::arm {

namespace {

// The values Azure publishes for each cloud. The audiences keep their trailing
// slash: Resource Manager's tokens are issued for exactly these texts. The
// public cloud comes first: it is also the cloud of every unknown name.
const std::vector<CloudConfiguration>& CloudTable() {
  // Built once, on the first call, and not modified afterwards, so references to its rows stay
  // usable between calls.
  static const std::vector<CloudConfiguration> table{
      {"AzurePublicCloud", "https://login.microsoftonline.com", "https://management.azure.com",
       "https://management.core.windows.net/"},
      {"AzureChinaCloud", "https://login.chinacloudapi.cn", "https://management.chinacloudapi.cn",
       "https://management.core.chinacloudapi.cn/"},
      {"AzureUSGovernmentCloud", "https://login.microsoftonline.us", "https://management.usgovcloudapi.net",
       "https://management.core.usgovcloudapi.net/"},
  };
  return table;
}

}  // namespace

std::span<const CloudConfiguration> KnownClouds() { return CloudTable(); }

const CloudConfiguration& AzurePublicCloud() { return CloudTable()[0]; }
// Found by name, so this row may move within the table; but if the two spellings ever differ, the
// lookup silently yields the public cloud.
const CloudConfiguration& AzureChinaCloud() { return CloudFromEnvironmentName("AzureChinaCloud"); }
const CloudConfiguration& AzureUSGovernmentCloud() { return CloudFromEnvironmentName("AzureUSGovernmentCloud"); }

const CloudConfiguration& CloudFromEnvironmentName(const std::string& environment) {
  for (const CloudConfiguration& cloud : CloudTable()) {
    // "azurechinacloud" selects the second row.
    if (EqualsIgnoreCase(cloud.name, environment)) return cloud;
  }
  return AzurePublicCloud();
}

Result<CloudConfiguration> ApplyEndpointOverrides(CloudConfiguration cloud) {
  if (const std::string host = EnvironmentText("AZURE_AUTHORITY_HOST"); !host.empty()) {
    auto normalized = NormalizeEndpoint(host, /*allowBareHost=*/true, "AZURE_AUTHORITY_HOST");
    // A bad override fails the whole call rather than falling back to the table's host.
    if (!normalized) return std::unexpected(normalized.error());
    cloud.authorityHost = *normalized;
  }
  if (const std::string endpoint = EnvironmentText("AZURE_RESOURCE_MANAGER_ENDPOINT"); !endpoint.empty()) {
    auto normalized = NormalizeEndpoint(endpoint, /*allowBareHost=*/false, "AZURE_RESOURCE_MANAGER_ENDPOINT");
    if (!normalized) return std::unexpected(normalized.error());
    // The audience stays the chosen cloud's, so Scope() is the same with or without overrides.
    cloud.resourceManagerEndpoint = *normalized;
  }
  return cloud;
}

}  // namespace azd::arm
