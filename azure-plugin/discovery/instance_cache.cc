/*
 * Looks up a VM's location by ID and label, and publishes one cache object for the process through
 * an atomic pointer, so readers need no lock to reach it.
 */
#include "azure-plugin/discovery/instance_cache.h"

#include <atomic>
#include <mutex>

#include "base/text_format.h"

namespace azd {
namespace {

constexpr std::string_view kSelectLocation = "SELECT Spare, Region from Discovery WHERE Id = ? AND Label = ?";

std::once_flag azureCacheOnce;
// Set once by the first NewAzureCache and never freed: the handle stays open
// until the process ends.
std::atomic<AzureCache*> azureCache{nullptr};

}  // namespace

Result<CachedVMLocation> AzureCache::Get(const std::string& vmId, const std::string& label) const {
  auto row = QueryFirstRow(kSelectLocation, {vmId, label}, 2);
  // A failed query and an empty result are told apart: the first passes its error on, the second
  // becomes NotFound below.
  if (!row) return std::unexpected(row.error());
  if (!*row) {
    return Fail(Sprintf("No instance with id %v has been found in cache for user with label '%v'", vmId, label),
                ErrorCode::NotFound);
  }
  auto& columns = **row;
  return CachedVMLocation{std::move(columns[0]), std::move(columns[1])};
}

Status NewAzureCache(const std::string& path, bool readOnly) {
  Status result;
  std::call_once(azureCacheOnce, [&] {
    Status error;
    InstanceCache cache = OpenInstanceCache(path, readOnly, error);
    // The release store pairs with the acquire load in GetAzureCache, so a thread that sees the
    // pointer also sees the finished object.
    azureCache.store(new AzureCache(cache), std::memory_order_release);
    result = std::move(error);
  });
  return result;
}

AzureCache* GetAzureCache() { return azureCache.load(std::memory_order_acquire); }

}  // namespace azd
