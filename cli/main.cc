// The azure-discovery console program: start-up, the Azure back end, the run.
#include <memory>
#include <string>
#include <vector>

#include "azure-plugin/discovery/azure_discovery.h"
#include "base/progress.h"
#include "cli/cli_options.h"
#include "cli/run_modes.h"
#include "cli/startup.h"
#include "cli/terminal_progress.h"
#include "os/env.h"
#include "os/os_services.h"

namespace {

// The cache lies next to the executable, or in the current directory when
// the executable's path is unknown.
std::string CachePath() {
  const std::string executable = azd::ExecutablePath();
  return azd::JoinPath(executable.empty() ? "." : azd::DirName(executable), "cache.db");
}

}  // namespace

int main(int argc, char** argv) {
  // glibc gives threads that meet a busy arena one of their own, up to eight
  // per core; a full discovery's dozens of request threads then spread their
  // short-lived answers over many arenas, each keeping its freed pages. Two
  // arenas gave 2 to 25 MB less peak memory at 10,000 machines (runs vary
  // with the load) than the default; four cost 2 MB more than two and 6% less
  // CPU, the request threads waiting less for each other's arena locks.
  azd::Env* env = azd::Env::Default();
  env->LimitMemoryArenas(4);
  env->PrepareConsole();
  azd::credentialSample = std::string(azd::kCredentialSample);
  const std::string cachePath = CachePath();
  azd::SetCommandLine(env->ProgramArguments(argc, argv));
  azd::getArguments();
  azd::AzureDiscovery discovery(azd::cliOptions.credentialsFile, cachePath);
  // On a terminal, a status line under the log (also with -l, when the log
  // goes to a file); erased when the run is over.
  std::unique_ptr<azd::TerminalProgress> progress;
  if (azd::ProgressLineWanted(azd::kStandardErrorFd)) {
    progress = std::make_unique<azd::TerminalProgress>(azd::kStandardErrorFd, azd::ProcessDiscoveryProgress(),
                                                       azd::TerminalProgress::Options{});
  }
  azd::CliRun(discovery);
  return 0;
}
