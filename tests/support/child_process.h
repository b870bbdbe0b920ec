// Runs a piece of the program in a child process, so that code which ends
// the process (with its exit status) or sets process-wide state can be tested
// as it is. The child's standard error goes to a file the parent reads back.
//
// POSIX forks at the call. Windows cannot fork: there the test program runs
// again with only the current test selected, and that copy runs the test up
// to the same call, where it runs the body (see RunInChild below).
#pragma once

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "tests/support/windows_process.h"
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace azd::testing {

struct ChildResult {
  // The exit status. Killed by a signal (POSIX): 128 + its number. Windows
  // has no signals: abort() ends a program with 3, and a program killed
  // after the time limit shows -1.
  int status = -1;
  std::string stderrText;

  // The standard error lines; a log line loses its time pair, whose form is checked.
  std::vector<std::string> Lines() const {
    static const std::regex kTime(R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" )re");
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = stderrText.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = stderrText.substr(start, end - start);
      std::smatch m;
      if (line.starts_with("time=")) {
        EXPECT_TRUE(std::regex_search(line, m, kTime)) << line;
        line = m.suffix();
      }
      lines.push_back(std::move(line));
    }
    if (start != stderrText.size()) lines.push_back(stderrText.substr(start) + "<no line feed>");
    return lines;
  }
};

#ifdef _WIN32

// How long a child may run before it is killed and the test fails: longer
// than any test's child takes, shorter than ctest's own limit, so a hung
// child names itself.
inline constexpr DWORD kChildTimeoutMs = 300'000;

// The variables that tell a copy of the test program it is a child: the call
// of RunInChild to run, and the inherited handle its standard error goes to.
inline constexpr char kChildCallVariable[] = "AZD_TEST_CHILD_CALL";
inline constexpr char kChildStderrVariable[] = "AZD_TEST_CHILD_STDERR";

// Gives the number of this RunInChild call within the current test, from 1.
inline int NextChildCall() {
  static const ::testing::TestInfo* test = nullptr;
  static int calls = 0;
  const ::testing::TestInfo* current = ::testing::UnitTest::GetInstance()->current_test_info();
  if (current != test) {
    test = current;
    calls = 0;
  }
  return ++calls;
}

// Whether this child has reached the call it was started for; its body may
// end the process through exit(), which runs the watch below.
inline bool childCallReached = false;

// A child that ends its test without reaching its call says so, instead of
// passing for a body that ran and printed nothing.
inline const bool kChildWatch = [] {
  if (std::getenv(kChildCallVariable) != nullptr) {
    std::atexit([] {
      if (childCallReached) return;
      std::fprintf(stderr, "the test did not reach its call of RunInChild again in the child\n");
      std::fflush(stderr);
      std::_Exit(125);
    });
  }
  return true;
}();

// Runs the current test again in a copy of this program, which runs the body
// at call `call` of RunInChild, and gives its exit status and standard error.
inline ChildResult RunCallInChild(int call) {
  ChildResult result;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  windows::CaptureFile capture;
  if (test == nullptr || !capture.valid()) {
    ADD_FAILURE() << "RunInChild: no current test or no capture file";
    return result;
  }
  std::vector<std::wstring> environment = {
      windows::Utf16(std::string(kChildCallVariable) + "=" + std::to_string(call)),
      windows::Utf16(std::string(kChildStderrVariable) + "=" +
                     std::to_string(reinterpret_cast<uintptr_t>(capture.handle())))};
  for (auto& e : windows::CurrentEnvironment()) environment.push_back(std::move(e));
  const std::string self = windows::OwnExecutable();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const HANDLE nothing = windows::InheritableNull(GENERIC_WRITE);
  const windows::Outcome outcome =
      windows::Run(self, {self, filter}, environment, /*stdoutFile=*/nothing, /*stderrFile=*/nothing, kChildTimeoutMs);
  ::CloseHandle(nothing);
  if (!outcome.started) {
    ADD_FAILURE() << "cannot start " << self << ": error " << outcome.startError;
    return result;
  }
  if (outcome.timedOut) ADD_FAILURE() << "the child was killed after " << kChildTimeoutMs / 1000 << " s";
  result.status = outcome.timedOut ? -1 : outcome.status;
  result.stderrText = capture.ReadAll();
  return result;
}

// In a child: makes the handle the parent gave the standard error of the C
// runtime and of the process, for the body alone.
inline void TakeChildStderr() {
  const char* value = std::getenv(kChildStderrVariable);
  if (value == nullptr) return;
  const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(value, nullptr, 10)));
  std::fflush(stderr);
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd >= 0) ::_dup2(fd, 2);
  ::SetStdHandle(STD_ERROR_HANDLE, handle);
}

// Runs body in a child process; a body that returns ends the child with 0,
// as the program's entry point does. Everything the test did before the call
// is done again in the child, which is a new process: a test that starts
// threads or takes a port before the call does it twice. Earlier calls of
// the same test run in children of the child, so the child sees what they
// did (a file written in its own TempDir, say) as the parent did.
template <class Body>
ChildResult RunInChild(Body body) {
  const int call = NextChildCall();
  if (const char* target = std::getenv(kChildCallVariable); target != nullptr && std::atoi(target) == call) {
    childCallReached = true;
    TakeChildStderr();
    body();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return RunCallInChild(call);
}

#else

// Waits for the child pid, whose standard error went to capture, and gives
// its exit status and that text; closes capture.
inline ChildResult CollectChild(pid_t pid, std::FILE* capture) {
  ChildResult result;
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  std::rewind(capture);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, capture)) > 0;) result.stderrText.append(buf, n);
  std::fclose(capture);
  return result;
}

// Runs body in a child process; a body that returns ends the child with 0,
// as the program's entry point does.
template <class Body>
ChildResult RunInChild(Body body) {
  ChildResult result;
  std::FILE* capture = std::tmpfile();
  if (capture == nullptr) {
    ADD_FAILURE() << "tmpfile failed";
    return result;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::fileno(capture), STDERR_FILENO);
    body();
    std::_Exit(0);
  }
  return CollectChild(pid, capture);
}

#endif  // _WIN32

}  // namespace azd::testing
