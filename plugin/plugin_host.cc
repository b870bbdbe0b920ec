/*
 * Publishes and withdraws the queues and services that host callbacks look up, and clears the
 * refresh marks those callbacks set. Start and stop run one at a time under startStopMutex, which
 * RefreshCarriedOut does not take.
 */
#include "plugin/plugin_host.h"

#include <utility>

#include "base/mutex.h"

namespace azd {

namespace {
Mutex startStopMutex;  // serialises start and stop; taken before pluginQueuesMutex
}  // namespace

Result<std::shared_ptr<PluginQueues>> StartPluginHostInterface(PluginHostOptions options) {
  if (!options.services) return Fail("the host interface needs host services", ErrorCode::Input);
  MutexLock guard(startStopMutex);
  if (currentHostInterface().queues) return Fail("the host interface is already started", ErrorCode::Input);
  auto queues = std::make_shared<PluginQueues>(options.queueCapacity);
  hostServices.Store(options.services);
  pluginStore.Store(std::move(options.store));
  publishHostInterface(HostInterface{queues, std::move(options.services)});
  return queues;
}

void StopPluginHostInterface() {
  MutexLock guard(startStopMutex);
  HostInterface host = currentHostInterface();
  // Withdrawn before closing: a callback that looks from here on finds no queues, and one that
  // already holds them meets closed ones.
  publishHostInterface(HostInterface{});
  if (host.queues) host.queues->Close();
  refreshAllInExecution.store(false);
  MutexLock idsGuard(refreshIDsMutex);
  refreshIDs.reset();
}

void RefreshCarriedOut(const PluginCommand& command) {
  if (command.Command != "refresh") return;
  // An empty ID list stands for every device. With IDs a and b, only those two marks go and
  // refreshAllInExecution stays.
  if (command.DeviceIDs.empty()) {
    refreshAllInExecution.store(false);
    return;
  }
  MutexLock guard(refreshIDsMutex);
  if (!refreshIDs) return;
  for (const auto& id : command.DeviceIDs) refreshIDs->erase(id);
}

void SetPluginLogging(LogLevel level, int fd) {
  SetLogLevel(level);
  SetLogOutputFd(fd);
}

}  // namespace azd
