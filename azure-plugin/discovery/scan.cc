// Full discovery: every resource group, every machine in it, one device
// record per machine and one cache batch per group.
//
// The Resource Manager reads of the machine walk run ahead on a MachineFeed;
// this thread consumes them in listing order and hands the progress lines and
// the cache stores to an OrderedWriter, so the records, the cache batches and
// the lines come out exactly as a sequential walk would produce them, while
// neither the round trips nor the disk waits of the stores add up in sequence.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "azure-plugin/discovery/azure_discovery.h"
#include "azure-plugin/discovery/azure_instance.h"
#include "azure-plugin/discovery/instance_cache.h"
#include "azure-plugin/discovery/json_fields.h"
#include "azure-plugin/discovery/machine_feed.h"
#include "azure-plugin/discovery/ordered_writer.h"
#include "log/log.h"
#include "log/perf_log.h"
#include "records/compact_instance.h"
#include "records/json_files.h"

namespace azd {

namespace {

// A progress line, written by the writer in its turn. The text is made now,
// and only when the line will be written.
template <class... Args>
void Progress(OrderedWriter& writer, std::string_view format, const Args&... args) {
  if (!perfLogEnabled.load(std::memory_order_relaxed) && !LogEnabled(LogLevel::Debug)) return;
  writer.Post([text = Sprintf(format, args...)] { PerfDebugf("%v", text); });
}

}  // namespace

ScanResult AzureDiscovery::Scan(const std::string& label) {
  // Held until every group is done: in their compact form.
  RecordPacker packer;
  return Scan(label, packer);
}

ScanResult AzureDiscovery::Scan(const std::string& label, RecordKeeper& keeper) {
  PerfDebugf("Azure Full Discovery for '%v' started", label);

  auto session = createSession(label);
  if (!session) return {{}, session.error()};

  PerfDebugf("Getting Resource Groups for '%v'", label);
  std::vector<std::string> groups;
  auto groupPager = session->resourceClient.NewListPager();
  while (groupPager.More()) {
    auto page = groupPager.NextPage([&](nlohmann::json& group) {
      // A group without a name cannot be listed; Resource Manager always
      // names its groups, so such an entry is not a group.
      std::string name = TextAt(group, {"name"}).value_or("");
      if (!name.empty()) groups.push_back(std::move(name));
    });
    if (!page) {
      PerfDebugf("Azure Full Discovery for '%v' failed getting Resource Groups NextPage with error: %v", label,
                 page.error());
      return {{}, page.error()};
    }
  }

  if (Status error = retrieveCommonData(*session, label, true); !error.ok()) return {{}, error};

  // The stores below need the process-wide cache; the first opening of the
  // process decides the handle, later calls change nothing. The stores are
  // still tried after an opening error and report their own failures, but a
  // file found unfit may accept them, so the opening error is said once here.
  if (Status opened = NewAzureCache(cacheHandler.CacheLocation, false); !opened.ok()) {
    LogErrorf("Azure Full Discovery for '%v' failed opening the instance cache with error: %v", label, opened);
  }
  AzureCache* cache = GetAzureCache();

  WriterLock lock(discoveryLock);
  const size_t concurrency = ScanConcurrencyFromEnvironment();  // read under the lock: no setenv runs now
  // Lets the workers run a few pages ahead of this thread, enough to keep
  // every worker busy on subscriptions of small groups, little enough to
  // hold only a few hundred machines' answers at a time.
  MachineFeed feed(session->vmClient, groups, concurrency, std::max<size_t>(256, 8 * concurrency));
  // Lines and stores, in order; destroyed first, so every store is done
  // before the feed stops and the lock is released.
  OrderedWriter writer;

  Progress(writer, "Getting Azure VMs");
  std::vector<InstancePtr> records;
  // Only a failed page of a machine listing fails the discovery from here
  // on; once every page has come back, the keeper may treat the records as
  // those of a successful discovery.
  bool settled = false;
  for (size_t g = 0; g < groups.size(); ++g) {
    const std::string& group = groups[g];
    Progress(writer, "Getting VM client list for resourceGroup %v for '%v'", group, label);
    Progress(writer, "Retrieved VM client list for resourceGroup %v for '%v'", group, label);

    std::vector<DiscoveryData> batch;
    while (true) {
      MachineFeed::Page page = feed.NextPage(g);
      if (!page.error.ok()) {
        writer.Post([label, error = page.error.error()] {
          PerfDebugf(
              "Azure Full Discovery for Index '%v' failed getting VM client list for resourceGroup with error: %v",
              label, error);
        });
        writer.Drain();
        return {std::move(records), page.error};
      }
      for (size_t i = 0; i < page.machines.size(); ++i) {
        const nlohmann::json& vm = page.machines[i];
        const nlohmann::json view = feed.TakeInstanceView(g, i);
        records.push_back(keeper.Keep(*NewAzureInstanceFromVM(vm, group, Tables(), view, label)));
        if (!settled && feed.AllListed()) {
          settled = true;
          keeper.Settled();
        }
        const std::string name = TextAt(vm, {"name"}).value_or("");
        std::string vmId = TextAt(vm, {"properties", "vmId"}).value_or("");
        // A machine without a VM ID can never be asked for by ID, and an
        // empty key would answer the empty lines of an instances file.
        if (!vmId.empty()) batch.push_back({std::move(vmId), label, group, name, GetNowAsUint64().second});
        Progress(writer, "Added %v to the instances for '%v'", name, label);
      }
      Progress(writer, "Retrieved instances for resultPage for '%v'", label);
      if (page.last) break;
    }

    writer.Post([cache, label, batch = std::move(batch)] {
      const Status stored =
          cache ? cache->UpdateCacheWithDiscoveryData(batch) : Status(Error("the instance cache is not open"));
      if (!stored.ok()) {
        LogErrorf("Azure Full Discovery: unable to save discovered instances to cache for label '%v': %v", label,
                  stored);
      }
    });
  }

  Progress(writer, "Azure Full Discovery for '%v' ended", label);
  writer.Drain();
  return {std::move(records), std::nullopt};
}

}  // namespace azd
