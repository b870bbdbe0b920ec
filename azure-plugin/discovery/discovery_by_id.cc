// Discovery by VM ID: each requested ID is looked up in the instance cache
// and its machine fetched directly, many IDs at once; too many IDs at once
// turn into one full discovery.
//
// No thread waits for an answer: a few workers look IDs up and send the
// requests, and each answer is handled where it arrives. Hundreds of IDs in
// progress used to mean hundreds of threads, whose start, stacks and
// wake-ups cost more CPU than the requests themselves.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <unordered_map>

#include "azure-plugin/discovery/azure_discovery.h"
#include "azure-plugin/discovery/azure_instance.h"
#include "azure-plugin/discovery/instance_cache.h"
#include "azure-plugin/discovery/json_fields.h"
#include "azure-plugin/discovery/machine_feed.h"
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

// What one ID's fetch learned from the cache and Resource Manager. Fetches
// run while the network tables are still being listed (those listings are a
// few dozen round trips in a row, during which the machines' own requests
// would otherwise wait), and report only once the tables are ready, so that
// their lines and records are exactly those of a fetch started afterwards.
struct Fetched {
  std::string id;
  Result<CachedVMLocation> location = Fail("");
  Result<nlohmann::json> vm = Fail("");
  Result<nlohmann::json> view = Fail("");
  // An exception thrown while fetching, with the stack where it was caught.
  std::optional<std::pair<std::string, std::string>> panic;
};

// The workers of one call: they look IDs up, send requests, wait out
// retries and the read budget, and report. Beyond the requests a full
// discovery keeps in flight, more threads would only wait for the transport.
size_t ByIdWorkers(int64_t limit, size_t ids) {
  return std::min({static_cast<size_t>(limit), ids, kDefaultScanConcurrency});
}

// What one GetMultipleInstances call shares with its fetches. At most
// `limit` IDs are in progress at once; a fetch that finishes before the
// tables are ready is parked and frees its place, and at most `limit` are
// parked. Past that a finished fetch keeps its place until the tables are
// ready, so no more IDs start.
//
// Lifetime: the answers arrive on the transport's thread, which touches the
// call only under `mutex` and, for the ID it finishes, never after counting
// it finished; the workers are joined before anything else of the call goes.
// The destructor waits for every ID to be finished, on every way out.
struct ByIdCall {
  ByIdCall(AzureDiscovery& discovery, AzureCache& cache, azureSession session, const std::vector<std::string>& ids,
           const std::string& label, int64_t limit)
      : discovery(discovery),
        cache(cache),
        session(std::move(session)),
        ids(ids),
        label(label),
        limit(static_cast<size_t>(limit)),
        unfinished(ids.size()),
        pool(ByIdWorkers(limit, ids.size())) {}
  ~ByIdCall() { WaitFinished(); }
  ByIdCall(const ByIdCall&) = delete;
  ByIdCall& operator=(const ByIdCall&) = delete;

  AzureDiscovery& discovery;
  AzureCache& cache;
  const azureSession session;
  const std::vector<std::string>& ids;
  const std::string& label;
  const size_t limit;

  RecordPacker packer;
  Mutex resultMutex;
  std::vector<InstancePtr> found GUARDED_BY(resultMutex);
  std::vector<std::string> notFound GUARDED_BY(resultMutex);

  Mutex mutex;
  CondVar changed;  // an ID was finished, or a task waits for the caller to run it
  bool postedToIdlePool GUARDED_BY(mutex) = false;
  size_t next GUARDED_BY(mutex) = 0;        // the first ID not started
  size_t inProgress GUARDED_BY(mutex) = 0;  // started, neither parked nor finished
  size_t unfinished GUARDED_BY(mutex);      // not yet reported or dropped
  enum class Tables { Listing, Ready, Failed };
  Tables tables GUARDED_BY(mutex) = Tables::Listing;
  std::vector<Fetched> parked GUARDED_BY(mutex);
  std::vector<Fetched> held GUARDED_BY(mutex);  // finished with no room to park, keeping their places

  // Retries wait on a worker. The pool is the last member: it is joined
  // first, while everything its tasks use is still there.
  const arm::Pipeline::Poster post{[this](arm::Pipeline::Step step) {
    Post([step = std::move(step)] { step(true); });
  }};
  TaskPool pool;

  void Found(InstancePtr record) EXCLUDES(resultMutex) {
    MutexLock lock(resultMutex);
    found.push_back(std::move(record));
  }
  void NotFound(const std::string& id) EXCLUDES(resultMutex) {
    MutexLock lock(resultMutex);
    notFound.push_back(id);
  }

  // Returns once every ID is reported or dropped. The worker that finished
  // the last one may still be leaving its task; the pool, joined first when
  // the call goes, waits for it.
  void WaitFinished() EXCLUDES(mutex) {
    MutexLock lock(mutex);
    while (unfinished > 0) {
      if (postedToIdlePool) {
        postedToIdlePool = false;
        lock.Unlock();
        pool.Wait();
        lock.Lock();
        continue;
      }
      changed.Wait(mutex);
    }
  }

  void Post(std::function<void()> task) EXCLUDES(mutex) {
    MutexLock lock(mutex);
    PostLocked(std::move(task));
  }
  void PostLocked(std::function<void()> task) REQUIRES(mutex) {
    pool.Post(std::move(task));
    // A pool that could start no thread runs its tasks only in Wait: the
    // waiting caller's.
    if (pool.ThreadsStarted() == 0) {
      postedToIdlePool = true;
      changed.NotifyAll();
    }
  }

  // Counts n IDs finished; their places are given back by the caller.
  void FinishedLocked(size_t n) REQUIRES(mutex) {
    unfinished -= n;
    if (unfinished == 0) changed.NotifyAll();
  }
};

void StartFetches(ByIdCall& call) REQUIRES(call.mutex);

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

using FetchPtr = std::shared_ptr<Fetched>;

void Arrived(ByIdCall& call, FetchPtr fetched);

// Notes the exception being handled as the fetch's panic; called inside a
// catch block.
void NotePanic(Fetched& fetched) { fetched.panic.emplace(CurrentExceptionText(), DescribeCallStack()); }

// The instance view of a machine whose Get named it; on a worker.
void StartInstanceView(ByIdCall& call, FetchPtr fetched, const std::string& name) {
  try {
    call.session.vmClient.StartInstanceView(fetched->location->ResourceGroup, name, &InstanceViewShape(), call.post,
                                            [&call, fetched](Result<nlohmann::json> view) {
                                              fetched->view = std::move(view);
                                              Arrived(call, fetched);
                                            });
  } catch (...) {
    // Thrown before the request was sent: its completion never runs.
    NotePanic(*fetched);
    Arrived(call, std::move(fetched));
  }
}

// The machine's Get answered; where it arrives, which must not wait.
void MachineArrived(ByIdCall& call, FetchPtr fetched, Result<nlohmann::json> vm) {
  std::optional<std::string> name;
  try {
    fetched->vm = std::move(vm);
    if (fetched->vm) name = TextAt(*fetched->vm, {"name"});
  } catch (...) {
    NotePanic(*fetched);
  }
  if (!name || fetched->panic) {
    Arrived(call, std::move(fetched));
    return;
  }
  ProcessDiscoveryProgress().machinesFound.fetch_add(1, std::memory_order_relaxed);
  // Sending may wait for the read budget or a sign-in: on a worker.
  call.Post([&call, fetched = std::move(fetched), name = std::move(*name)] { StartInstanceView(call, fetched, name); });
}

// The cache lookup and the first request of one ID; on a worker. Logs
// nothing: the lines come with the report.
void BeginFetch(ByIdCall& call, const std::string& id) {
  auto fetched = std::make_shared<Fetched>(Fetched{.id = id});
  bool tablesFailed = false;
  {
    MutexLock lock(call.mutex);
    tablesFailed = call.tables == ByIdCall::Tables::Failed;
  }
  if (tablesFailed) {
    Arrived(call, std::move(fetched));  // dropped
    return;
  }
  try {
    {
      ReaderLock lock(discoveryLock);
      fetched->location = call.cache.Get(id, call.label);
    }
    if (fetched->location) {
      if (byIdTaskProbe) byIdTaskProbe(id);
      call.session.vmClient.StartGet(fetched->location->ResourceGroup, fetched->location->VmName,
                                     &VirtualMachineShape(), call.post,
                                     [&call, fetched](Result<nlohmann::json> vm) {
                                       MachineArrived(call, fetched, std::move(vm));
                                     });
      return;
    }
  } catch (...) {
    // Thrown before the request was sent: its completion never runs.
    NotePanic(*fetched);
  }
  Arrived(call, std::move(fetched));
}

// The lines and the record of one fetched ID, in the order a task that
// fetched and converted in one go would write them.
void Report(ByIdCall& call, const Fetched& fetched) {
  const std::string& id = fetched.id;
  const std::string& label = call.label;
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
    call.Found(call.packer.Pack(*NewAzureInstanceFromVM(*vm, fetched.location->ResourceGroup, call.discovery.Tables(),
                                                        *fetched.view, call.discovery.CredentialsLabel())));
  } catch (...) {
    LogPanic(CurrentExceptionText(), DescribeCallStack());
  }
}

// Starts IDs while there is room and the tables have not failed: once they
// have, nothing fetched is reported, so the IDs not yet started are not
// fetched at all.
void StartFetches(ByIdCall& call) {
  while (call.tables != ByIdCall::Tables::Failed && call.inProgress < call.limit && call.next < call.ids.size()) {
    ++call.inProgress;
    call.PostLocked([&call, &id = call.ids[call.next++]] { BeginFetch(call, id); });
  }
}

// A fetch ended; where it ended, which must not wait. Parked, held, dropped
// or handed to a worker to report.
void Arrived(ByIdCall& call, FetchPtr fetched) {
  MutexLock lock(call.mutex);
  if (call.tables == ByIdCall::Tables::Listing) {
    if (call.parked.size() < call.limit) {
      call.parked.push_back(std::move(*fetched));
      --call.inProgress;
      StartFetches(call);
    } else {
      call.held.push_back(std::move(*fetched));
    }
    return;
  }
  if (call.tables == ByIdCall::Tables::Failed) {
    --call.inProgress;
    call.FinishedLocked(1);
    return;
  }
  call.PostLocked([&call, fetched = std::move(fetched)] {
    Report(call, *fetched);
    MutexLock lock(call.mutex);
    --call.inProgress;
    StartFetches(call);
    call.FinishedLocked(1);
  });
}

// Marks the tables ready (or failed) and hands over the fetches that waited
// for them, parked ones first; the held ones give back their places.
std::vector<Fetched> TablesReady(ByIdCall& call, bool failed) EXCLUDES(call.mutex) {
  std::vector<Fetched> waited;
  MutexLock lock(call.mutex);
  call.tables = failed ? ByIdCall::Tables::Failed : ByIdCall::Tables::Ready;
  waited.swap(call.parked);
  std::move(call.held.begin(), call.held.end(), std::back_inserter(waited));
  call.inProgress -= call.held.size();
  call.held.clear();
  if (failed) {
    // Neither the waiting fetches nor the IDs not started are reported.
    call.FinishedLocked(waited.size() + (call.ids.size() - call.next));
    call.next = call.ids.size();
    waited.clear();
  } else {
    StartFetches(call);
  }
  return waited;
}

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

  ByIdCall call(*this, *cache, std::move(*session), ids, label, limit);
  {
    MutexLock lock(call.mutex);
    StartFetches(call);
  }
  const Status tables = [&] {
    try {
      return retrieveCommonData(call.session, label, false);
    } catch (...) {
      // The call's destructor waits for the fetches under way.
      TablesReady(call, true);
      throw;
    }
  }();
  std::vector<Fetched> waited = TablesReady(call, !tables.ok());
  if (!tables.ok()) {
    // Fetches still under way end first, so that their requests' debug
    // lines do not follow the line that ends the call.
    call.WaitFinished();
    LogErrorf("Azure Discovery for '%v' failed reviewing common data with error: %v", label, tables);
    return {{}, ids, tables};
  }
  for (const Fetched& fetched : waited) {
    Report(call, fetched);
    MutexLock lock(call.mutex);
    call.FinishedLocked(1);
  }
  call.WaitFinished();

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
