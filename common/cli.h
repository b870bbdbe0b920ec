// The command-line driver: the option table and its Go-style parser, the
// option listing, start-up (getArguments), the exit statuses, and the run
// modes of CliRun that write every discovered record as a JSON file.
//
// Process-wide state. The option cells, argumentsParsed, extraOptionsEnabled,
// credentialSample, maxSingleDiscoveryDevices, cliCloudDiscovery and
// cliCredentialsLabel are written on the main thread during start-up and by
// CliRun before any discovery task starts; afterwards they are only read, so
// tasks read them without locking.
//
// Ending the process: every failure status is produced at once by ExitProcess
// (no clean-up, running tasks abandoned), from whichever thread meets it.
// Exit statuses: 0 success, listing or help; 1 missing -c; 2 parse failure or
// missing path; 3 path that cannot be queried; 4 unreadable command or
// instances file, or an instances file without IDs; 5 discovery error; 6 no
// credential label; 7 proxy option rejected.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cloud_discovery.h"
#include "common/error.h"
#include "common/run_settings.h"

namespace azd {

// One cell per option; a text option not given is empty, an on/off option
// off, a number 0.
struct CliOptions {
  bool discoverAll = false;      // -a
  std::string credentialsFile;   // -c
  std::string outputDir;         // -o
  std::string commandFile;       // -f
  std::string deviceID;          // -d
  std::string logFile;           // -l
  bool verbose = false;          // -v
  bool perfLog = false;          // -t
  bool showTerminated = false;   // -st
  std::string proxy;             // -p
  std::string proxyCA;           // -proxyCA
  std::string instancesFile;     // -df
  int64_t maxDevices = 0;        // -m
  std::string awsRegion;         // -r, accepted and never read
  uint64_t regionRepeats = 0;    // -n, accepted and never read
};

extern CliOptions cliOptions;
extern bool argumentsParsed;
// Whether -r and -n exist: the program name holds "aws" (any case) or "__debug_bin".
extern bool extraOptionsEnabled;
// Shown in the help text of -c; the entry point stores kCredentialSample here.
extern std::string credentialSample;
extern CloudDiscovery* cliCloudDiscovery;
extern std::string cliCredentialsLabel;

inline constexpr std::string_view kCredentialSample =
    "{\n"
    "\t\"CredentialsLabel\": \"<Credential label>\",\n"
    "\t\"TenantID\": \"<Tenant ID>\",\n"
    "\t\"ClientID\": \"<Client ID>\"\n"
    "\t\"ClientSecret\": \"<Client Secret>\"\n"
    "\t\"SubscriptionID\": \"<Subscription ID>\"\n"
    "}";

// The command line as invoked (program path first), kept for getArguments and
// for the program name of the " starts" and " ends" lines.
void SetCommandLine(std::vector<std::string> args);
const std::vector<std::string>& CommandLine();
// The last element of the program path as invoked.
std::string ProgramName();

bool ExtraOptionsEnabledFor(std::string_view programName);

// The parse of a command line (program path first), without side effects.
struct CommandLineParse {
  enum class Outcome { Parsed, Help, Failed };
  Outcome outcome = Outcome::Parsed;
  CliOptions options;
  bool extraOptionsEnabled = false;
  // For Help: the usage; for Failed: the message, a line feed and the usage.
  std::string diagnostics;
};
CommandLineParse ParseCommandLine(std::span<const std::string> args, std::string_view credentialSampleText);

// The options in byte order of their names, each with its help text.
std::string OptionListing(bool extraOptions, std::string_view credentialSampleText);

// Start-up: parse, the log output and threshold, the " starts" line, the
// path tests, the proxy option and -m. Runs once per process; later calls
// return at once.
void getArguments();

// Ends the process with status 1 when value is empty.
void checkMandatoryStringArg(const std::string& value, std::string_view label);
// Nothing when value is empty; status 2 when the path does not exist, 3 when
// it cannot be queried.
void checkPath(const std::string& value, std::string_view label);

// Asks for the credential label, runs one mode and logs the " ends" line.
void CliRun(CloudDiscovery& discovery);

// The largest command file and instances file read; a larger one (or a FIFO
// or a device) counts as unreadable, status 4. An instances file of a million
// VM IDs (GUIDs, 37 bytes a line) takes 37 MB.
inline constexpr size_t kMaxCommandFileBytes = size_t{16} << 20;
inline constexpr size_t kMaxInstancesFileBytes = size_t{256} << 20;

Status refreshAll(int64_t timestamp, int64_t index);
Status refreshSingleDevice(const std::string& id, int64_t timestamp, int64_t index);
Status refreshMultipleDevices(const std::string& path, int64_t timestamp, int64_t index);
Status refresfFromCommandFile();
// The lines of an instances file, unchanged; status 4 when it cannot be read
// (kMaxInstancesFileBytes at most) or holds no ID.
std::vector<std::string> getInstancesFromFile(const std::string& path);

}  // namespace azd
