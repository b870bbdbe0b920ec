// Discovery by VM ID: each requested ID is looked up in the instance cache
// and its machine fetched directly, in concurrent tasks on a bounded pool of
// threads; too many IDs at once turn into one full discovery.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>

#include "azure-plugin/discovery/azure_discovery.h"
#include "azure-plugin/discovery/azure_instance.h"
#include "azure-plugin/discovery/instance_cache.h"
#include "azure-plugin/discovery/json_fields.h"
#include "base/progress.h"
#include "base/task_pool.h"
#include "log/log.h"
#include "log/perf_log.h"
#include "os/os_services.h"
#include "records/compact_instance.h"
#include "records/plugin_store.h"
#include "run_settings/run_settings.h"

namespace azd {

// When set, every by-ID task calls it with its VM ID after the cache lookup
// succeeded, before the machine is fetched: the tests make a task fail with
// an exception through it, and declare it themselves. Set it only while no
// discovery runs.
extern std::function<void(const std::string& vmId)> byIdTaskProbe;
std::function<void(const std::string& vmId)> byIdTaskProbe;

namespace {

// The concurrency limit of discovery by ID when the host store does not set it.
constexpr int64_t kDefaultByIdConcurrency = 500;

// What a task learned from the cache and Resource Manager. Tasks fetch while
// the network tables are still being listed (those listings are a few dozen
// round trips in a row, during which the machines' own requests would
// otherwise wait), and report only once the tables are ready, so that their
// lines and records are exactly those of a task started afterwards.
struct Fetched {
  std::string id;
  Result<CachedVMLocation> location = Fail("");
  Result<nlohmann::json> vm = Fail("");
  Result<nlohmann::json> view = Fail("");
  // An exception thrown while fetching, with the stack where it was caught.
  std::optional<std::pair<std::string, std::string>> panic;
};

// What the tasks of one GetMultipleInstances call share; the call outlives
// its tasks (it waits for its pool).
struct ByIdCall {
  ByIdCall(int64_t limit, azureSession session) : parkLimit(limit), session(std::move(session)) {}

  const size_t parkLimit;
  const azureSession session;

  RecordPacker packer;
  Mutex resultMutex;
  std::vector<InstancePtr> found GUARDED_BY(resultMutex);
  std::vector<std::string> notFound GUARDED_BY(resultMutex);

  Mutex tablesMutex;
  CondVar tablesDone;
  bool tablesReady GUARDED_BY(tablesMutex) = false;
  bool tablesFailed GUARDED_BY(tablesMutex) = false;
  // Fetches finished before the tables were ready, reported by the caller.
  // A parked fetch frees its thread for the next ID; at most parkLimit of
  // them wait.
  std::vector<Fetched> parked GUARDED_BY(tablesMutex);

  void Found(InstancePtr record) EXCLUDES(resultMutex) {
    MutexLock lock(resultMutex);
    found.push_back(std::move(record));
  }
  void NotFound(const std::string& id) EXCLUDES(resultMutex) {
    MutexLock lock(resultMutex);
    notFound.push_back(id);
  }

  // Parks the fetch when the tables are not ready and there is room. When
  // it is not parked, waits for the tables and says whether to report.
  enum class Next { Parked, Report, Drop };
  Next ParkOrWait(Fetched& fetched) EXCLUDES(tablesMutex) {
    MutexLock lock(tablesMutex);
    if (!tablesReady && parked.size() < parkLimit) {
      parked.push_back(std::move(fetched));
      return Next::Parked;
    }
    while (!tablesReady) tablesDone.Wait(tablesMutex);
    return tablesFailed ? Next::Drop : Next::Report;
  }

  // Marks the tables ready (or failed) and hands over what was parked.
  std::vector<Fetched> TablesReady(bool failed) EXCLUDES(tablesMutex) {
    std::vector<Fetched> taken;
    {
      MutexLock lock(tablesMutex);
      tablesReady = true;
      tablesFailed = failed;
      taken.swap(parked);
    }
    tablesDone.NotifyAll();
    return taken;
  }

  bool TablesFailed() EXCLUDES(tablesMutex) {
    MutexLock lock(tablesMutex);
    return tablesFailed;
  }
};

// What the exception being handled says; called inside a catch block.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void LogPanic(const std::string& what, const std::string& stack) {
  LogError("Panic Error in Scan goroutine:", what);
  LogError("Stacktrace from panic: \n", stack);
}

// The cache lookup and the two requests of one ID; logs nothing.
Fetched Fetch(AzureCache& cache, const ByIdCall& call, const std::string& id, const std::string& label) {
  Fetched fetched{.id = id};
  try {
    {
      ReaderLock lock(discoveryLock);
      fetched.location = cache.Get(id, label);
    }
    if (!fetched.location) return fetched;
    if (byIdTaskProbe) byIdTaskProbe(id);
    const std::string& group = fetched.location->ResourceGroup;
    fetched.vm = call.session.vmClient.Get(group, fetched.location->VmName, &VirtualMachineShape());
    const auto name = fetched.vm ? TextAt(*fetched.vm, {"name"}) : std::nullopt;
    if (!name) return fetched;
    ProcessDiscoveryProgress().machinesFound.fetch_add(1, std::memory_order_relaxed);
    fetched.view = call.session.vmClient.InstanceView(group, *name, &InstanceViewShape());
  } catch (...) {
    fetched.panic.emplace(CurrentExceptionText(), DescribeCallStack());
  }
  return fetched;
}

// The lines and the record of one fetched ID, in the order a task that
// fetched and converted in one go would write them.
void Report(AzureDiscovery& discovery, ByIdCall& call, const Fetched& fetched, const std::string& label) {
  const std::string& id = fetched.id;
  try {
    LogDebugf("Getting instance ID '%v' for %v", id, label);
    if (fetched.panic) {
      LogPanic(fetched.panic->first, fetched.panic->second);
      return;
    }
    if (!fetched.location) {
      // A miss is routine (the VM was never discovered under this label); a
      // cache that cannot be read fails every ID and must not pass as one.
      if (fetched.location.error().code == ErrorCode::NotFound) {
        LogDebugf("Instance with id '%v' cannot be found in cache for user '%v': %v", id, label,
                  fetched.location.error());
      } else {
        LogErrorf("Error '%v' looking up instance ID '%v' in the cache for %v", fetched.location.error(), id, label);
      }
      call.NotFound(id);
      return;
    }
    const auto& vm = fetched.vm;
    if (!vm || !TextAt(*vm, {"name"})) {
      const std::string why = vm ? "the virtual machine answer has no name" : vm.error().message;
      LogErrorf("Error '%v' getting vm for instance ID '%v' for %v", why, id, label);
      call.NotFound(id);
      return;
    }
    if (!fetched.view) {
      LogErrorf("Error '%v' getting instanceView for instance ID '%v' for %v", fetched.view.error(), id, label);
      call.NotFound(id);
      return;
    }
    // Held until every task is done: in its compact form.
    call.Found(call.packer.Pack(*NewAzureInstanceFromVM(*vm, fetched.location->ResourceGroup, discovery.Tables(),
                                                        *fetched.view, discovery.CredentialsLabel())));
  } catch (...) {
    LogPanic(CurrentExceptionText(), DescribeCallStack());
  }
}

// One task: fetch, then report once the tables are ready (or leave the
// fetch for the caller to report). Once the tables have failed, nothing
// fetched is reported, so the IDs not yet started are not fetched at all.
void RunTask(AzureDiscovery& discovery, AzureCache& cache, ByIdCall& call, const std::string& id,
             const std::string& label) {
  if (call.TablesFailed()) return;
  Fetched fetched = Fetch(cache, call, id, label);
  if (call.ParkOrWait(fetched) == ByIdCall::Next::Report) Report(discovery, call, fetched, label);
}

// The threads of one call: one per ID in progress, at most the limit.
size_t ByIdThreads(int64_t limit, size_t ids) { return std::min(static_cast<size_t>(limit), ids); }

// The limit of concurrent tasks: 500, or the host store's setting.
int64_t ConcurrencyLimit() {
  const std::shared_ptr<PluginStore> store = pluginStore.Load();
  if (!store) {
    PerfDebugf("The setting _Nimbrel_Discovery_MaxConcurrentRoutinesForScans is set to %v", kDefaultByIdConcurrency);
    return kDefaultByIdConcurrency;
  }
  const int64_t value = store->GetIntWithDefault(
      store->MakePluginStoreSettingName("Discovery", "MaxConcurrentRoutinesForScans"), "500", false);
  if (value <= 0) {
    PerfDebugf("Invalid value for setting _Nimbrel_Discovery_MaxConcurrentRoutinesForScans (%v); using default %v",
               value, kDefaultByIdConcurrency);
    return kDefaultByIdConcurrency;
  }
  PerfDebugf("The setting _Nimbrel_Discovery_MaxConcurrentRoutinesForScans is set to %v", value);
  return value;
}

}  // namespace

MultipleInstancesResult AzureDiscovery::GetMultipleInstances(const std::vector<std::string>& ids,
                                                             const std::string& label) {
  const int64_t limit = ConcurrencyLimit();

  const int64_t threshold = maxSingleDiscoveryDevices;
  if (threshold > 0 && static_cast<int64_t>(ids.size()) >= threshold) {
    PerfDebugf("Azure Multi Discovery for too many devices (%v > %v); executing a Full Discovery", ids.size(),
               threshold);
    return GetMultipleInstancesFromScan(*this, ids, label);
  }

  if (ids.size() == 1) {
    PerfDebugf("Azure Discovery for '%v' and instance '%v' started", label, ids.front());
  } else {
    PerfDebugf("Azure Discovery for '%v' and '%v' instances started", label, ids.size());
  }

  auto session = createSession(label);
  if (!session) {
    LogErrorf("Azure Discovery for '%v' failed creating with error: %v", label, session.error());
    return {{}, ids, session.error()};
  }
  if (Status error = NewAzureCache(cacheHandler.CacheLocation, true); !error.ok()) {
    LogErrorf("Azure Discovery for '%v' failed allocating a new instance with error: %v", label, error);
    return {{}, ids, error};
  }
  AzureCache* cache = GetAzureCache();

  ByIdCall call(limit, std::move(*session));
  // Declared after the call: its destructor waits for the tasks, which use
  // the call, on every way out.
  TaskPool pool(ByIdThreads(limit, ids.size()));
  for (const std::string& id : ids) {
    pool.Post([this, cache, &call, &id, &label] { RunTask(*this, *cache, call, id, label); });
  }
  const Status tables = [&] {
    try {
      return retrieveCommonData(call.session, label, false);
    } catch (...) {
      // Tasks wait for the tables, and the pool for its tasks on the way out.
      call.TablesReady(true);
      throw;
    }
  }();
  std::vector<Fetched> parked = call.TablesReady(!tables.ok());
  if (!tables.ok()) {
    // Fetches still under way end first, so that their requests' debug
    // lines do not follow the line that ends the call.
    pool.Wait();
    LogErrorf("Azure Discovery for '%v' failed reviewing common data with error: %v", label, tables);
    return {{}, ids, tables};
  }
  for (const Fetched& fetched : parked) Report(*this, call, fetched, label);
  pool.Wait();

  MutexLock lock(call.resultMutex);
  if (ids.size() == 1) {
    PerfDebugf("Azure Discovery for '%v' and instance ID '%v' ended with '%v' instances found", label, ids.front(),
               call.found.size());
  } else {
    PerfDebugf("Azure Discovery for '%v' and '%v' instance IDs ended with '%v' instances found", label, ids.size(),
               call.found.size());
  }
  return {std::move(call.found), std::move(call.notFound), std::nullopt};
}

SingleInstanceResult AzureDiscovery::GetSingleInstance(const std::string& id, const std::string& label) {
  MultipleInstancesResult result = GetMultipleInstances({id}, label);
  InstancePtr first = result.instances.empty() ? nullptr : result.instances.front();
  return {std::move(first), std::move(result.error)};
}

MultipleInstancesResult GetMultipleInstancesFromScan(CloudDiscovery& backend, const std::vector<std::string>& ids,
                                                     const std::string& label) {
  ScanResult scan = backend.Scan(label);
  if (scan.instances.empty()) return {{}, ids, std::move(scan.error)};

  // A later record with the same device ID replaces an earlier one.
  std::unordered_map<std::string, InstancePtr> byDeviceId;
  byDeviceId.reserve(scan.instances.size());
  for (const InstancePtr& record : scan.instances) byDeviceId[record->GetDeviceID()] = record;

  MultipleInstancesResult result;
  for (const std::string& id : ids) {
    const auto it = byDeviceId.find(id);
    if (it != byDeviceId.end()) {
      LogDebugf("Instance ID '%v' for '%v' found in Scan", id, label);
      result.instances.push_back(it->second);
    } else {
      LogErrorf("Instance ID '%v' for '%v' not found in Scan", id, label);
      result.notFound.push_back(id);
    }
  }
  return result;
}

}  // namespace azd
