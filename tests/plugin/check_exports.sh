#!/bin/sh
# Compares the dynamic symbols the plugin library defines with the expected list.
set -eu
got=$(nm -D --defined-only "$1" | awk '{print $3}' | c++filt | LC_ALL=C sort)
want=$(LC_ALL=C sort <<'LIST'
AllPluginSettingsCallback
CancelAction
ClientSettingCallback
ExecuteActionScript
ReRegisterAllDevices
RequestAllDeviceRefresh
RequestDeviceRefresh
StoreSettingCallback
TerminatePlugin
azd::RefreshCarriedOut(azd::PluginCommand const&)
azd::SetPluginLogging(azd::LogLevel, int)
azd::StartPluginHostInterface(azd::PluginHostOptions)
azd::StopPluginHostInterface()
LIST
)
if [ "$got" != "$want" ]; then
  echo "exported symbols differ:"
  printf '%s\n' "$got" > /tmp/azd-exports-got.$$
  printf '%s\n' "$want" | diff - /tmp/azd-exports-got.$$ || true
  rm -f /tmp/azd-exports-got.$$
  exit 1
fi
echo "exports as expected"
