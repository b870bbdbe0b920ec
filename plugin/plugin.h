// The functions a plugin host calls, with C linkage. None does the work
// itself: each copies the host's records and posts a message on one of the
// queues of PluginQueues for the run loop, or answers at once.
//
// Every function takes only 64-bit words and pointers and gives one 64-bit
// word; any host thread may call any of them, several at once. A call that
// arrives while no queues exist posts nothing, writes an error line and
// answers 1.
//
// Refresh requests are de-duplicated: refreshIDs holds the device IDs whose
// refresh is queued and refreshAllInExecution tells that a refresh of every
// device is queued. Only the run loop clears them (RefreshCarriedOut in
// plugin_host.h), once the refresh has been carried out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include <azure_discovery_plugin.h>

#include "base/mutex.h"
#include "host_records/host_records.h"
#include "plugin/plugin_queues.h"

// The nine exported functions are declared in azure_discovery_plugin.h, the
// header hosts compile against; this file only adds the C++ side.
#define AZD_PLUGIN_EXPORT __attribute__((visibility("default")))

namespace azd {

// Tested and set in one atomic step by the two refresh-all functions.
extern std::atomic<bool> refreshAllInExecution;

// Guards refreshIDs, which is created on first use. Never held while posting
// or while calling the host services.
extern Mutex refreshIDsMutex;
extern std::optional<std::unordered_set<std::string>> refreshIDs GUARDED_BY(refreshIDsMutex);

// True when the refresh of deviceID must be ignored: a refresh of every
// device or of this device (exact comparison) is already queued. Otherwise
// records deviceID as queued.
bool refreshInExecution(const std::string& deviceID) EXCLUDES(refreshIDsMutex);

// What the callbacks post to and ask: pluginQueues and the host services,
// published together so that a callback that finds the queues also finds the
// services. Both are absent before the host interface starts.
struct HostInterface {
  std::shared_ptr<PluginQueues> queues;
  std::shared_ptr<HostServices> services;
};
void publishHostInterface(HostInterface host);
HostInterface currentHostInterface();

}  // namespace azd
