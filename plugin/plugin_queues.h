// The five queues through which the host's callbacks reach the run loop.
//
// Thread-safety: the queues are safe for concurrent use; the record itself
// does not change after it is made.
#pragma once

#include <cstddef>
#include <vector>

#include "plugin/blocking_queue.h"
#include "records/plugin_command.h"
#include "records/plugin_store.h"

namespace azd {

struct PluginQueues {
  explicit PluginQueues(size_t capacity)
      : Commands(capacity),
        Terminate(capacity),
        ClientSettings(capacity),
        StoreSettings(capacity),
        AllPluginSettings(capacity) {}

  BlockingQueue<PluginCommand> Commands;
  BlockingQueue<int> Terminate;  // carries the number 1
  BlockingQueue<ClientSetting> ClientSettings;
  BlockingQueue<StoreSetting> StoreSettings;
  BlockingQueue<std::vector<StoreSetting>> AllPluginSettings;

  void Close() {
    Commands.Close();
    Terminate.Close();
    ClientSettings.Close();
    StoreSettings.Close();
    AllPluginSettings.Close();
  }
};

}  // namespace azd
