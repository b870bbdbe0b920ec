#!/bin/sh
# Compares the symbols the plugin library exports with the expected list: the
# dynamic symbol table of the ELF library, the export table of the DLL.
set -eu
case "$1" in
  *.dll)
    # objdump lists the export names under "[Ordinal/Name Pointer] Table" as
    # "[   n] name"; the C++ entries keep their Itanium names on MinGW.
    objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
    names=$("$objdump" -p "$1" | awk '/\[Ordinal\/Name Pointer\] Table/ {t = 1; next} t && /^\t\[ *[0-9]+\] / {print $NF; next} t {t = 0}')
    ;;
  *)
    names=$(nm -D --defined-only "$1" | awk '{print $3}')
    ;;
esac
got=$(printf '%s\n' "$names" | c++filt | LC_ALL=C sort)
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
