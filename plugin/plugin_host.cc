#include "plugin/plugin_host.h"

#include <mutex>
#include <utility>

namespace azd {

namespace {
std::mutex startStopMutex;  // serialises start and stop; taken before pluginQueuesMutex
}  // namespace

Result<std::shared_ptr<PluginQueues>> StartPluginHostInterface(PluginHostOptions options) {
  if (!options.services) return Fail("the host interface needs host services", ErrorCode::Input);
  std::lock_guard guard(startStopMutex);
  if (currentHostInterface().queues) return Fail("the host interface is already started", ErrorCode::Input);
  auto queues = std::make_shared<PluginQueues>(options.queueCapacity);
  hostServices = options.services;
  pluginStore = std::move(options.store);
  publishHostInterface(HostInterface{queues, std::move(options.services)});
  return queues;
}

void StopPluginHostInterface() {
  std::lock_guard guard(startStopMutex);
  HostInterface host = currentHostInterface();
  publishHostInterface(HostInterface{});
  if (host.queues) host.queues->Close();
  refreshAllInExecution.store(false);
  std::lock_guard idsGuard(refreshIDsMutex);
  refreshIDs.reset();
}

void RefreshCarriedOut(const PluginCommand& command) {
  if (command.Command != "refresh") return;
  if (command.DeviceIDs.empty()) {
    refreshAllInExecution.store(false);
    return;
  }
  std::lock_guard guard(refreshIDsMutex);
  if (!refreshIDs) return;
  for (const auto& id : command.DeviceIDs) refreshIDs->erase(id);
}

void SetPluginLogging(LogLevel level, int fd) {
  SetLogLevel(level);
  SetLogOutputFd(fd);
}

}  // namespace azd
