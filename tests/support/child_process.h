// Runs a piece of the program in a forked child, so that code which ends the
// process (with its exit status) or sets process-wide state can be tested as
// it is. The child's standard error goes to a file the parent reads back.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace azd::testing {

struct ChildResult {
  int status = -1;     // the exit status; 128 + signal number when killed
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

}  // namespace azd::testing
