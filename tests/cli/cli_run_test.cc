// Start-up and the run modes as the program runs them: each case runs
// getArguments and CliRun in a child process, with a test double as the
// back end, and looks at the exit status, standard error, the double's calls
// and the files written.
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <functional>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli_options.h"
#include "cli/run_modes.h"
#include "cli/startup.h"
#include "os/os_services.h"
#include "run_settings/run_settings.h"
#include "tests/cli/fake_discovery.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/poll_until.h"

namespace azd {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ChildResult;
using testing::FakeDiscovery;
using testing::ReadFile;
using testing::Record;
using testing::RunInChild;
using testing::TempDir;
using testing::WriteFile;

constexpr const char* kProgram = "/opt/bin/azd";

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(creds_, R"({"CredentialsLabel":"lab"})"); }

  // Start-up only; a child that gets through it ends with 0 after writing
  // the device-count threshold on standard error.
  ChildResult StartUp(std::vector<std::string> args) const {
    args.insert(args.begin(), kProgram);
    return RunInChild([&] {
#ifndef _WIN32
      ::umask(022);
#endif
      credentialSample = std::string(kCredentialSample);
      SetCommandLine(args);
      getArguments();
      WriteStandardError("max=" + std::to_string(maxSingleDiscoveryDevices) + "\n");
    });
  }

  // The whole program with fake_ as the back end; prepare runs first in the
  // child. A run that hangs is ended after a while (status 128 + SIGALRM;
  // on Windows RunInChild's own time limit).
  ChildResult Run(std::vector<std::string> args, const std::function<void()>& prepare = [] {}) {
    args.insert(args.begin(), kProgram);
    return RunInChild([&] {
#ifndef _WIN32
      ::alarm(60);
#endif
      prepare();
#ifndef _WIN32
      ::umask(022);
#endif
      credentialSample = std::string(kCredentialSample);
      SetCommandLine(args);
      getArguments();
      CliRun(fake_);
    });
  }

  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::string content = ReadFile(callsFile_);
    for (size_t start = 0, end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
      calls.push_back(content.substr(start, end - start));
    }
    return calls;
  }

  // Names in a directory, sorted.
  static std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
  }

  TempDir dir_;
  const std::string creds_ = dir_ / "creds.json";
  const std::string callsFile_ = dir_ / "calls.txt";
  FakeDiscovery fake_{callsFile_};
};

// ---- Start-up ------------------------------------------------------------------

struct StartUpCase {
  const char* name;
  std::vector<std::string> args;  // "{dir}" stands for the scratch directory, "{creds}" for the credentials file
  int status;
  std::vector<std::string> lines;  // standard error, log lines without their time pair
};

std::string Expand(std::string text, const std::string& dir, const std::string& creds) {
  for (size_t at; (at = text.find("{creds}")) != std::string::npos;) text.replace(at, 7, creds);
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

TEST_F(CliTest, StartUpStatusesAndTheirLines) {
  WriteFile(dir_ / "file", "x");
  std::vector<StartUpCase> cases = {
      {"only -v", {"-v"}, 1, {"level=info msg=\"azd starts\"", "level=error msg=\"Credential file must be specified\\n\""}},
      {"empty -c", {"-c="}, 1, {"level=info msg=\"azd starts\"", "level=error msg=\"Credential file must be specified\\n\""}},
      {"-c checked before the paths", {"-o", "{dir}/none"}, 1,
       {"level=info msg=\"azd starts\"", "level=error msg=\"Credential file must be specified\\n\""}},
      {"-c takes -v as its path", {"-c", "-v"}, 2,
       {"level=info msg=\"azd starts\"", "level=error msg=\"Credential file '-v' does not exist\\n\""}},
      {"missing credentials file", {"-c", "{dir}/none.json"}, 2,
       {"level=info msg=\"azd starts\"", "level=error msg=\"Credential file '{dir}/none.json' does not exist\\n\""}},
      {"missing output directory", {"-c", "{creds}", "-o", "{dir}/out"}, 2,
       {"level=info msg=\"azd starts\"", "level=error msg=\"Output directory '{dir}/out' does not exist\\n\""}},
      {"output below a file", {"-c", "{creds}", "-o", "{dir}/file/out"}, 2,
       {"level=info msg=\"azd starts\"", "level=error msg=\"Output directory '{dir}/file/out' does not exist\\n\""}},
      {"missing command file", {"-c", "{creds}", "-f", "{dir}/cmds"}, 2,
       {"level=info msg=\"azd starts\"", "level=error msg=\"Input command file '{dir}/cmds' does not exist\\n\""}},
      {"missing instances file", {"-c", "{creds}", "-df", "{dir}/ids"}, 2,
       {"level=info msg=\"azd starts\"", "level=error msg=\"Input instances file '{dir}/ids' does not exist\\n\""}},
      {"missing log directory", {"-l", "{dir}/logs/x.log", "-c", "{creds}"}, 2,
       {"level=error msg=\"Log directory '{dir}/logs' does not exist\\n\""}},
      {"-d and -proxyCA are not tested", {"-c", "{creds}", "-d", "{dir}/none", "-proxyCA", "{dir}/none"}, 0,
       {"level=info msg=\"azd starts\"", "max=-1"}},
      {"proxy without password", {"-c", "{creds}", "-p", "http://user@proxy:3128"}, 7,
       {"level=info msg=\"azd starts\"",
        "level=error msg=\"Proxy option 'http://user@proxy:3128' rejected: the HTTP(S) proxy user (user) is set but "
        "not the password\""}},
      {"malformed proxy naming a password", {"-c", "{creds}", "-p", "admin:Sup3rS3cret@"}, 7,
       {"level=info msg=\"azd starts\"",
        "level=error msg=\"Proxy option 'admin:***@' rejected: malformed HTTP(S) proxy URL 'admin:***://'\""}},
      {"proxy accepted", {"-c", "{creds}", "-p", "http://u:Sup3rS3cret@proxy:3128"}, 0,
       {"level=info msg=\"azd starts\"", "max=-1"}},
      {"-m 0", {"-c", "{creds}", "-m", "0"}, 0, {"level=info msg=\"azd starts\"", "max=-1"}},
      {"-m -5", {"-c", "{creds}", "-m", "-5"}, 0, {"level=info msg=\"azd starts\"", "max=-1"}},
      {"-m 3", {"-c", "{creds}", "-m", "3"}, 0, {"level=info msg=\"azd starts\"", "max=3"}},
      {"-m 0x10", {"-c", "{creds}", "-m=0x10"}, 0, {"level=info msg=\"azd starts\"", "max=16"}},
  };
#ifndef _WIN32
  // A link to itself; Windows' own texts for links are os/'s tests'.
  ASSERT_EQ(::symlink("loop", (dir_ / "loop").c_str()), 0);
  cases.push_back({"path that cannot be queried", {"-c", "{dir}/loop"}, 3,
                   {"level=info msg=\"azd starts\"",
                    "level=error msg=\"Error checking Credential file '{dir}/loop': error 'stat {dir}/loop: too many "
                    "levels of symbolic links'\\n\""}});
#endif
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (const auto& arg : c.args) args.push_back(Expand(arg, dir_.path(), creds_));
    std::vector<std::string> lines;
    for (const auto& line : c.lines) lines.push_back(Expand(line, dir_.path(), creds_));
    const ChildResult result = StartUp(args);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.Lines(), lines) << c.name;
    EXPECT_THAT(result.stderrText, Not(HasSubstr("Sup3rS3cret"))) << c.name;
  }
}

TEST_F(CliTest, NothingButTheProgramNameShowsTheListing) {
  const ChildResult result = StartUp({});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.stderrText, OptionListing(false, kCredentialSample));
}

TEST_F(CliTest, ParseFailureAndHelpPrintBeforeAnyLogLine) {
  const std::string usage = std::string("Usage of ") + kProgram + ":\n" + OptionListing(false, kCredentialSample);
  ChildResult failed = StartUp({"-c", creds_, "-x"});
  EXPECT_EQ(failed.status, 2);
  EXPECT_EQ(failed.stderrText, "flag provided but not defined: -x\n" + usage);
  ChildResult help = StartUp({"-v", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.stderrText, usage);
}

TEST_F(CliTest, LogFileGetsEveryLineAfterItsOwnAppended) {
  const std::string log = dir_ / "run.log";
  WriteFile(log, "earlier line\n");
  const ChildResult result = Run({"-l", log, "-c", creds_, "-v"});
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.Lines(), ElementsAre("level=info msg=\"Log file: " + log + "\""));
  ChildResult inFile;
  inFile.stderrText = ReadFile(log);
  EXPECT_THAT(inFile.Lines(), ElementsAre("earlier line", "level=info msg=\"azd starts\"",
                                          "level=info msg=\"Starting global discovery\"",
                                          "level=info msg=\"Discovery done\"", "level=info msg=\"azd ends\""));

  const std::string fresh = dir_ / "a\\b.log";  // a Windows-style name shows its backslash doubled
  const ChildResult windows = StartUp({"-l", fresh, "-c", creds_});
  EXPECT_THAT(windows.Lines(), ElementsAre("level=info msg=\"Log file: " + dir_.path() + "/a\\\\b.log\"", "max=-1"));
  EXPECT_EQ(testing::FileMode(fresh), 0644u);
}

TEST_F(CliTest, LogFileThatCannotBeOpenedLeavesTheLogOnStandardError) {
  const ChildResult result = StartUp({"-l", dir_.path(), "-c", creds_});
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.Lines(),
              ElementsAre("level=info msg=\"Log file: " + dir_.path() + "\"",
                          "level=error msg=\"Unable to open log file '" + dir_.path() + "': open " + dir_.path() +
                              ": is a directory; logging to standard error instead\"",
                          "level=info msg=\"azd starts\"", "max=-1"));
}

// ---- Run modes -----------------------------------------------------------------

TEST_F(CliTest, NoCredentialLabelEndsWithStatus6) {
  fake_.label = Fail("open creds.json: permission denied");
  const ChildResult result = Run({"-c", creds_, "-d", "vm-1"});
  EXPECT_EQ(result.status, 6);
  EXPECT_THAT(result.Lines(),
              ElementsAre("level=info msg=\"azd starts\"",
                          "level=error msg=\"Unable to retrieve the credential set label: open creds.json: permission "
                          "denied\""));
  EXPECT_THAT(Calls(), ElementsAre("GetCredentialSetLabelForCLI"));
}

struct ModeCase {
  const char* name;
  std::vector<std::string> args;  // after -c; "{ids}" and "{cmds}" name files made by the test
  const char* call;               // the back-end call after the label
};

TEST_F(CliTest, ModePrecedence) {
  const std::string ids = dir_ / "ids", cmds = dir_ / "cmds";
  WriteFile(ids, "from-file");
  WriteFile(cmds, "-d from-cmds");
  const ModeCase cases[] = {
      {"nothing: full discovery", {}, "Scan lab"},
      {"-d", {"-d", "vm-1"}, "GetSingleInstance \"vm-1\" lab"},
      {"empty -d: full discovery", {"-d="}, "Scan lab"},
      {"-df", {"-df", "{ids}"}, "GetMultipleInstances [\"from-file\"] lab"},
      {"-df wins over -d", {"-d", "vm-1", "-df", "{ids}"}, "GetMultipleInstances [\"from-file\"] lab"},
      {"-a wins over -df and -d", {"-d", "vm-1", "-df", "{ids}", "-a"}, "Scan lab"},
      {"-f wins over all", {"-a", "-d", "vm-1", "-df", "{ids}", "-f", "{cmds}"}, "GetSingleInstance \"from-cmds\" lab"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(callsFile_);
    std::vector<std::string> args = {"-c", creds_};
    for (const auto& arg : c.args) args.push_back(arg == "{ids}" ? ids : arg == "{cmds}" ? cmds : arg);
    const ChildResult result = Run(args);
    EXPECT_EQ(result.status, 0) << c.name << "\n" << result.stderrText;
    EXPECT_THAT(Calls(), ElementsAre("GetCredentialSetLabelForCLI", c.call)) << c.name;
  }
}

TEST_F(CliTest, FullDiscoveryWritesRecordsLeavingOutTerminatedOnes) {
  std::filesystem::create_directory(dir_ / "out");
  fake_.scan.instances = {Record("vm-1"), Record("vm-2", /*terminated=*/true), Record("vm-3")};
  const ChildResult result = Run({"-c", creds_, "-o", dir_ / "out/./"});
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.Lines(), ElementsAre("level=info msg=\"azd starts\"", "level=info msg=\"Starting global discovery\"",
                                          "level=info msg=\"Discovery done\"",
                                          "level=info msg=\"Writing into " + (dir_ / "out/vm-1.json") + "\"",
                                          "level=info msg=\"Writing into " + (dir_ / "out/vm-3.json") + "\"",
                                          "level=info msg=\"azd ends\""));
  EXPECT_EQ(Entries(dir_ / "out"), (std::set<std::string>{"vm-1.json", "vm-3.json"}));
  EXPECT_EQ(ReadFile(dir_ / "out/vm-1.json"), "{\n\t\"device id\": \"vm-1\",\n\t\"terminated\": false,\n\t\"tags\": []\n}");
  EXPECT_EQ(testing::FileMode(dir_ / "out/vm-1.json"), 0644u);

  const ChildResult all = Run({"-c", creds_, "-o", dir_ / "out", "-st"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(Entries(dir_ / "out"), (std::set<std::string>{"vm-1.json", "vm-2.json", "vm-3.json"}));
}

// While a full discovery runs, each record waits in a hidden temporary file
// of -o as soon as it is made, the previous run's file untouched; the files
// take their names only after "Discovery done". A discovery that fails leaves
// the directory as it found it.
TEST_F(CliTest, FullDiscoveryRecordsWaitOutOfSightUntilTheDiscoveryHasSucceeded) {
  const std::string out = dir_ / "out", seen = dir_ / "seen.txt";
  const std::string previous = "{\n\t\"from\": \"the previous run\"\n}";
  fake_.scan.instances = {Record("vm-1"), Record("vm-2"), Record("vm-3", /*terminated=*/true)};
  // What the directory holds after each record was kept, one line each.
  fake_.onKept = [&](const Instance&) {
    std::string line;
    for (const std::string& name : Entries(out)) line += name + " ";
    line += "| vm-1.json: " + ReadFile(out + "/vm-1.json") + "\n";
    std::ofstream(seen, std::ios::app) << line;
  };
  const std::string temporary = R"(\.vm-[0-9]\.json\.[0-9a-f]{16}\.tmp )";
  const std::string unchanged = R"(\| vm-1\.json: \{\n\t"from": "the previous run"\n\})";

  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the discovery fails" : "the discovery succeeds");
    std::filesystem::remove_all(out);
    std::filesystem::create_directory(out);
    std::filesystem::remove(seen);
    WriteFile(out + "/vm-1.json", previous);
    fake_.scan.error = fails ? Status(Error("listing failed")) : Status();

    const ChildResult result = Run({"-c", creds_, "-o", out});
    const std::string all = ReadFile(seen);
    EXPECT_TRUE(std::regex_search(all, std::regex("^" + temporary + "vm-1\\.json " + unchanged)))
        << all;
    EXPECT_TRUE(std::regex_search(all, std::regex("\n" + temporary + temporary + "vm-1\\.json " + unchanged +
                                                  "\n" + temporary + temporary + "vm-1\\.json " + unchanged + "\n$")))
        << "the terminated machine's record is not written: " << all;
    if (fails) {
      EXPECT_EQ(result.status, 5);
      EXPECT_THAT(result.stderrText, Not(HasSubstr("riting into")));
      EXPECT_EQ(Entries(out), std::set<std::string>{"vm-1.json"});
      EXPECT_EQ(ReadFile(out + "/vm-1.json"), previous);
    } else {
      EXPECT_EQ(result.status, 0);
      EXPECT_THAT(result.Lines(), ElementsAre("level=info msg=\"azd starts\"",
                                              "level=info msg=\"Starting global discovery\"",
                                              "level=info msg=\"Discovery done\"",
                                              "level=info msg=\"Writing into " + out + "/vm-1.json\"",
                                              "level=info msg=\"Writing into " + out + "/vm-2.json\"",
                                              "level=info msg=\"azd ends\""));
      EXPECT_EQ(Entries(out), (std::set<std::string>{"vm-1.json", "vm-2.json"}));
      EXPECT_THAT(ReadFile(out + "/vm-1.json"), HasSubstr("\"device id\": \"vm-1\""));
    }
  }
}

// Once nothing can fail the discovery any more, the files take their names
// while it goes on, in order, so the end of the run has no renaming left;
// the lines still come after "Discovery done", of two records with one file
// name the later one's file stays, and a file that could not take its name
// (a directory put there after its record was written) is reported in its
// place among the lines.
TEST_F(CliTest, SettledDiscoveryPutsItsFilesInPlaceWhileItRuns) {
  const std::string out = dir_ / "out", seen = dir_ / "seen.txt";
  std::filesystem::create_directory(out);
  WriteFile(out + "/vm-1.json", "{\n\t\"from\": \"the previous run\"\n}");
  fake_.scan.instances = {Record("vm-0"), Record("vm-1"), std::make_shared<testing::FakeRecord>("vm-2", "twin"),
                          std::make_shared<testing::FakeRecord>("vm-3", "twin"), Record("vm-4")};
  fake_.settleAfter = 3;
  fake_.onKept = [&](const Instance& record) {
    if (record.GetDeviceID() == "vm-0") std::filesystem::create_directory(out + "/vm-0.json");
    if (record.GetDeviceID() != "vm-4") return;
    // The names are given on a thread of the spool's own: wait for it, not
    // for any given time.
    const bool inPlace = testing::PollUntil(
        [&] { return ReadFile(out + "/vm-1.json").find("\"vm-1\"") != std::string::npos; }, std::chrono::seconds(20));
    std::ofstream(seen) << (inPlace ? "in place" : "not in place");
  };

  const ChildResult result = Run({"-c", creds_, "-o", out});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(ReadFile(seen), "in place");
  EXPECT_THAT(result.Lines(),
              ElementsAre("level=info msg=\"azd starts\"", "level=info msg=\"Starting global discovery\"",
                          "level=info msg=\"Discovery done\"", "level=info msg=\"Writing into " + out + "/vm-0.json\"",
                          "level=error msg=\"Record '" + out + "/vm-0.json' not written: a directory is in the way\"",
                          "level=info msg=\"Writing into " + out + "/vm-1.json\"",
                          "level=info msg=\"Writing into " + out + "/twin.json\"",
                          "level=info msg=\"Writing into " + out + "/twin.json\"",
                          "level=info msg=\"Writing into " + out + "/vm-4.json\"", "level=info msg=\"azd ends\""));
  EXPECT_EQ(Entries(out), (std::set<std::string>{"vm-0.json", "vm-1.json", "twin.json", "vm-4.json"}));
  EXPECT_TRUE(std::filesystem::is_directory(out + "/vm-0.json"));
  EXPECT_THAT(ReadFile(out + "/twin.json"), HasSubstr("\"device id\": \"vm-3\""));
  EXPECT_THAT(ReadFile(out + "/vm-4.json"), HasSubstr("\"device id\": \"vm-4\""));
}

TEST_F(CliTest, WithoutOutputDirectoryNothingIsWritten) {
  fake_.scan.instances = {Record("vm-1")};
  fake_.singles["vm-1"] = {Record("vm-1"), std::nullopt};
  fake_.multiple.instances = {Record("vm-1")};
  WriteFile(dir_ / "ids", "vm-1");
  WriteFile(dir_ / "cmds", "-a\n-d vm-1\n-df " + (dir_ / "ids") + "\n");
  const auto before = Entries(dir_.path());
  for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"-d", "vm-1"}, {"-df", dir_ / "ids"}}) {
    std::vector<std::string> args = {"-c", creds_};
    args.insert(args.end(), mode.begin(), mode.end());
    const ChildResult result = Run(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.stderrText, Not(HasSubstr("riting into")));
    EXPECT_THAT(result.stderrText, HasSubstr("Discovery done"));
  }
  const ChildResult commands = Run({"-c", creds_, "-f", dir_ / "cmds"});
  EXPECT_EQ(commands.status, 0);
  EXPECT_THAT(commands.stderrText, Not(HasSubstr("riting into")));
  std::set<std::string> after = Entries(dir_.path());
  after.erase("calls.txt");
  EXPECT_EQ(after, before);
}

TEST_F(CliTest, SingleDevice) {
  std::filesystem::create_directory(dir_ / "out");
  fake_.singles["vm-1"] = {Record("vm-1"), std::nullopt};
  fake_.singles["vm-bad"] = {nullptr, Error("boom")};
  const ChildResult found = Run({"-c", creds_, "-o", dir_ / "out", "-d", "vm-1"});
  EXPECT_EQ(found.status, 0);
  EXPECT_THAT(found.Lines(), ElementsAre("level=info msg=\"azd starts\"",
                                         "level=info msg=\"Starting to discover the device with id 'vm-1'\"",
                                         "level=info msg=\"Discovery done\"",
                                         "level=info msg=\"writing into " + (dir_ / "out/vm-1.json") + "\"",
                                         "level=info msg=\"azd ends\""));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "out/vm-1.json"));

  const ChildResult none = Run({"-c", creds_, "-o", dir_ / "out", "-d", "vm-x"});
  EXPECT_EQ(none.status, 0);
  EXPECT_THAT(none.Lines(), ElementsAre("level=info msg=\"azd starts\"",
                                        "level=info msg=\"Starting to discover the device with id 'vm-x'\"",
                                        "level=error msg=\"Nil instance returned\\n\"", "level=info msg=\"azd ends\""));

  const ChildResult failed = Run({"-c", creds_, "-d", "vm-bad"});
  EXPECT_EQ(failed.status, 5);
  EXPECT_THAT(failed.Lines(), ElementsAre("level=info msg=\"azd starts\"",
                                          "level=info msg=\"Starting to discover the device with id 'vm-bad'\"",
                                          "level=error msg=\"Error discovering: boom\\n\"",
                                          "level=error msg=\"Discovery returned error: 'boom'\""));
}

TEST_F(CliTest, InstancesFileLinesAreKeptAsTheyAre) {
  std::filesystem::create_directory(dir_ / "out");
  const std::string ids = dir_ / "ids";
  WriteFile(ids, "vm-1\r\nvm-2\r\n");
  fake_.multiple.instances = {Record("vm-1"), Record("vm-2")};
  const ChildResult result = Run({"-c", creds_, "-o", dir_ / "out", "-df", ids, "-v"});
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(Calls(), ElementsAre("GetCredentialSetLabelForCLI", "GetMultipleInstances [\"vm-1\\r\" \"vm-2\\r\" \"\"] lab"));
  EXPECT_THAT(result.Lines(),
              ElementsAre("level=info msg=\"azd starts\"",
                          "level=debug msg=\"Got '3' instance IDs from input file '" + ids + "'\"",
                          "level=info msg=\"Starting to discover '3' instances\"",
                          "level=info msg=\"Discovery done; returned 2 instances from 3 instance IDs\"",
                          "level=info msg=\"writing into " + (dir_ / "out/vm-1.json") + "\"",
                          "level=info msg=\"writing into " + (dir_ / "out/vm-2.json") + "\"",
                          "level=info msg=\"azd ends\""));

  fake_.multiple.instances.clear();
  const ChildResult none = Run({"-c", creds_, "-df", ids});
  EXPECT_EQ(none.status, 0);
  EXPECT_THAT(none.Lines(), Contains("level=error msg=\"No instance found\\n\""));

  fake_.multiple.error = Error("throttled");
  const ChildResult failed = Run({"-c", creds_, "-df", ids});
  EXPECT_EQ(failed.status, 5);
  EXPECT_THAT(failed.Lines(), Contains("level=error msg=\"Discovery returned error: 'throttled'\""));
}

TEST_F(CliTest, InstancesFileWithoutIDsOrUnreadableEndsWithStatus4) {
  for (const char* content : {"", "\n", "\n\n\n"}) {
    WriteFile(dir_ / "ids", content);
    const ChildResult result = Run({"-c", creds_, "-df", dir_ / "ids"});
    EXPECT_EQ(result.status, 4) << GoQuote(content);
    EXPECT_THAT(result.Lines(), ElementsAre("level=info msg=\"azd starts\"",
                                            "level=error msg=\"The input file '" + (dir_ / "ids") +
                                                "' does not contain instance IDs\""));
  }
  WriteFile(dir_ / "ids", " \n");  // a blank is an ID as far as the file goes
  EXPECT_EQ(Run({"-c", creds_, "-df", dir_ / "ids"}).status, 0);

  std::filesystem::create_directory(dir_ / "idsdir");
  const ChildResult unreadable = Run({"-c", creds_, "-df", dir_ / "idsdir"});
  EXPECT_EQ(unreadable.status, 4);
  EXPECT_THAT(unreadable.Lines(),
              ElementsAre("level=info msg=\"azd starts\"",
                          "level=error msg=\"Unable to open file: '" + (dir_ / "idsdir") + "', error: read " +
                              (dir_ / "idsdir") + ": is a directory\\n\""));
}

// The instances file is read to a bound, but one generous enough for a
// million VM IDs.
TEST_F(CliTest, InstancesFileOfAMillionIDsIsRead) {
  const std::string ids = dir_ / "ids";
  {
    std::string content;
    content.reserve(37 * 1000000);
    char id[40];
    for (int i = 0; i < 1000000; ++i) {
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d\n", i, i);
      content += id;
    }
    WriteFile(ids, content);
  }
  fake_.multiple.instances = {Record("vm-1")};
  const ChildResult result = Run({"-c", creds_, "-df", ids});
  EXPECT_EQ(result.status, 0) << result.stderrText.substr(0, 500);
  EXPECT_THAT(result.Lines(), Contains("level=info msg=\"Starting to discover '1000001' instances\""));
}

TEST_F(CliTest, PerformanceMode) {
  fake_.perfLineInScan = true;
  EXPECT_THAT(Run({"-c", creds_, "-t"}).Lines(), Contains("level=info msg=\"PerfLog - 2 of 5\""));
  const ChildResult verbose = Run({"-c", creds_, "-t", "-v"});
  EXPECT_THAT(verbose.Lines(), Contains("level=debug msg=\"Performance log is enabled\""));
  EXPECT_THAT(verbose.Lines(), Contains("level=info msg=\"PerfLog - 2 of 5\""));
  EXPECT_THAT(Run({"-c", creds_, "-v"}).Lines(), Contains("level=debug msg=\"2 of 5\""));
  EXPECT_THAT(Run({"-c", creds_}).stderrText, Not(HasSubstr("2 of 5")));
}

TEST_F(CliTest, CommandFileRunsOneTaskPerValidLineAndCountsErrors) {
  const std::string ids = dir_ / "ids";
  WriteFile(ids, "vm-m");
  WriteFile(dir_ / "cmds", "-a\n\n-d vm-1 ignored\n  -df\t" + ids + "  \r\n-d\n-x\n-df\n");
  fake_.scan.instances = {Record("vm-a")};
  fake_.singles["vm-1"] = {Record("vm-1"), std::nullopt};
  fake_.multiple.instances = {Record("vm-m")};
  std::filesystem::create_directory(dir_ / "out");
  const auto before = static_cast<int64_t>(std::time(nullptr));
  const ChildResult result = Run({"-c", creds_, "-o", dir_ / "out", "-f", dir_ / "cmds", "-v"});
  const auto after = static_cast<int64_t>(std::time(nullptr));

  EXPECT_EQ(result.status, 5);
  const std::vector<std::string> lines = result.Lines();
  EXPECT_THAT(lines, Contains("level=error msg=\"Error: '-d' option with no device ID in commands file\\n\""));
  EXPECT_THAT(lines, Contains("level=error msg=\"Error: '-d' option with no device ID in commands file\""));
  EXPECT_THAT(lines, Contains("level=error msg=\"Invalid option '-x' in commands file\\n\""));
  EXPECT_THAT(lines, Contains("level=debug msg=\"Starting refresh all\""));
  EXPECT_THAT(lines, Contains("level=debug msg=\"Starting refresh on device 'vm-1\""));
  EXPECT_THAT(lines, Contains("level=debug msg=\"Starting multi refresh on devices from file '" + ids + "\""));
  EXPECT_EQ(lines.back(), "level=error msg=\"Discovery returned error: 'got errors'\"");
  EXPECT_THAT(result.stderrText, Not(HasSubstr("azd ends")));
  EXPECT_THAT(Calls(), ::testing::UnorderedElementsAre("GetCredentialSetLabelForCLI", "Scan lab",
                                                       "GetSingleInstance \"vm-1\" lab",
                                                       "GetMultipleInstances [\"vm-m\"] lab"));

  // One directory per started line, next to "out", under one timestamp.
  std::set<int64_t> stamps;
  std::map<std::string, std::set<std::string>> written;
  const std::regex kName(R"(out_(\d+)_(\d+))");
  for (const std::string& name : Entries(dir_.path())) {
    std::smatch m;
    if (!std::regex_match(name, m, kName)) continue;
    stamps.insert(std::stoll(m[1]));
    written[m[2]] = Entries(dir_ / name);
    EXPECT_THAT(lines, Contains("level=debug msg=\"Refresh output dir moved to: '" + (dir_ / name) + "'\""));
  }
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_GE(*stamps.begin(), before);
  EXPECT_LE(*stamps.begin(), after);
  EXPECT_EQ(written, (std::map<std::string, std::set<std::string>>{
                         {"0", {"vm-a.json"}}, {"2", {"vm-1.json"}}, {"3", {"vm-m.json"}}}));
}

TEST_F(CliTest, CommandFileWithCarriageReturnsSucceeds) {
  WriteFile(dir_ / "cmds", "-a\r\n-d vm-1\r\n");
  fake_.singles["vm-1"] = {Record("vm-1"), std::nullopt};
  const ChildResult result = Run({"-c", creds_, "-f", dir_ / "cmds"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.Lines().back(), "level=info msg=\"azd ends\"");
  EXPECT_THAT(Calls(), ::testing::UnorderedElementsAre("GetCredentialSetLabelForCLI", "Scan lab",
                                                       "GetSingleInstance \"vm-1\" lab"));
}

TEST_F(CliTest, CommandFileDirectoriesOnlyForRunsWithRecordsOrFullDiscoveries) {
  // "-o" ending in a separator puts the directories inside it.
  std::filesystem::create_directory(dir_ / "out");
  WriteFile(dir_ / "cmds", "-d vm-x\n-a\n");
  const ChildResult result = Run({"-c", creds_, "-o", dir_ / "out/", "-f", dir_ / "cmds"});
  EXPECT_EQ(result.status, 0) << result.stderrText;
  EXPECT_THAT(result.Lines(), Contains("level=error msg=\"Nil instance returned\\n\""));
  const std::set<std::string> made = Entries(dir_ / "out");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_THAT(*made.begin(), ::testing::MatchesRegex("_[0-9]+_1"));
  EXPECT_THAT(Entries(dir_ / "out" + "/" + *made.begin()), IsEmpty());
}

TEST_F(CliTest, CommandFileFailures) {
  WriteFile(dir_ / "cmds", "-d\n");
  const ChildResult missingArgument = Run({"-c", creds_, "-f", dir_ / "cmds"});
  EXPECT_EQ(missingArgument.status, 5);
  EXPECT_THAT(missingArgument.Lines(),
              ElementsAre("level=info msg=\"azd starts\"",
                          "level=error msg=\"Error: '-d' option with no device ID in commands file\\n\"",
                          "level=error msg=\"Discovery returned error: 'got errors'\""));
  EXPECT_THAT(Calls(), ElementsAre("GetCredentialSetLabelForCLI"));

  fake_.singles["vm-bad"] = {nullptr, Error("boom")};
  WriteFile(dir_ / "cmds", "-d vm-bad\n-a\n");
  const ChildResult failedTask = Run({"-c", creds_, "-f", dir_ / "cmds"});
  EXPECT_EQ(failedTask.status, 5);
  EXPECT_THAT(failedTask.Lines(), Contains("level=error msg=\"Error discovering: boom\\n\""));
  EXPECT_EQ(failedTask.Lines().back(), "level=error msg=\"Discovery returned error: 'got errors'\"");

  // A task that meets an unreadable instances file ends the whole process.
  WriteFile(dir_ / "cmds", "-df " + (dir_ / "none") + "\n");
  const ChildResult status4 = Run({"-c", creds_, "-f", dir_ / "cmds"});
  EXPECT_EQ(status4.status, 4);
  EXPECT_EQ(status4.Lines().back(), "level=error msg=\"Unable to open file: '" + (dir_ / "none") + "', error: open " +
                                        (dir_ / "none") + ": no such file or directory\\n\"");

  std::filesystem::create_directory(dir_ / "cmdsdir");
  const ChildResult unreadable = Run({"-c", creds_, "-f", dir_ / "cmdsdir"});
  EXPECT_EQ(unreadable.status, 4);
  EXPECT_EQ(unreadable.Lines().back(), "level=error msg=\"Unable to open file: '" + (dir_ / "cmdsdir") +
                                           "', error: read " + (dir_ / "cmdsdir") + ": is a directory\\n\"");
}

TEST_F(CliTest, RecordsThatCannotBeWritten) {
  std::filesystem::create_directory(dir_ / "out");
  std::filesystem::create_directory(dir_ / "out/busy.json");  // a directory in the file's place
  fake_.scan.instances = {Record("busy"), std::make_shared<testing::FakeRecord>("first", "twin"),
                          std::make_shared<testing::FakeRecord>("second", "twin"),
                          std::make_shared<testing::FakeRecord>("evil", "../escaped")};
  const ChildResult result = Run({"-c", creds_, "-o", dir_ / "out"});
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.Lines(),
              ElementsAre("level=info msg=\"azd starts\"", "level=info msg=\"Starting global discovery\"",
                          "level=info msg=\"Discovery done\"",
                          "level=info msg=\"Writing into " + (dir_ / "out/busy.json") + "\"",
                          "level=error msg=\"Record '" + (dir_ / "out/busy.json") +
                              "' not written: a directory is in the way\"",
                          "level=info msg=\"Writing into " + (dir_ / "out/twin.json") + "\"",
                          "level=info msg=\"Writing into " + (dir_ / "out/twin.json") + "\"",
                          "level=error msg=\"Record skipped: its file name '../escaped' is not a plain file name\"",
                          "level=info msg=\"azd ends\""));
  EXPECT_THAT(ReadFile(dir_ / "out/twin.json"), HasSubstr("\"second\""));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "out/busy.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escaped.json"));
  EXPECT_EQ(Entries(dir_ / "out"), (std::set<std::string>{"busy.json", "twin.json"})) << "no temporary file left";
}

// Names planted in the output directory: links are replaced, never followed;
// anything else that is not a file is left alone with an error line, and the
// run does not wait on a named pipe.
TEST_F(CliTest, PlantedEntriesAreNeverWrittenThrough) {
#ifdef _WIN32
  GTEST_SKIP() << "plants symbolic links (Wine 8 makes none) and a FIFO (Windows' file systems hold none); "
                  "os/'s tests cover Windows' reparse points";
#else
  const std::string out = dir_ / "out", elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directory(out);
  std::filesystem::create_directory(elsewhere);
  WriteFile(elsewhere + "/precious", "keep me");
  ASSERT_EQ(::symlink((elsewhere + "/precious").c_str(), (out + "/vm-link.json").c_str()), 0);
  ASSERT_EQ(::symlink((elsewhere + "/created").c_str(), (out + "/vm-dangling.json").c_str()), 0);
  ASSERT_EQ(::mkfifo((out + "/vm-fifo.json").c_str(), 0644), 0);
  fake_.multiple.instances = {Record("vm-link"), Record("vm-dangling"), Record("vm-fifo"), Record("vm-plain")};
  WriteFile(dir_ / "ids", "vm-link");

  const ChildResult result = Run({"-c", creds_, "-o", out, "-df", dir_ / "ids"});
  ASSERT_EQ(result.status, 0) << result.stderrText;
  EXPECT_THAT(result.Lines(), Contains("level=error msg=\"Record '" + out +
                                       "/vm-fifo.json' not written: a named pipe is in the way\""));
  EXPECT_EQ(result.Lines().back(), "level=info msg=\"azd ends\"");
  EXPECT_EQ(ReadFile(elsewhere + "/precious"), "keep me");
  EXPECT_EQ(Entries(elsewhere), (std::set<std::string>{"precious"}));
  for (const char* name : {"vm-link", "vm-dangling", "vm-plain"}) {
    const std::string path = out + "/" + name + ".json";
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) << name;
    EXPECT_THAT(ReadFile(path), HasSubstr(std::string("\"device id\": \"") + name + "\"")) << name;
    EXPECT_EQ(testing::FileMode(path), 0644u) << name;
  }
  EXPECT_TRUE(std::filesystem::is_fifo(out + "/vm-fifo.json"));
  EXPECT_EQ(Entries(out), (std::set<std::string>{"vm-dangling.json", "vm-fifo.json", "vm-link.json", "vm-plain.json"}));
#endif
}

// A write that fails part-way, as on a full disk, leaves the previous run's
// file as it was. A limit on the size of the files the program writes makes
// the failure real for any user, root included; the record is made larger
// than the limit and the log lines, which go to a file too, stay below it.
TEST_F(CliTest, AFailedWriteKeepsThePreviousFile) {
#ifdef _WIN32
  GTEST_SKIP() << "the failure is made with a limit on the size of written files (RLIMIT_FSIZE), "
                  "which Windows does not have";
#else
  const std::string out = dir_ / "out";
  std::filesystem::create_directory(out);
  const std::string previous = "{\n\t\"device id\": \"vm-1\",\n\t\"from\": \"the previous run\"\n}";
  WriteFile(out + "/vm-1.json", previous);
  constexpr rlim_t kLimit = 8192;
  fake_.singles["vm-1"] = {std::make_shared<testing::FakeRecord>(std::string(2 * kLimit, 'i'), "vm-1"), std::nullopt};
  const ChildResult result = Run({"-c", creds_, "-o", out, "-d", "vm-1"}, [] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kLimit, kLimit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.Lines(), ElementsAre("level=info msg=\"azd starts\"",
                                          "level=info msg=\"Starting to discover the device with id 'vm-1'\"",
                                          "level=info msg=\"Discovery done\"",
                                          "level=info msg=\"writing into " + out + "/vm-1.json\"",
                                          "level=error msg=\"Record '" + out +
                                              "/vm-1.json' not written: write: file too large\"",
                                          "level=info msg=\"azd ends\""));
  EXPECT_EQ(ReadFile(out + "/vm-1.json"), previous);
  EXPECT_EQ(Entries(out), (std::set<std::string>{"vm-1.json"})) << "no temporary file left";
#endif
}

TEST_F(CliTest, AReadOnlyDirectoryKeepsThePreviousFile) {
#ifdef _WIN32
  GTEST_SKIP() << "a directory's read-only attribute does not keep files from being made in it on Windows";
#else
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory; the size limit case covers root";
  const std::string out = dir_ / "out";
  std::filesystem::create_directory(out);
  WriteFile(out + "/vm-1.json", "previous");
  ASSERT_EQ(::chmod(out.c_str(), 0555), 0);
  fake_.singles["vm-1"] = {Record("vm-1"), std::nullopt};
  const ChildResult result = Run({"-c", creds_, "-o", out, "-d", "vm-1"});
  ::chmod(out.c_str(), 0755);
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.Lines(), Contains("level=error msg=\"Record '" + out +
                                       "/vm-1.json' not written: create a temporary file: permission denied\""));
  EXPECT_EQ(ReadFile(out + "/vm-1.json"), "previous");
#endif
}

// The directory of a command-file line has a name anyone can foresee: one
// planted in its place, as a link or as another user's directory, is not
// written into.
TEST_F(CliTest, CommandFileDirectoryPlantedInAdvanceIsRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "plants symbolic links (Wine 8 makes none) and another user's directory (chown)";
#else
  const std::string elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  const auto now = static_cast<int64_t>(std::time(nullptr));
  for (int64_t t = now; t < now + 30; ++t) {
    const std::string base = dir_ / ("out_" + std::to_string(t));
    ASSERT_EQ(::symlink(elsewhere.c_str(), (base + "_0").c_str()), 0);
    std::filesystem::create_directory(base + "_1");
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((base + "_1").c_str(), 65534, 65534), 0);
    }
  }
  std::filesystem::create_directory(dir_ / "out");
  WriteFile(dir_ / "cmds", "-a\n-d vm-1\n");
  fake_.scan.instances = {Record("vm-a")};
  fake_.singles["vm-1"] = {Record("vm-1"), std::nullopt};
  const ChildResult result = Run({"-c", creds_, "-o", dir_ / "out", "-f", dir_ / "cmds"});
  EXPECT_EQ(result.status, 0) << result.stderrText;
  EXPECT_THAT(Entries(elsewhere), IsEmpty());

  const std::vector<std::string> lines = result.Lines();
  EXPECT_THAT(lines, Contains(MatchesRegex("level=error msg=\"Record '.*/out_[0-9]+_0/vm-a\\.json' not written: "
                                           ".*/out_[0-9]+_0 is a symbolic link\"")));
  bool usedPlanted = false;
  for (int64_t t = now; t < now + 30; ++t) {
    usedPlanted |= !Entries(dir_ / ("out_" + std::to_string(t) + "_1")).empty();
  }
  if (::geteuid() == 0) {
    EXPECT_THAT(lines, Contains(MatchesRegex("level=error msg=\"Record '.*/out_[0-9]+_1/vm-1\\.json' not written: "
                                             ".*/out_[0-9]+_1 is owned by another user\"")));
    EXPECT_FALSE(usedPlanted);
  } else {
    // Without root no directory of another user can be made here: the one
    // in place is the user's own, and is used.
    EXPECT_TRUE(usedPlanted);
  }
#endif
}

}  // namespace
}  // namespace azd
