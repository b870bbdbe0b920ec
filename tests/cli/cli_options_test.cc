// The command-line parse, the option listing and the program-name rule,
// without running start-up.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_options.h"
#include "cli/run_modes.h"
#include "cli/startup.h"

namespace azd {
namespace {

const std::string kSampleHelp =
    "    \tPath to a json file containing the credentials; required. Sample format: \n"
    "    \t{\n"
    "    \t\t\"CredentialsLabel\": \"<Credential label>\",\n"
    "    \t\t\"TenantID\": \"<Tenant ID>\",\n"
    "    \t\t\"ClientID\": \"<Client ID>\"\n"
    "    \t\t\"ClientSecret\": \"<Client Secret>\"\n"
    "    \t\t\"SubscriptionID\": \"<Subscription ID>\"\n"
    "    \t}\n";

std::string ExpectedListing(bool extra) {
  std::string out =
      "  -a\tDiscovery all. Default action; ignored if '-f' is specified\n"
      "  -c string\n" +
      kSampleHelp +
      "  -d string\n"
      "    \tSingle device instance to discover; ignored if '-f' or '-a' are specified\n"
      "  -df string\n"
      "    \tInput instances file; one device ID per line\n"
      "  -f string\n"
      "    \tInput command file: a sequence of '-a' or '-d' options, one per line\n"
      "  -l string\n"
      "    \tLog file path; default standard output\n"
      "  -m int\n"
      "    \tMax number of VMware devices got in single discoveries\n";
  if (extra) out += "  -n uint\n    \tNumber of times the same region is repeaded. For test purpose only\n";
  out +=
      "  -o string\n"
      "    \tOutput directory. When specified the discovered instances are saved in json files into that directory\n"
      "  -p string\n"
      "    \tHTTP Proxy in the format 'http(s)://user:pasword@server:port'\n"
      "  -proxyCA string\n"
      "    \tHTTPS Proxy CA\n";
  if (extra) out += "  -r string\n    \tAWS discovery region\n";
  out +=
      "  -st\n"
      "    \tShow terminated devices; default false\n"
      "  -t\tEnable performance logging; default false\n"
      "  -v\tVerbose log; default false\n";
  return out;
}

TEST(CredentialSample, SevenLinesOf175Characters) {
  EXPECT_EQ(kCredentialSample.size(), 175u);
  EXPECT_EQ(std::ranges::count(kCredentialSample, '\n'), 6);
}

TEST(OptionListing, ByteForByteWithAndWithoutTheExtraOptions) {
  EXPECT_EQ(OptionListing(false, kCredentialSample), ExpectedListing(false));
  EXPECT_EQ(OptionListing(true, kCredentialSample), ExpectedListing(true));
}

TEST(ExtraOptions, ProgramNameRule) {
  const std::pair<const char*, bool> cases[] = {
      {"awsprobe.exe", true},   {"myAwSTool", true},          {"x__DEBUG_BIN", true}, {"__debug_bin3", true},
      {"azure-discovery", false}, {"a-w-s", false},           {"debug_bin", false},   {"", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(ExtraOptionsEnabledFor(name), expected) << name;

  // Only the last element of the program path counts.
  std::vector<std::string> args = {"/opt/aws/azure-discovery", "-r", "x"};
  EXPECT_EQ(ParseCommandLine(args, kCredentialSample).outcome, CommandLineParse::Outcome::Failed);
  args[0] = "/opt/tools/AWSprobe";
  const CommandLineParse parse = ParseCommandLine(args, kCredentialSample);
  EXPECT_EQ(parse.outcome, CommandLineParse::Outcome::Parsed);
  EXPECT_TRUE(parse.extraOptionsEnabled);
  EXPECT_EQ(parse.options.awsRegion, "x");
}

CommandLineParse Parse(std::vector<std::string> args, const char* program = "prog") {
  args.insert(args.begin(), program);
  return ParseCommandLine(args, kCredentialSample);
}

struct FailureCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(ParseCommandLine, EveryFailureMessageThenTheUsage) {
  const FailureCase cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-r", "eu"}, "flag provided but not defined: -r"},
      {{"-n", "1"}, "flag provided but not defined: -n"},
      {{"-C", "creds"}, "flag provided but not defined: -C"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"-v", "--proxyCA"}, "flag needs an argument: -proxyCA"},
      {{"---c", "x"}, "bad flag syntax: ---c"},
      {{"-=c"}, "bad flag syntax: -=c"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-m", "abc"}, "invalid value \"abc\" for flag -m: parse error"},
      {{"-m="}, "invalid value \"\" for flag -m: parse error"},
      {{"-m", "1.5"}, "invalid value \"1.5\" for flag -m: parse error"},
      {{"-m", "0x"}, "invalid value \"0x\" for flag -m: parse error"},
      {{"-m", "08"}, "invalid value \"08\" for flag -m: parse error"},
      {{"-m", "0b102"}, "invalid value \"0b102\" for flag -m: parse error"},
      {{"-m", "1__0"}, "invalid value \"1__0\" for flag -m: parse error"},
      {{"-m", "_1"}, "invalid value \"_1\" for flag -m: parse error"},
      {{"-m", " 1"}, "invalid value \" 1\" for flag -m: parse error"},
      {{"-m", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -m: value out of range"},
      {{"-m", "-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -m: value out of range"},
      {{"-m", "0x8000000000000000"}, "invalid value \"0x8000000000000000\" for flag -m: value out of range"},
      {{"-m", "99999999999999999999x"}, "invalid value \"99999999999999999999x\" for flag -m: value out of range"},
      {{"-m", "\t\xff\""}, "invalid value \"\\t\\xff\\\"\" for flag -m: parse error"},
      {{"-a=yes"}, "invalid boolean value \"yes\" for -a: parse error"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
      {{"--st=TrUe"}, "invalid boolean value \"TrUe\" for -st: parse error"},
  };
  for (const auto& c : cases) {
    const CommandLineParse parse = Parse(c.args, "./bin/prog");
    EXPECT_EQ(parse.outcome, CommandLineParse::Outcome::Failed) << c.message;
    EXPECT_EQ(parse.diagnostics, c.message + "\nUsage of ./bin/prog:\n" + ExpectedListing(false)) << c.message;
  }

  const FailureCase extra[] = {
      {{"-n", "-1"}, "invalid value \"-1\" for flag -n: parse error"},
      {{"-n", "+1"}, "invalid value \"+1\" for flag -n: parse error"},
      {{"-n", "18446744073709551616"}, "invalid value \"18446744073709551616\" for flag -n: value out of range"},
      {{"-r"}, "flag needs an argument: -r"},
  };
  for (const auto& c : extra) {
    const CommandLineParse parse = Parse(c.args, "awsprobe");
    EXPECT_EQ(parse.diagnostics, c.message + "\nUsage of awsprobe:\n" + ExpectedListing(true)) << c.message;
  }
}

TEST(ParseCommandLine, HelpWithOneOrTwoDashesGivesTheUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-help=x"}, {"-v", "-h", "-x"}}) {
    const CommandLineParse parse = Parse(args, "/usr/bin/azure-discovery");
    EXPECT_EQ(parse.outcome, CommandLineParse::Outcome::Help) << args[0];
    EXPECT_EQ(parse.diagnostics, "Usage of /usr/bin/azure-discovery:\n" + ExpectedListing(false));
  }
}

struct ValueCase {
  std::vector<std::string> args;
  CliOptions expected;
};

CliOptions With(void (*set)(CliOptions&)) {
  CliOptions options;
  set(options);
  return options;
}

bool SameOptions(const CliOptions& a, const CliOptions& b) {
  return a.discoverAll == b.discoverAll && a.credentialsFile == b.credentialsFile && a.outputDir == b.outputDir &&
         a.commandFile == b.commandFile && a.deviceID == b.deviceID && a.logFile == b.logFile &&
         a.verbose == b.verbose && a.perfLog == b.perfLog && a.showTerminated == b.showTerminated &&
         a.proxy == b.proxy && a.proxyCA == b.proxyCA && a.instancesFile == b.instancesFile &&
         a.maxDevices == b.maxDevices && a.awsRegion == b.awsRegion && a.regionRepeats == b.regionRepeats;
}

TEST(ParseCommandLine, ValuesAndWhereParsingStops) {
  const ValueCase cases[] = {
      {{}, CliOptions{}},
      {{"-c", "creds.json", "-o", "out", "-v", "-t", "-st", "-a"}, With([](CliOptions& o) {
         o.credentialsFile = "creds.json", o.outputDir = "out", o.verbose = o.perfLog = o.showTerminated = true;
         o.discoverAll = true;
       })},
      // A value option takes the next entry even when it starts with a dash.
      {{"-c", "-v"}, With([](CliOptions& o) { o.credentialsFile = "-v"; })},
      {{"--c=x=y", "--v"}, With([](CliOptions& o) { o.credentialsFile = "x=y", o.verbose = true; })},
      {{"-c="}, CliOptions{}},
      {{"-d", ""}, CliOptions{}},
      {{"-c", "a", "-c", "b"}, With([](CliOptions& o) { o.credentialsFile = "b"; })},
      {{"-a", "-a=0"}, CliOptions{}},
      {{"-a=T", "-v=1", "-t=true", "-st=True"}, With([](CliOptions& o) {
         o.discoverAll = o.verbose = o.perfLog = o.showTerminated = true;
       })},
      {{"-a=F", "-v=FALSE", "-t=false", "-st=f"}, CliOptions{}},
      {{"-proxyCA", "ca.pem", "-p", "http://h:1", "-df", "ids", "-f", "cmds", "-l", "x.log", "-d", "vm"},
       With([](CliOptions& o) {
         o.proxyCA = "ca.pem", o.proxy = "http://h:1", o.instancesFile = "ids", o.commandFile = "cmds";
         o.logFile = "x.log", o.deviceID = "vm";
       })},
      // The first entry that is no option ends the parse, as do "-" and a consumed "--".
      {{"-v", "stop", "-a"}, With([](CliOptions& o) { o.verbose = true; })},
      {{"-v", "-", "-a"}, With([](CliOptions& o) { o.verbose = true; })},
      {{"--", "-a"}, CliOptions{}},
      {{"-v", "--", "--", "-a"}, With([](CliOptions& o) { o.verbose = true; })},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const CommandLineParse parse = Parse(cases[i].args);
    EXPECT_EQ(parse.outcome, CommandLineParse::Outcome::Parsed) << "case " << i << ": " << parse.diagnostics;
    EXPECT_TRUE(SameOptions(parse.options, cases[i].expected)) << "case " << i;
  }
}

TEST(ParseCommandLine, IntegersInEveryBase) {
  const std::pair<const char*, int64_t> cases[] = {
      {"3", 3},         {"0", 0},         {"-5", -5},       {"+7", 7},         {"0x1F", 31},  {"0X1f", 31},
      {"0o17", 15},     {"0O17", 15},     {"017", 15},      {"0b101", 5},      {"0B11", 3},   {"1_000", 1000},
      {"0x_1_f", 31},   {"-0x10", -16},   {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [text, expected] : cases) {
    const CommandLineParse parse = Parse({"-m", text});
    EXPECT_EQ(parse.outcome, CommandLineParse::Outcome::Parsed) << text << ": " << parse.diagnostics;
    EXPECT_EQ(parse.options.maxDevices, expected) << text;
  }
  const CommandLineParse unsignedParse = Parse({"-n=18446744073709551615", "-r", "eu"}, "aws");
  EXPECT_EQ(unsignedParse.options.regionRepeats, UINT64_MAX);
  EXPECT_EQ(unsignedParse.options.awsRegion, "eu");
}

}  // namespace
}  // namespace azd
