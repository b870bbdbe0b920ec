// Runs a built program as a user would, with a chosen argv[0] and extra
// environment variables, capturing its standard error and exit status.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

extern char** environ;

namespace azd::testing {

// The directory of the build's programs (set by ctest).
inline std::string BinaryDir() {
  const char* dir = std::getenv("AZD_BINARY_DIR");
  return dir ? dir : "";
}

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

}  // namespace azd::testing
