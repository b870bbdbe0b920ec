// Start-up of the real program: the syntaxes must be built and checked before
// main, in their fixed order, in the executable as linked (objects that nothing
// refers to would otherwise be dropped by the linker, and their checks with
// them), and a defect must stop the program before any option is parsed.
#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include "tests/support/windows_process.h"
#else
extern char** environ;
#endif

namespace {

struct Finished {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a program with standard output and error captured in files.
#ifdef _WIN32
Finished run(const std::vector<std::string>& argv) {
  namespace windows = azd::testing::windows;
  windows::CaptureFile out, err;
  Finished result;
  const windows::Outcome outcome =
      windows::Run(argv[0], argv, windows::CurrentEnvironment(), out.handle(), err.handle(), 300'000);
  if (!outcome.started) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": error " << outcome.startError;
    return result;
  }
  if (outcome.timedOut) ADD_FAILURE() << argv[0] << " was killed after 300 s";
  result.status = outcome.status;
  result.out = out.ReadAll();
  result.err = err.ReadAll();
  return result;
}
#else
Finished run(const std::vector<std::string>& argv) {
  const auto dir = std::filesystem::path(testing::TempDir()) / ("startup_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto outPath = dir / "out", errPath = dir / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Finished result;
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    return result;
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  std::filesystem::remove_all(dir);
  return result;
}
#endif

TEST(StartupDefect, MisspeltRecordStopsProgramBeforeMain) {
  // Options that main would reject with a message and status of its own.
  const Finished r = run({AZD_MISSPELT_RECORD_PROGRAM, "-c", "/nonexistent/credentials.json", "-o", "/nonexistent"});
  EXPECT_EQ(r.status, 70);
  // Written through the C runtime's standard error, which ends a line of
  // text with CR LF on Windows.
#ifdef _WIN32
  const std::string lineEnd = "\r\n";
#else
  const std::string lineEnd = "\n";
#endif
  EXPECT_EQ(r.err, "fatal error: name GuestId of argument syntax must match the name of GuestID field" + lineEnd);
  EXPECT_EQ(r.out, "");
}

// The syntaxes in the order they are built, with their entry count and MinArgs.
struct Built {
  const char* value;
  int entries;
  int minArgs;
};
const Built kSyntaxes[] = {
    {"InstallAgentSyntax", 4, 4},
    {"SnapshotNameSyntax", 1, 1},
    {"RevertSnapshotSyntax", 1, 0},
    {"RenameSnapshotSyntax", 1, 1},
    {"RemoveSnapshotSyntax", 2, 1},
    {"ChangeVLANSyntax", 1, 1},
    {"HostStateSyntax", 1, 0},
    {"EnterMaintenanceModeSyntax", 3, 0},
    {"ExitMaintenanceModeSyntax", 1, 0},
    {"TransferScheduleSyntax", 1, 1},
    {"VLANPowerOnSyntax", 1, 1},
    {"ModifyVMSyntax", 7, 7},
    {"DeleteVMSyntax", 3, 3},
    {"ISORefreshSyntax", 2, 1},
    {"CreateVMFromISOSyntax", 12, 12},
    {"CreateWinVMFromTemplateSyntax", 34, 34},
    {"CreateLinVMFromTemplateSyntax", 25, 25},
    {"CloneVMToTemplateSyntax", 6, 6},
    {"ConvertVMToTemplateSyntax", 3, 3},
};

std::string vectorSize(const std::string& vector) {
  return "(int)(" + vector + "._M_impl._M_finish - " + vector + "._M_impl._M_start)";
}

// A gdb printf that shows the start-up state at a stop, read from the values
// themselves (static storage is zero before its initialiser runs): whether
// each pattern is compiled (its only member, the pointer, is set; the
// exit-code pattern exists only where the back end is linked) and, as one
// digit per syntax in build order, which syntaxes are stored.
std::string printState(const std::string& label, bool backEnd) {
  std::string format = label + " %d ";
  std::string values = "*(void**)&azd::versionPattern != 0";
  if (backEnd) {
    format += "%d ";
    values += ", *(void**)&azd::exitCodePattern != 0";
  }
  for (const auto& s : kSyntaxes) {
    format += "%d";
    values += std::string(", azd::actionargs::") + s.value + ".Args._M_impl._M_start != 0";
  }
  return "printf \"" + format + "\\n\", " + values + "\n";
}

// Runs a program under the debugger, which reports each start-up step as it
// happens (each pattern compiled, each syntax checked) and, at the stop
// `last`, the stored syntaxes; there the program is killed. Gives the report
// lines without gdb's own chatter.
std::vector<std::string> traceStartup(const std::vector<std::string>& program, const std::string& last,
                                      bool backEnd) {
  std::ostringstream script;
  script << "set pagination off\nset confirm off\nset breakpoint pending on\n"
         << "break azd::StartupPattern::StartupPattern\ncommands\nsilent\n"
         << printState("pattern", backEnd) << "continue\nend\n"
         << "break azd::AssertArgumentSyntax(std::vector<azd::Argument, std::allocator<azd::Argument> > const&, int, "
            "bool, std::span<std::basic_string_view<char, std::char_traits<char> > const, 18446744073709551615ul>)\n"
         << "commands\nsilent\n"
         << printState("check", backEnd) << "continue\nend\n"
         << "break " << last << "\ncommands\nsilent\n"
         << printState(last, backEnd);
  for (const auto& s : kSyntaxes) {
    const std::string value = std::string("azd::actionargs::") + s.value;
    script << "printf \"" << s.value << " %d %d\\n\", " << vectorSize(value + ".Args") << ", " << value
           << ".MinArgs\n";
  }
  script << "kill\nend\nrun\n";
  // One script per process: ctest runs the start-up tests in parallel.
  const auto scriptPath =
      std::filesystem::path(testing::TempDir()) / ("startup_order_" + std::to_string(getpid()) + ".gdb");
  std::ofstream(scriptPath) << script.str();

  std::vector<std::string> argv = {"gdb", "-nx", "-batch", "-x", scriptPath.string(), "--args"};
  argv.insert(argv.end(), program.begin(), program.end());
  const Finished r = run(argv);
  std::filesystem::remove(scriptPath);

  std::vector<std::string> steps;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("pattern ") || line.starts_with("check ") || line.starts_with(last + " ") ||
        line.find("Syntax ") != std::string::npos) {
      steps.push_back(line);
    }
  }
  if (steps.empty()) ADD_FAILURE() << "gdb output:\n" << r.out << "\ngdb errors:\n" << r.err;
  return steps;
}

std::string stored(size_t count) { return std::string(count, '1') + std::string(std::size(kSyntaxes) - count, '0'); }

void appendStoredValues(std::vector<std::string>& trace) {
  for (const auto& s : kSyntaxes) {
    trace.push_back(std::string(s.value) + " " + std::to_string(s.entries) + " " + std::to_string(s.minArgs));
  }
}

TEST(StartupInRealProgram, PatternsAndSyntaxesAreMadeInOrderBeforeMain) {
#ifdef _WIN32
  GTEST_SKIP() << "traced with gdb attached to the program; Wine runs Windows programs without a debugger gdb can drive";
#endif
  const auto trace = traceStartup(
      {AZD_CLI_PROGRAM, "-c", "/nonexistent/credentials.json", "-o", "/nonexistent"}, "main", true);
  // The version pattern first, then each syntax checked while exactly the ones
  // before it are stored, then the exit-code pattern, and main last.
  std::vector<std::string> expected = {"pattern 0 0 " + stored(0)};
  for (size_t i = 0; i < std::size(kSyntaxes); ++i) expected.push_back("check 1 0 " + stored(i));
  expected.push_back("pattern 1 0 " + stored(std::size(kSyntaxes)));
  expected.push_back("main 1 1 " + stored(std::size(kSyntaxes)));
  appendStoredValues(expected);
  EXPECT_EQ(trace, expected);
}

// The plugin library holds the shared package and the syntaxes but not the
// back end, so it has no exit-code pattern.
TEST(StartupInPluginLibrary, PatternAndSyntaxesAreMadeInOrderWhenLoaded) {
#ifdef _WIN32
  GTEST_SKIP() << "traced with gdb attached to the program; Wine runs Windows programs without a debugger gdb can drive";
#endif
  const auto trace = traceStartup({AZD_LOAD_LIBRARY_PROGRAM, AZD_PLUGIN_LIBRARY}, "libraryLoaded", false);
  std::vector<std::string> expected = {"pattern 0 " + stored(0)};
  for (size_t i = 0; i < std::size(kSyntaxes); ++i) expected.push_back("check 1 " + stored(i));
  expected.push_back("libraryLoaded 1 " + stored(std::size(kSyntaxes)));
  appendStoredValues(expected);
  EXPECT_EQ(trace, expected);
}

}  // namespace
