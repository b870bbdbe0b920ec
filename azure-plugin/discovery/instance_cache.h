// The Azure back end's view of the instance cache: the lookup of a VM's name
// and resource group by VM ID and credentials label, and the one cache handle
// of the process.
//
// Thread-safety: Get may be called from many threads at once (each borrows
// its own connection). NewAzureCache may race with itself: the first call
// opens the cache, concurrent callers wait for it, later ones do nothing.
// The published cache is never closed or replaced.
#pragma once

#include <string>

#include "base/error.h"
#include "cache/instance_cache.h"

namespace azd {

// Where a cached VM lives: enough to fetch it directly.
struct CachedVMLocation {
  std::string VmName;         // the Spare column
  std::string ResourceGroup;  // the Region column
};

class AzureCache : public InstanceCache {
 public:
  AzureCache() = default;
  // Shares the file name, database handle and lock of the given cache.
  explicit AzureCache(const InstanceCache& cache) : InstanceCache(cache) {}

  // The VM's name and resource group as cached for this label, or the error
  // "No instance with id <vmId> has been found in cache for user with label
  // '<label>'" (code NotFound) when the cache holds no row for the pair;
  // SQLite's errors are returned unchanged (code IO).
  Result<CachedVMLocation> Get(const std::string& vmId, const std::string& label) const;
};

// Opens the process-wide cache on the first call of the process and publishes
// it even when opening reported an error (its statements then fail with
// SQLite's error); returns that error. Later calls change nothing and return
// no error, whatever path and mode they pass.
Status NewAzureCache(const std::string& path, bool readOnly);

// The process-wide cache, or null before the first NewAzureCache call.
AzureCache* GetAzureCache();

}  // namespace azd
