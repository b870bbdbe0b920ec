/*
 * Builds the queue messages for refreshes and actions, setting fields by name and leaving the rest
 * at their defaults, so a refresh carries no script and zero action words.
 */
#include "records/plugin_command.h"

namespace azd {

PluginCommand CreateRefreshDeviceCommand(const EndpointID& endpoint) {
  PluginCommand command;
  command.Command = "refresh";
  command.Endpoint = endpoint;
  // The list gets one entry even when the endpoint's DeviceID is empty, because a list without
  // entries means all devices.
  command.DeviceIDs = {endpoint.DeviceID};
  return command;
}

PluginCommand CreateRefreshAllCommand(const std::string& pluginID) {
  PluginCommand command;
  command.Command = "refresh";
  command.Endpoint.PluginID = pluginID;
  return command;
}

PluginCommand CreateActionCommand(const EndpointID& endpoint, const std::string& script, uint64_t actionArg2,
                                  uint64_t actionArg3) {
  PluginCommand command;
  command.ActionArg3 = actionArg3;
  command.Command = "action";
  command.ActionArg2 = actionArg2;
  command.Script = script;
  command.Endpoint = endpoint;
  command.DeviceIDs = {endpoint.DeviceID};
  return command;
}

}  // namespace azd
