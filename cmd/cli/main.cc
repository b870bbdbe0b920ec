// The azure-discovery console program: start-up, the Azure back end, the run.
#include <string>
#include <vector>

#include "azure-plugin/discovery/azure_discovery.h"
#include "common/cli.h"
#include "common/os_services.h"

namespace {

// The cache lies next to the executable, or in the current directory when
// the executable's path is unknown.
std::string CachePath() {
  const std::string executable = azd::ExecutablePath();
  return azd::JoinPath(executable.empty() ? "." : azd::DirName(executable), "cache.db");
}

}  // namespace

int main(int argc, char** argv) {
  azd::credentialSample = std::string(azd::kCredentialSample);
  const std::string cachePath = CachePath();
  azd::SetCommandLine(std::vector<std::string>(argv, argv + argc));
  azd::getArguments();
  azd::AzureDiscovery discovery(azd::cliOptions.credentialsFile, cachePath);
  azd::CliRun(discovery);
  return 0;
}
