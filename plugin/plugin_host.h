// The C++ entry through which the plugin's run loop starts and stops the host
// interface, and tells it that a queued refresh has been carried out. These,
// with the nine C functions of plugin.h, are all the shared library exports.
//
// Thread-safety: StartPluginHostInterface and StopPluginHostInterface are
// meant for the run loop's own thread; RefreshCarriedOut may run on any
// thread, also while host calls arrive.
#pragma once

#include <cstddef>
#include <memory>

#include "base/error.h"
#include "log/log.h"
#include "plugin/plugin.h"
#include "records/plugin_command.h"
#include "records/plugin_store.h"

namespace azd {

struct PluginHostOptions {
  std::shared_ptr<HostServices> services;  // required
  std::shared_ptr<PluginStore> store;      // may be absent
  // How many messages each queue holds before a post waits for the run loop.
  size_t queueCapacity = 64;
};

// Creates the five queues and sets hostServices, pluginStore and then
// pluginQueues, so that a host call that finds the queues also finds the
// rest. Fails without services or while queues already exist.
AZD_PLUGIN_EXPORT Result<std::shared_ptr<PluginQueues>> StartPluginHostInterface(PluginHostOptions options);

// Removes the queues, so that later host calls are refused, and closes them,
// so that nothing waits on them any more. The refresh bookkeeping is reset;
// hostServices and pluginStore stay as they are.
AZD_PLUGIN_EXPORT void StopPluginHostInterface();

// To be called once the refresh a command asked for has been carried out:
// a refresh of every device clears refreshAllInExecution, a refresh of single
// devices removes their IDs from refreshIDs. Actions change nothing.
AZD_PLUGIN_EXPORT void RefreshCarriedOut(const PluginCommand& command);

// The library's own logger: threshold and output descriptor (2 is standard
// error; the logger owns any other descriptor from then on).
AZD_PLUGIN_EXPORT void SetPluginLogging(LogLevel level, int fd);

}  // namespace azd
