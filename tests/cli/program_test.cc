// The built program, run as a user runs it: option listing, usage, parse
// failures, exit statuses with their log lines, and the log file.
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli_options.h"
#include "cli/run_modes.h"
#include "cli/startup.h"
#include "records/json_files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace azd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ChildResult;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteFile;

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = testing::BinaryDir() + "/" + testing::ProgramName("azure-discovery");
#ifdef _WIN32
    ASSERT_TRUE(std::filesystem::is_regular_file(program_)) << program_;
#else
    ASSERT_EQ(::access(program_.c_str(), X_OK), 0) << program_;
#endif
    WriteFile(creds_, R"({"CredentialsLabel":"lab","TenantID":"t","ClientID":"c","ClientSecret":"s","SubscriptionID":"x"})");
  }

  ChildResult Run(std::vector<std::string> args, const std::vector<std::string>& env = {}) const {
    args.insert(args.begin(), program_);
    return RunProgram(program_, args, env);
  }

  // Runs that need the credential label first check that the back end gives
  // it for creds_: the later statuses would otherwise be status 6 for the
  // wrong reason. An empty command file starts nothing, so the probe run
  // needs the label only.
  void ExpectBackEndGivesTheLabel() const {
    WriteFile(dir_ / "no-commands", "");
    const ChildResult probe = Run({"-c", creds_, "-f", dir_ / "no-commands"});
    ASSERT_EQ(probe.status, 0) << probe.stderrText;
    ASSERT_FALSE(probe.Lines().empty());
    EXPECT_EQ(probe.Lines().back(), "level=info msg=\"azure-discovery ends\"");
  }

  TempDir dir_;
  std::string program_;
  const std::string creds_ = dir_ / "creds.json";
};

TEST_F(Program, OptionListingForBothProgramNames) {
  const ChildResult plain = Run({});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.stderrText, OptionListing(false, kCredentialSample));

  // The same executable invoked under a name with "aws" in it has -r and -n.
  const std::string aws = dir_ / "AwsProbe.exe";
#ifdef _WIN32
  // A Windows program's name is its file's: a copy under the other name.
  std::filesystem::copy_file(program_, aws);
#else
  ASSERT_EQ(::symlink(program_.c_str(), aws.c_str()), 0);
#endif
  const ChildResult extra = RunProgram(aws, {aws});
  EXPECT_EQ(extra.status, 0);
  EXPECT_EQ(extra.stderrText, OptionListing(true, kCredentialSample));
  const ChildResult region = RunProgram(aws, {aws, "-r", "eu-west-1", "-n", "3", "-v"});
  EXPECT_EQ(region.status, 1) << region.stderrText;
  EXPECT_THAT(region.Lines(), ElementsAre("level=info msg=\"AwsProbe.exe starts\"",
                                          "level=error msg=\"Credential file must be specified\\n\""));
}

TEST_F(Program, HelpAndParseFailuresPrintTheUsage) {
  const std::string usage = "Usage of " + program_ + ":\n" + OptionListing(false, kCredentialSample);
  const ChildResult help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.stderrText, usage);
  const ChildResult region = Run({"-r", "eu"});
  EXPECT_EQ(region.status, 2);
  EXPECT_EQ(region.stderrText, "flag provided but not defined: -r\n" + usage);
  const ChildResult number = Run({"-c", creds_, "-m", "ten"});
  EXPECT_EQ(number.status, 2);
  EXPECT_EQ(number.stderrText, "invalid value \"ten\" for flag -m: parse error\n" + usage);
}

TEST_F(Program, StartUpStatusesWithTheirLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;  // the last line
  };
  std::vector<Case> cases = {
      {{"-v"}, 1, "level=error msg=\"Credential file must be specified\\n\""},
      {{"-c", dir_ / "none.json"}, 2, "level=error msg=\"Credential file '" + (dir_ / "none.json") + "' does not exist\\n\""},
      {{"-c", creds_, "-o", dir_ / "out"}, 2, "level=error msg=\"Output directory '" + (dir_ / "out") + "' does not exist\\n\""},
      {{"-c", creds_, "-p", "http://admin:Sup3rS3cret@"}, 7,
       "level=error msg=\"Proxy option 'http://admin:***@' rejected: malformed HTTP(S) proxy URL 'http://'\""},
      {{"-c", creds_, "-p", "admin:Sup3rS3cret@"}, 7,
       "level=error msg=\"Proxy option 'admin:***@' rejected: malformed HTTP(S) proxy URL 'admin:***://'\""},
  };
#ifndef _WIN32
  // A link to itself; Windows' own texts for links are os/'s tests'.
  ASSERT_EQ(::symlink("loop", (dir_ / "loop").c_str()), 0);
  cases.push_back({{"-c", dir_ / "loop"}, 3,
                   "level=error msg=\"Error checking Credential file '" + (dir_ / "loop") + "': error 'stat " +
                       (dir_ / "loop") + ": too many levels of symbolic links'\\n\""});
#endif
  for (const auto& c : cases) {
    const ChildResult result = Run(c.args);
    EXPECT_EQ(result.status, c.status) << c.args.back();
    ASSERT_FALSE(result.Lines().empty()) << c.args.back();
    EXPECT_EQ(result.Lines().front(), "level=info msg=\"azure-discovery starts\"");
    EXPECT_EQ(result.Lines().back(), c.error);
    EXPECT_THAT(result.stderrText, Not(HasSubstr("Sup3rS3cret")));
  }
}

TEST_F(Program, CredentialsThatCannotBeReadEndWithStatus6) {
  WriteFile(dir_ / "bad.json", "{not json");
  const ChildResult result = Run({"-c", dir_ / "bad.json"});
  EXPECT_EQ(result.status, 6);
  EXPECT_THAT(result.Lines().back(), StartsWith("level=error msg=\"Unable to retrieve the credential set label: "));
}

TEST_F(Program, LogLinesInLocalTimeAndInTheLogFile) {
  const std::string log = dir_ / "run.log";
  const ChildResult result = Run({"-l", log, "-v"}, {"TZ=<+0530>-5:30"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.stderrText, ::testing::MatchesRegex("time=\"[-0-9]{10}T[0-9:]{8}\\+05:30\" level=info "
                                                         "msg=\"Log file: [^\"]*\"\n"));
  ChildResult inFile;
  inFile.stderrText = ReadFile(log);
  EXPECT_THAT(inFile.Lines(), ElementsAre("level=info msg=\"azure-discovery starts\"",
                                          "level=error msg=\"Credential file must be specified\\n\""));
  EXPECT_THAT(inFile.stderrText, HasSubstr("+05:30\" level=error"));

  const ChildResult utc = Run({"-v"}, {"TZ=UTC0"});
  EXPECT_THAT(utc.stderrText, ::testing::ContainsRegex("T[0-9:]{8}Z\" level=info"));
}

TEST_F(Program, StatusesAfterTheCredentialLabel) {
  ASSERT_NO_FATAL_FAILURE(ExpectBackEndGivesTheLabel());
  WriteFile(dir_ / "empty-ids", "\n");
  const ChildResult noIDs = Run({"-c", creds_, "-df", dir_ / "empty-ids"});
  EXPECT_EQ(noIDs.status, 4);
  EXPECT_EQ(noIDs.Lines().back(),
            "level=error msg=\"The input file '" + (dir_ / "empty-ids") + "' does not contain instance IDs\"");

  WriteFile(dir_ / "cmds", "-x\n");
  const ChildResult badCommand = Run({"-c", creds_, "-f", dir_ / "cmds"});
  EXPECT_EQ(badCommand.status, 5);
  EXPECT_THAT(badCommand.Lines(), ElementsAre("level=info msg=\"azure-discovery starts\"",
                                              "level=error msg=\"Invalid option '-x' in commands file\\n\"",
                                              "level=error msg=\"Discovery returned error: 'got errors'\""));
}

// A credentials file that is not valid JSON says where and what is wrong, and
// never what it holds: the line also lands in a log file others may read.
TEST_F(Program, BrokenCredentialsFileNeverQuotesItsContent) {
  const std::string prefix = "level=error msg=\"Unable to retrieve the credential set label: parse error at line 3, ";
  struct Case {
    const char* name;
    std::string secretLine;  // the third line of the file
    std::string error;       // the last log line
  };
  const Case cases[] = {
      {"missing closing quote", "\t\"ClientSecret\": \"Sup3rS3cret-8841,",
       prefix + "column 36: syntax error while parsing value - invalid string: control character U+000A (LF) must "
                "be escaped to \\\\u000A or \\\\n\""},
      {"raw tab pasted into the secret", "\t\"ClientSecret\": \"Sup3r\tS3cret-8841\",",
       prefix + "column 24: syntax error while parsing value - invalid string: control character U+0009 (HT) must "
                "be escaped to \\\\u0009 or \\\\t\""},
      {"bad escape", "\t\"ClientSecret\": \"Sup3r\\S3cret-8841\",",
       prefix + "column 25: syntax error while parsing value - invalid string: forbidden character after backslash\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / "broken.json";
    WriteFile(path, "{\n\t\"CredentialsLabel\": \"lab\",\n" + c.secretLine + "\n\t\"TenantID\": \"t\"\n}\n");
    const std::string log = dir_ / "run.log";
    const ChildResult result = Run({"-c", path, "-l", log});
    EXPECT_EQ(result.status, 6);
    ChildResult inFile;
    inFile.stderrText = ReadFile(log);
    ASSERT_FALSE(inFile.Lines().empty());
    EXPECT_EQ(inFile.Lines().back(), c.error);
    EXPECT_THAT(inFile.stderrText + result.stderrText, Not(HasSubstr("S3cret")));
  }
}

// Input files that are no regular files, or far too large, end the program
// with the status of an unreadable file of that option, without reading them
// (a device never ends, a FIFO waits for a writer).
TEST_F(Program, DevicesFIFOsAndHugeFilesAreUnreadable) {
  ASSERT_NO_FATAL_FAILURE(ExpectBackEndGivesTheLabel());
#ifdef _WIN32
  // Windows' file systems hold no FIFO, and its one device with a name is
  // the null device: it stands for /dev/zero, /dev/urandom and the FIFO.
  const std::string fifo = "NUL", zero = "NUL", urandom = "NUL";
#else
  const std::string fifo = dir_ / "fifo", zero = "/dev/zero", urandom = "/dev/urandom";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
  const auto sparse = [&](const std::string& name, size_t size) {
    const std::string path = dir_ / name;
    WriteFile(path, "");
    std::filesystem::resize_file(path, size);
    return path;
  };
  const std::string hugeCredentials = sparse("huge.json", kMaxJSONRecordFileBytes + 1);
  const std::string hugeIDs = sparse("huge-ids", kMaxInstancesFileBytes + 1);
  const std::string hugeCommands = sparse("huge-cmds", kMaxCommandFileBytes + 1);
  WriteFile(dir_ / "cmds", "-df " + zero + "\n");
  WriteFile(dir_ / "no-commands", "");

  const std::string label = "level=error msg=\"Unable to retrieve the credential set label: read ";
  const auto unreadable = [](const std::string& path, const std::string& reason) {
    return "level=error msg=\"Unable to open file: '" + path + "', error: read " + path + ": " + reason + "\\n\"";
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string last;
  };
  const Case cases[] = {
      {{"-c", zero}, 6, label + zero + ": not a regular file\""},
      {{"-c", fifo}, 6, label + fifo + ": not a regular file\""},
      {{"-c", hugeCredentials}, 6, label + hugeCredentials + ": file too large (more than 1048576 bytes)\""},
      {{"-c", creds_, "-f", zero}, 4, unreadable(zero, "not a regular file")},
      {{"-c", creds_, "-f", fifo}, 4, unreadable(fifo, "not a regular file")},
      {{"-c", creds_, "-f", hugeCommands}, 4, unreadable(hugeCommands, "file too large (more than 16777216 bytes)")},
      {{"-c", creds_, "-f", dir_ / "cmds"}, 4, unreadable(zero, "not a regular file")},
      {{"-c", creds_, "-df", urandom}, 4, unreadable(urandom, "not a regular file")},
      {{"-c", creds_, "-df", fifo}, 4, unreadable(fifo, "not a regular file")},
      {{"-c", creds_, "-df", hugeIDs}, 4, unreadable(hugeIDs, "file too large (more than 268435456 bytes)")},
      // An unreadable CA file of an https proxy is no error, whatever it is.
      {{"-c", creds_, "-p", "https://127.0.0.1:1", "-proxyCA", zero, "-f", dir_ / "no-commands"}, 0,
       "level=info msg=\"azure-discovery ends\""},
  };
  for (const auto& c : cases) {
    const std::string name = c.args[c.args.size() - 2] + " " + c.args.back();
    const ChildResult result = Run(c.args);
    EXPECT_EQ(result.status, c.status) << name;
    ASSERT_FALSE(result.Lines().empty()) << name;
    EXPECT_EQ(result.Lines().back(), c.last) << name;
  }
}

// Whatever the -p text, the proxy password shows in no line: not when the
// text lacks "://" (the password becomes part of the scheme), not when an
// unencoded "@" in the password makes its tail the proxy host.
TEST_F(Program, TheProxyPasswordNeverAppears) {
  ASSERT_NO_FATAL_FAILURE(ExpectBackEndGivesTheLabel());
  struct Case {
    std::string proxy;
    std::string secret;  // what must not appear
    int status;
  };
  const Case cases[] = {
      {"usr:pw1@127.0.0.1:1", "pw1", 5},
      {"http://user:p@127.0.0.1:1@127.0.0.1:1", "127.0.0.1", 5},
      {"usr:Sup3rS3cret@", "Sup3rS3cret", 7},
  };
  for (const auto& c : cases) {
    const ChildResult result = Run({"-c", creds_, "-p", c.proxy, "-v"}, {"AZD_HTTP_RETRY_DELAY_MS=1"});
    EXPECT_EQ(result.status, c.status) << c.proxy;
    EXPECT_THAT(result.stderrText, HasSubstr("***")) << c.proxy;
    EXPECT_THAT(result.stderrText, Not(HasSubstr(c.secret))) << c.proxy << "\n" << result.stderrText;
  }
}

}  // namespace
}  // namespace azd
