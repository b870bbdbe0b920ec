// Runs a built program as a user would, with a chosen argv[0] and extra
// environment variables, capturing its standard error and exit status.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace azd::testing {

// The directory of the build's programs (set by ctest).
inline std::string BinaryDir() {
  const char* dir = std::getenv("AZD_BINARY_DIR");
  return dir ? dir : "";
}

// The name of a program the build makes: Windows gives it ".exe".
inline std::string ProgramName(const std::string& name) {
#ifdef _WIN32
  return name + ".exe";
#else
  return name;
#endif
}

#ifdef _WIN32

// How long a program may run before it is killed and the test fails.
inline constexpr DWORD kProgramTimeoutMs = 300'000;

// Runs executable with args (args[0] is the program path as invoked) and
// the given environment ("NAME=value" entries), standard input empty.
// Windows cannot start a program with nothing at all in its environment:
// without SystemRoot, Winsock and the cryptographic providers do not load.
// So the entries Windows needs for itself (SystemRoot, windir) are passed on
// from ours when environment does not name them.
inline ChildResult RunProgramWithEnvironment(const std::string& executable, const std::vector<std::string>& args,
                                             const std::vector<std::string>& environment) {
  ChildResult result;
  std::vector<std::wstring> entries;
  for (const auto& e : environment) entries.push_back(windows::Utf16(e));
  for (const auto& e : windows::CurrentEnvironment()) {
    const std::wstring name = windows::Upper(windows::EntryName(e));
    if (name == L"SYSTEMROOT" || name == L"WINDIR") entries.push_back(e);
  }
  windows::CaptureFile capture;
  if (!capture.valid()) {
    ADD_FAILURE() << "cannot make a file for the standard error of " << executable;
    return result;
  }
  const windows::Outcome outcome =
      windows::Run(executable, args, entries, /*stdoutFile=*/nullptr, capture.handle(), kProgramTimeoutMs);
  if (!outcome.started) {
    ADD_FAILURE() << "cannot run " << executable << ": error " << outcome.startError;
    return result;
  }
  if (outcome.timedOut) ADD_FAILURE() << executable << " was killed after " << kProgramTimeoutMs / 1000 << " s";
  result.status = outcome.timedOut ? -1 : outcome.status;
  result.stderrText = capture.ReadAll();
  return result;
}

// Runs executable with args; env entries ("NAME=value") come before, and so
// win over, this process's environment.
inline ChildResult RunProgram(const std::string& executable, const std::vector<std::string>& args,
                              const std::vector<std::string>& env = {}) {
  std::vector<std::string> environment = env;
  for (const auto& e : windows::CurrentEnvironment()) environment.push_back(windows::Utf8(e));
  return RunProgramWithEnvironment(executable, args, environment);
}

#else

// Runs executable with args (args[0] is the program path as invoked) and
// exactly the given environment ("NAME=value" entries), standard input
// empty.
inline ChildResult RunProgramWithEnvironment(const std::string& executable, const std::vector<std::string>& args,
                                             const std::vector<std::string>& environment) {
  ChildResult result;
  std::FILE* capture = std::tmpfile();
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ::fileno(capture), STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot run " << executable;
    std::fclose(capture);
    return result;
  }
  return CollectChild(pid, capture);
}

// Runs executable with args; env entries ("NAME=value") come before, and so
// win over, this process's environment.
inline ChildResult RunProgram(const std::string& executable, const std::vector<std::string>& args,
                              const std::vector<std::string>& env = {}) {
  std::vector<std::string> environment = env;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  return RunProgramWithEnvironment(executable, args, environment);
}

#endif  // _WIN32

}  // namespace azd::testing
