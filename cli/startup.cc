/*
 * Turns the command line into the options and settings that a run reads, ending the process at the
 * first problem that rules a run out. getArguments parses first, then sets up the log so that
 * later failures reach it, then tests the paths, and applies the proxy and the device limit last.
 * The check helpers return only when a value passes, so the code after them can rely on it.
 */
#include "cli/startup.h"

#include "cli/cli_options.h"
#include "cli/http_proxy.h"
#include "log/log.h"
#include "log/status_line.h"
#include "os/os_services.h"
#include "run_settings/run_settings.h"

namespace azd {

bool argumentsParsed = false;

void EndWithStatus(int status) {
  // A status line on the terminal would otherwise stay under the last log line.
  EndLogStatusLine();
  ExitProcess(status);
}

void checkMandatoryStringArg(const std::string& value, std::string_view label) {
  if (!value.empty()) return;
  LogErrorf("%v must be specified\n", label);
  EndWithStatus(1);
}

void checkPath(const std::string& value, std::string_view label) {
  if (value.empty()) return;
  const PathQuery query = QueryPath(value);
  switch (query.state) {
    case PathQuery::State::Exists:
      return;
    // No break is needed here: EndWithStatus never returns, so control cannot run on into the next
    // case and report status 3.
    case PathQuery::State::Missing:
      LogErrorf("%v '%v' does not exist\n", label, value);
      EndWithStatus(2);
    case PathQuery::State::Failed:
      LogErrorf("Error checking %v '%v': error '%v'\n", label, value, query.error);
      EndWithStatus(3);
  }
}

void getArguments() {
  if (argumentsParsed) return;
  argumentsParsed = true;

  const std::vector<std::string>& args = CommandLine();
  CommandLineParse parse = ParseCommandLine(args, credentialSample);
  // Taken over before the outcome is examined, because the option listing for a bare command line
  // depends on it too.
  extraOptionsEnabled = parse.extraOptionsEnabled;
  switch (parse.outcome) {
    case CommandLineParse::Outcome::Parsed:
      break;
    case CommandLineParse::Outcome::Help:
      WriteStandardError(parse.diagnostics);
      EndWithStatus(0);
    case CommandLineParse::Outcome::Failed:
      WriteStandardError(parse.diagnostics);
      EndWithStatus(2);
  }
  cliOptions = std::move(parse.options);

  // The first entry is the program's own name, so a size of 1 means that no option was given. This
  // comes before the credential check, which would end the same call with status 1.
  if (args.size() <= 1) {
    WriteStandardError(OptionListing(extraOptionsEnabled, credentialSample));
    EndWithStatus(0);
  }

  // A missing directory ends the process, but a file that cannot be opened does not: the run goes
  // on and logs to standard error.
  if (!cliOptions.logFile.empty()) {
    checkPath(DirName(cliOptions.logFile), "Log directory");
    LogInfo("Log file:", cliOptions.logFile);
    if (Status error = SetLogOutputFile(cliOptions.logFile); !error.ok()) {
      LogErrorf("Unable to open log file '%v': %v; logging to standard error instead", cliOptions.logFile, error);
    }
  }
  SetLogLevel(cliOptions.verbose ? LogLevel::Debug : LogLevel::Info);
  LogInfo(ProgramName() + " starts");

  // checkPath accepts an empty value, so the mandatory test has to come first. The other three
  // paths are optional.
  checkMandatoryStringArg(cliOptions.credentialsFile, "Credential file");
  checkPath(cliOptions.credentialsFile, "Credential file");
  checkPath(cliOptions.outputDir, "Output directory");
  checkPath(cliOptions.commandFile, "Input command file");
  checkPath(cliOptions.instancesFile, "Input instances file");

  if (!cliOptions.proxy.empty()) {
    if (!CLIInitProxy(cliOptions.proxy, cliOptions.proxyCA).ok()) {
      // The rejection repeats parts of the proxy text: only its masked form is shown.
      LogErrorf("Proxy option '%v' rejected: %v", RedactProxyText(cliOptions.proxy),
                RedactedProxyProblem(*cliProxyConfiguration, cliOptions.proxy));
      EndWithStatus(7);
    }
  }

  // Zero or a negative number keeps the limit already in force.
  if (cliOptions.maxDevices > 0) maxSingleDiscoveryDevices = cliOptions.maxDevices;
}

}  // namespace azd
