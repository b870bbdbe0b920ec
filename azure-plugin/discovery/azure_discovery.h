// AzureDiscovery: the Azure back end behind CloudDiscovery, one per process.
//
// Thread-safety: every CloudDiscovery operation may be called from several
// threads at once. Lock order: discoveryLock before the cache lock and before
// any lock of the network tables.
#pragma once

#include <string>
#include <vector>

#include "azure-plugin/arm/resource_manager.h"
#include "azure-plugin/discovery/network_tables.h"
#include "base/mutex.h"
#include "records/cloud_discovery.h"

namespace azd {

// Held for writing while a session is created and while a full discovery
// enumerates machines and stores them; for reading by each by-ID task around
// its cache lookup. The sign-in environment variables are written only under it.
extern SharedMutex discoveryLock;

// The five Resource Manager clients of one discovery call.
struct azureSession {
  arm::VirtualMachinesClient vmClient;
  arm::NetworkListClient ifaceClient;
  arm::NetworkListClient vnetClient;
  arm::NetworkListClient publicIPClient;
  arm::ResourceGroupsClient resourceClient;
};

// Where the cache file lies; the discovery opens the process-wide AzureCache
// there rather than keeping a handle of its own.
struct InstanceCacheHandler {
  std::string CacheLocation;
};

class AzureDiscovery : public CloudDiscovery {
 public:
  AzureDiscovery(std::string credentialsFile, std::string cacheLocation);

  // CloudDiscovery
  ActionCommandResult ExecuteActionCommand(const std::string& a, const std::string& b, const std::string& c,
                                           const std::string& d) override;
  Result<std::string> GetCredentialSetLabelForCLI() override;
  InstanceCache* GetInstanceCache() override;
  Result<uint64_t> GetLastCredentialsUpdate(const std::string& label) override;
  MultipleInstancesResult GetMultipleInstances(const std::vector<std::string>& ids,
                                               const std::string& label) override;
  SingleInstanceResult GetSingleInstance(const std::string& id, const std::string& label) override;
  void InitializePluginCommandMap() override;
  Status InitializeScans() override;
  ScanResult Scan(const std::string& label) override;
  ScanResult Scan(const std::string& label, RecordKeeper& keeper) override;

  // Loads the credential set, sets the sign-in environment, chooses the cloud
  // and signs in; holds discoveryLock for writing throughout.
  Result<azureSession> createSession(const std::string& label);
  // Fills the three lookup tables from the subscription-wide listings.
  Status retrieveCommonData(const azureSession& session, const std::string& label, bool fullDiscovery);

  std::string CredentialsLabel() const;
  void SetCredentialsLabel(std::string label);

  // The network lookup tables, filled only by retrieveCommonData and read by
  // the record conversion.
  const NetworkTables& Tables() const { return networkTables_; }

  const std::string filename;
  InstanceCacheHandler cacheHandler;

 private:
  NetworkTables networkTables_;    // never cleared: later calls add to it
  mutable Mutex labelMutex_;
  std::string credentialsLabel_ GUARDED_BY(labelMutex_);  // label loaded by the latest session creation
};

// The fall-back of discovery by ID: one full discovery, then the requested
// machines picked from its result.
MultipleInstancesResult GetMultipleInstancesFromScan(CloudDiscovery& backend, const std::vector<std::string>& ids,
                                                     const std::string& label);

}  // namespace azd
