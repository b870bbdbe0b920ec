#include "azure-plugin/discovery/azure_discovery.h"

namespace azd {

SharedMutex discoveryLock;

AzureDiscovery::AzureDiscovery(std::string credentialsFile, std::string cacheLocation)
    : filename(std::move(credentialsFile)) {
  cacheHandler.CacheLocation = std::move(cacheLocation);
}

std::string AzureDiscovery::CredentialsLabel() const {
  MutexLock guard(labelMutex_);
  return credentialsLabel_;
}

void AzureDiscovery::SetCredentialsLabel(std::string label) {
  MutexLock guard(labelMutex_);
  credentialsLabel_ = std::move(label);
}

// The operations below serve a plugin host's action commands and scans, which
// the command-line program never uses.
ActionCommandResult AzureDiscovery::ExecuteActionCommand(const std::string&, const std::string&, const std::string&,
                                                         const std::string&) {
  return {nullptr, CommandResult{}, Error("action commands are not supported by the Azure back end", ErrorCode::Input)};
}

// The back end keeps no cache handle of its own (it opens the process-wide
// AzureCache), so there is none to give.
InstanceCache* AzureDiscovery::GetInstanceCache() { return nullptr; }

Result<uint64_t> AzureDiscovery::GetLastCredentialsUpdate(const std::string&) { return 0; }

void AzureDiscovery::InitializePluginCommandMap() {}

Status AzureDiscovery::InitializeScans() { return std::nullopt; }

}  // namespace azd
