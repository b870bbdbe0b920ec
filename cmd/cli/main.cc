#include "azure-plugin/discovery/azure_discovery.h"
#include "common/log.h"

int main(int, char**) {
  azd::AzureDiscovery discovery("", "cache.db");
  auto label = discovery.GetCredentialSetLabelForCLI();
  if (!label) azd::LogError(label.error().message);
  return 5;
}
