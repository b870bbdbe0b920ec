// The command line: the option table and its Go-style parser, the option
// listing, and the options of this run.
//
// Process-wide state. The option cells, extraOptionsEnabled and
// credentialSample are written on the main thread during start-up
// (getArguments) and only read afterwards, so tasks read them without
// locking.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// Whether -r and -n exist: the program name holds "aws" (any case) or "__debug_bin".
extern bool extraOptionsEnabled;
// Shown in the help text of -c; the entry point stores kCredentialSample here.
extern std::string credentialSample;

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

}  // namespace azd
