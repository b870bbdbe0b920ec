// Discovery by VM ID: each requested ID is looked up in the instance cache
// and its machine fetched directly, in concurrent tasks bounded by a
// counting gate; too many IDs at once turn into one full discovery.
#include "azure-plugin/discovery/discovery_by_id.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "azure-plugin/discovery/azure_discovery.h"
#include "azure-plugin/discovery/azure_instance.h"
#include "azure-plugin/discovery/instance_cache.h"
#include "azure-plugin/discovery/task_gate.h"
#include "common/cli.h"
#include "common/log.h"
#include "common/perf_log.h"
#include "common/plugin_store.h"

namespace azd {

std::function<void(const std::string& vmId)> byIdTaskProbe;

std::string DescribeCallStack() {
  void* frames[64];
  const int count = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += '\n';
    text += symbols ? symbols.get()[i] : "?";
  }
  return text;
}

namespace {

// What the tasks of one GetMultipleInstances call share. Tasks run on threads
// of their own and keep it alive until their very last act, giving the slot
// back, which may come after the starter has returned.
struct ByIdCall {
  ByIdCall(int64_t limit, azureSession session) : gate(limit), session(std::move(session)) {}

  CountingGate gate;
  TaskCounter tasks;
  const azureSession session;

  std::mutex resultMutex;  // guards found and notFound
  std::vector<InstancePtr> found;
  std::vector<std::string> notFound;

  void Found(InstancePtr record) {
    std::lock_guard lock(resultMutex);
    found.push_back(std::move(record));
  }
  void NotFound(const std::string& id) {
    std::lock_guard lock(resultMutex);
    notFound.push_back(id);
  }
};

bool HasTextName(const nlohmann::json& vm) {
  if (!vm.is_object()) return false;
  const auto it = vm.find("name");
  return it != vm.end() && it->is_string();
}

void DiscoverOne(AzureDiscovery& discovery, AzureCache& cache, ByIdCall& call, const std::string& id,
                 const std::string& label) {
  LogDebugf("Getting instance ID '%v' for %v", id, label);

  Result<CachedVMLocation> location = Fail("");
  {
    std::shared_lock lock(discoveryLock);
    location = cache.Get(id, label);
  }
  if (!location) {
    LogDebugf("Instance with id '%v' cannot be found in cache for user '%v': %v", id, label, location.error());
    call.NotFound(id);
    return;
  }
  if (byIdTaskProbe) byIdTaskProbe(id);

  const std::string& group = location->ResourceGroup;
  auto vm = call.session.vmClient.Get(group, location->VmName);
  if (!vm || !HasTextName(*vm)) {
    const std::string why = vm ? "the virtual machine answer has no name" : vm.error().message;
    LogErrorf("Error '%v' getting vm for instance ID '%v' for %v", why, id, label);
    call.NotFound(id);
    return;
  }
  auto view = call.session.vmClient.InstanceView(group, (*vm)["name"].get<std::string>());
  if (!view) {
    LogErrorf("Error '%v' getting instanceView for instance ID '%v' for %v", view.error(), id, label);
    call.NotFound(id);
    return;
  }
  call.Found(NewAzureInstanceFromVM(*vm, group, discovery, *view, discovery.CredentialsLabel()));
}

// One task: the discovery of one ID, then the three closing acts.
void RunTask(AzureDiscovery& discovery, AzureCache& cache, const std::shared_ptr<ByIdCall>& call,
             const std::string& id, const std::string& label) {
  try {
    DiscoverOne(discovery, cache, *call, id, label);
  } catch (const std::exception& e) {
    LogError("Panic Error in Scan goroutine:", e.what());
    LogError("Stacktrace from panic: \n", DescribeCallStack());
  } catch (...) {
    LogError("Panic Error in Scan goroutine:", "unknown exception");
    LogError("Stacktrace from panic: \n", DescribeCallStack());
  }
  call->tasks.Done();
  call->gate.Give();
}

// The limit of concurrent tasks: 500, or the host store's setting.
int64_t ConcurrencyLimit() {
  const std::shared_ptr<PluginStore> store = pluginStore;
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
  if (auto error = NewAzureCache(cacheHandler.CacheLocation, true)) {
    LogErrorf("Azure Discovery for '%v' failed allocating a new instance with error: %v", label, *error);
    return {{}, ids, error};
  }
  AzureCache* cache = GetAzureCache();
  if (auto error = retrieveCommonData(*session, label, false)) {
    LogErrorf("Azure Discovery for '%v' failed reviewing common data with error: %v", label, *error);
    return {{}, ids, error};
  }

  auto call = std::make_shared<ByIdCall>(limit, std::move(*session));
  for (const std::string& id : ids) {
    call->gate.Take();
    call->tasks.Add();
    try {
      std::thread([this, cache, call, id, label] { RunTask(*this, *cache, call, id, label); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the task runs here instead, which only slows
      // the call down.
      RunTask(*this, *cache, call, id, label);
    }
  }
  call->tasks.WaitZero();

  std::lock_guard lock(call->resultMutex);
  if (ids.size() == 1) {
    PerfDebugf("Azure Discovery for '%v' and instance ID '%v' ended with '%v' instances found", label, ids.front(),
               call->found.size());
  } else {
    PerfDebugf("Azure Discovery for '%v' and '%v' instance IDs ended with '%v' instances found", label, ids.size(),
               call->found.size());
  }
  return {std::move(call->found), std::move(call->notFound), std::nullopt};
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
