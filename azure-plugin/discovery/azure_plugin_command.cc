#include "azure-plugin/discovery/azure_plugin_command.h"

namespace azd {

// Nothing in the back end refers to this value yet, so the build keeps this
// object in every link explicitly (see this directory's CMakeLists.txt).
const StartupPattern exitCodePattern AZD_STARTUP_ORDER(kStartupOrderExitCodePattern) =
    RunAtStartup([] { return StartupPattern(R"(\b(?i)exit code(?-i) ?[:=] ?(-?[0-9]+)\b)"); });

}  // namespace azd
