// The messages a plugin host's callbacks post for the run loop: the command
// on the Commands queue and the client-side setting. The store setting is in
// plugin_store.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "records/endpoint_id.h"

namespace azd {

struct PluginCommand {
  uint64_t ActionArg3 = 0;  // the host's word, carried unchanged for an action
  std::string Command;      // "refresh" or "action"
  uint64_t ActionArg2 = 0;  // the host's word, carried unchanged for an action
  std::string Script;       // the action script; empty for a refresh
  EndpointID Endpoint;
  std::vector<std::string> DeviceIDs;  // one untrimmed ID, or none for a refresh of all devices
};

// A refresh of the endpoint's device.
PluginCommand CreateRefreshDeviceCommand(const EndpointID& endpoint);
// A refresh of every device: only the endpoint's PluginID is set.
PluginCommand CreateRefreshAllCommand(const std::string& pluginID);
// An action script to run on the endpoint's device.
PluginCommand CreateActionCommand(const EndpointID& endpoint, const std::string& script, uint64_t actionArg2,
                                  uint64_t actionArg3);

struct ClientSetting {
  std::string Name;
  std::string Value;
  bool Exists = false;   // the setting exists on the host
  bool Checked = false;  // the setting has been looked up
  bool NoLog = false;    // the host asks that the value not be logged
  std::chrono::system_clock::time_point LastCheck{};  // the zero time when not set
};

}  // namespace azd
