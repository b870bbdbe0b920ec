#include "plugin/plugin.h"

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/task_pool.h"
#include "base/text_format.h"
#include "log/log.h"
#include "records/plugin_command.h"

namespace azd {

std::atomic<bool> refreshAllInExecution{false};
Mutex refreshIDsMutex;
std::optional<std::unordered_set<std::string>> refreshIDs;

namespace {

Mutex pluginQueuesMutex;
std::shared_ptr<PluginQueues> pluginQueues GUARDED_BY(pluginQueuesMutex);
std::shared_ptr<HostServices> callbackServices GUARDED_BY(pluginQueuesMutex);

// Takes refreshIDsMutex and makes sure refreshIDs exists; the caller
// releases the lock.
void initializeAndLockIDsMap() ACQUIRE(refreshIDsMutex) {
  refreshIDsMutex.Lock();
  if (!refreshIDs) refreshIDs.emplace();
}

// Only tab, space and line feed count as blanks here; a carriage return stays.
std::string_view trimDeviceID(std::string_view id) {
  constexpr std::string_view kBlanks = "\t \n";
  const size_t first = id.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = id.find_last_not_of(kBlanks);
  return id.substr(first, last - first + 1);
}

// Runs one exported function: refuses it while no queues exist, and keeps
// every exception on this side of the C boundary.
template <class Body>
uint64_t serveHostCall(const char* function, Body&& body) {
  try {
    HostInterface host = currentHostInterface();
    if (!host.queues) {
      LogErrorf("The plugin queues do not exist yet; ignoring the call to %v", function);
      return 1;
    }
    return body(host);
  } catch (const std::exception& e) {
    LogErrorf("The call to %v failed: %v", function, e.what());
  } catch (...) {
    LogErrorf("The call to %v failed", function);
  }
  return 1;
}

// The thread that posts onto one queue, started at its first post: the
// posts of a queue go in the order the host made them, and one waiting on a
// full queue holds back only later posts to the same queue, never those to
// another. Never destroyed: a post may wait on a queue that nobody drains any
// more, and neither the exit nor the unloading of the library may wait for it.
template <auto Queue>
TaskPool& postingPool() {
  static auto* const pool = new TaskPool(1);
  return *pool;
}

// Hands the value to the queue's posting thread and returns at once; the
// task keeps the queues alive until the value is accepted or the queues
// close.
template <auto Queue, class T>
void postFromTask(std::shared_ptr<PluginQueues> queues, T value, const char* function) {
  postingPool<Queue>().Post([queues = std::move(queues), value = std::move(value), function]() mutable {
    try {
      ((*queues).*Queue).Post(std::move(value));
    } catch (const std::exception& e) {
      LogErrorf("The call to %v failed: %v", function, e.what());
    }
  });
}

uint64_t requestRefreshAll(const HostInterface& host) {
  if (refreshAllInExecution.exchange(true)) {
    LogDebug("RefreshAll already in execution; ignoring the request");
    return 0;
  }
  size_t queued = 0;
  {
    MutexLock guard(refreshIDsMutex);
    if (refreshIDs) queued = refreshIDs->size();
  }
  LogDebugf("Queueing refreshAll; totally queued: %v", queued + 1);
  const std::string pluginID = host.services->GetPluginID();
  host.queues->Commands.Post(CreateRefreshAllCommand(pluginID));
  return 0;
}

}  // namespace

void publishHostInterface(HostInterface host) {
  MutexLock guard(pluginQueuesMutex);
  pluginQueues = std::move(host.queues);
  callbackServices = std::move(host.services);
}

HostInterface currentHostInterface() {
  MutexLock guard(pluginQueuesMutex);
  return HostInterface{pluginQueues, callbackServices};
}

bool refreshInExecution(const std::string& deviceID) {
  if (refreshAllInExecution.load()) {
    LogDebugf("RefreshAll already in execution; ignoring the request for %v", deviceID);
    return true;
  }
  initializeAndLockIDsMap();
  MutexLock guard(refreshIDsMutex, std::adopt_lock);
  if (refreshIDs->contains(deviceID)) {
    LogDebugf("Refresh for %v already in execution; ignoring the request", deviceID);
    return true;
  }
  refreshIDs->insert(deviceID);
  LogDebugf("Queueing refresh for %v; totally queued: %v", deviceID, refreshIDs->size());
  return false;
}

}  // namespace azd

using namespace azd;

// The definitions below must have the types hosts are given for dlsym.
static_assert(std::is_same_v<decltype(&TerminatePlugin), AzdTerminatePluginFn>);
static_assert(std::is_same_v<decltype(&ReRegisterAllDevices), AzdReRegisterAllDevicesFn>);
static_assert(std::is_same_v<decltype(&RequestAllDeviceRefresh), AzdRequestAllDeviceRefreshFn>);
static_assert(std::is_same_v<decltype(&RequestDeviceRefresh), AzdRequestDeviceRefreshFn>);
static_assert(std::is_same_v<decltype(&ExecuteActionScript), AzdExecuteActionScriptFn>);
static_assert(std::is_same_v<decltype(&CancelAction), AzdCancelActionFn>);
static_assert(std::is_same_v<decltype(&ClientSettingCallback), AzdClientSettingCallbackFn>);
static_assert(std::is_same_v<decltype(&StoreSettingCallback), AzdStoreSettingCallbackFn>);
static_assert(std::is_same_v<decltype(&AllPluginSettingsCallback), AzdAllPluginSettingsCallbackFn>);

extern "C" {

uint64_t AZD_PLUGIN_CALL TerminatePlugin(void) {
  return serveHostCall("TerminatePlugin", [](const HostInterface& host) -> uint64_t {
    LogInfo("The plugin has been required to exit");
    postFromTask<&PluginQueues::Terminate>(host.queues, 1, "TerminatePlugin");
    return 0;
  });
}

uint64_t AZD_PLUGIN_CALL ReRegisterAllDevices(void) { return serveHostCall("ReRegisterAllDevices", requestRefreshAll); }

uint64_t AZD_PLUGIN_CALL RequestDeviceRefresh(const HostEndpoint* endpoint, uint64_t /*ignored*/) {
  return serveHostCall("RequestDeviceRefresh", [endpoint](const HostInterface& host) -> uint64_t {
    EndpointID id = GetEndpointID(endpoint);
    if (trimDeviceID(id.DeviceID).empty()) {
      LogError("Received 'Refresh' command for endpoint with empty device ID. Ignoring");
      return 0;
    }
    if (refreshInExecution(id.DeviceID)) return 0;
    host.queues->Commands.Post(CreateRefreshDeviceCommand(id));
    return 0;
  });
}

uint64_t AZD_PLUGIN_CALL RequestAllDeviceRefresh(uint64_t /*ignored*/) {
  return serveHostCall("RequestAllDeviceRefresh", requestRefreshAll);
}

uint64_t AZD_PLUGIN_CALL ExecuteActionScript(const HostEndpoint* endpoint, uint64_t actionArg2,
                                             uint64_t actionArg3, uint64_t /*ignored*/, const UTF8String* script) {
  return serveHostCall("ExecuteActionScript", [=](const HostInterface& host) -> uint64_t {
    EndpointID id = GetEndpointID(endpoint);
    if (trimDeviceID(id.DeviceID).empty()) {
      LogError("Received 'Action' command for endpoint with empty device ID. Ignoring");
      return 1;
    }
    const std::string scriptText = GetStringFromUTF8String(script);
    host.queues->Commands.Post(CreateActionCommand(id, scriptText, actionArg2, actionArg3));
    return 0;
  });
}

uint64_t AZD_PLUGIN_CALL CancelAction(uint64_t /*ignored1*/, uint64_t /*ignored2*/) {
  return serveHostCall("CancelAction", [](const HostInterface&) -> uint64_t { return 1; });
}

uint64_t AZD_PLUGIN_CALL ClientSettingCallback(uint64_t /*ignored*/, const UTF8String* name,
                                               const UTF8String* value, uint64_t exists) {
  return serveHostCall("ClientSettingCallback", [=](const HostInterface& host) -> uint64_t {
    ClientSetting setting;
    setting.Name = GetStringFromUTF8String(name);
    setting.Value = GetStringFromUTF8String(value);
    setting.Exists = exists != 0;
    setting.Checked = true;
    setting.NoLog = false;
    postFromTask<&PluginQueues::ClientSettings>(host.queues, std::move(setting), "ClientSettingCallback");
    return 0;
  });
}

uint64_t AZD_PLUGIN_CALL StoreSettingCallback(const UTF8String* name, const UTF8String* value, uint64_t noLog,
                                              uint64_t effectiveDate) {
  return serveHostCall("StoreSettingCallback", [=](const HostInterface& host) -> uint64_t {
    StoreSetting setting;
    setting.Name = GetStringFromUTF8String(name);
    setting.Value = GetStringFromUTF8String(value);
    setting.EffectiveDate = effectiveDate;
    // Only the word 1 asks for no logging here, unlike the list callback.
    setting.NoLog = noLog == 1;
    postFromTask<&PluginQueues::StoreSettings>(host.queues, std::move(setting), "StoreSettingCallback");
    return 0;
  });
}

uint64_t AZD_PLUGIN_CALL AllPluginSettingsCallback(const UTF8String* names, const UTF8String* values,
                                                   const uint64_t* noLogs, const uint64_t* effectiveDates,
                                                   uint64_t count) {
  return serveHostCall("AllPluginSettingsCallback", [=](const HostInterface& host) -> uint64_t {
    // No reserve(count): the count is the host's and is only trusted as far
    // as the elements actually read.
    std::vector<StoreSetting> settings;
    for (uint64_t i = 0; i < count; ++i) {
      Result<std::string> name = GetStringFromArrayAtIndex(names, count, i);
      Result<std::string> value = GetStringFromArrayAtIndex(values, count, i);
      Result<bool> noLog = GetBoolFromArrayAtIndex(noLogs, count, i);
      Result<uint64_t> date = GetUint64FromArrayAtIndex(effectiveDates, count, i);
      for (const Error* error : {name ? nullptr : &name.error(), value ? nullptr : &value.error(),
                                 noLog ? nullptr : &noLog.error(), date ? nullptr : &date.error()}) {
        if (error == nullptr) continue;
        // A partial list would read as settings removed on the host, so the
        // whole list is refused.
        LogErrorf("Refused the plugin settings from the host: element %v: %v", i, *error);
        return 1;
      }
      StoreSetting setting;
      setting.Name = std::move(*name);
      setting.Value = std::move(*value);
      setting.EffectiveDate = *date;
      setting.NoLog = *noLog;
      settings.push_back(std::move(setting));
    }
    postFromTask<&PluginQueues::AllPluginSettings>(host.queues, std::move(settings),
                                                    "AllPluginSettingsCallback");
    return 0;
  });
}

}  // extern "C"
