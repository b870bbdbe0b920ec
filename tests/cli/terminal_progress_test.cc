// The terminal status line: its text, and how the logger and the drawing
// thread share a terminal through a pseudo-terminal.
#include "cli/terminal_progress.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/progress.h"
#include "log/log.h"
#include "log/status_line.h"
#include "tests/support/environment.h"

namespace azd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kErase[] = "\r\x1b[K";

ProgressSample Sample(double atSeconds, uint64_t machines, uint64_t views, uint64_t answers, uint64_t waits,
                      double budget = 25) {
  ProgressSample s;
  s.at = Clock::time_point() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(atSeconds));
  s.machinesFound = machines;
  s.instanceViewsRead = views;
  s.requestsAnswered = answers;
  s.budgetWaits = waits;
  s.budgetReadsPerSecond = budget;
  return s;
}

TEST(FormatProgressLine, Cases) {
  struct Case {
    const char* name;
    ProgressSample earlier, now;
    size_t width;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no budget waits: counts and rate only", Sample(0, 10, 2, 0, 0), Sample(2, 40, 30, 50, 0), 200,
       "40 machines found, 30 instance views read, 25 req/s"},
      {"slow rates keep a decimal", Sample(0, 0, 0, 0, 0), Sample(4, 1, 0, 3, 0), 200,
       "1 machines found, 0 instance views read, 0.8 req/s"},
      {"budget waits in the window: time left at the budget's rate", Sample(0, 2000, 500, 600, 10),
       Sample(3, 2000, 575, 675, 85), 200,
       "2000 machines found, 575 instance views read, 25 req/s, ~57s left, 85 read-budget waits"},
      {"minutes and seconds", Sample(0, 10000, 0, 0, 0), Sample(1, 10000, 25, 25, 1), 200,
       "10000 machines found, 25 instance views read, 25 req/s, ~6m39s left, 1 read-budget waits"},
      {"hours and minutes", Sample(0, 100000, 0, 0, 0), Sample(1, 100000, 10, 10, 1, 10), 200,
       "100000 machines found, 10 instance views read, 10 req/s, ~2h46m left, 1 read-budget waits"},
      {"waits earlier but not now: the budget is not the limit, no estimate", Sample(0, 100, 10, 50, 7),
       Sample(1, 200, 60, 100, 7), 200, "200 machines found, 60 instance views read, 50 req/s, 7 read-budget waits"},
      {"nothing left to read: no estimate", Sample(0, 100, 90, 0, 1), Sample(1, 100, 100, 10, 3), 200,
       "100 machines found, 100 instance views read, 10 req/s, 3 read-budget waits"},
      {"no pacing: no estimate however many waits", Sample(0, 100, 0, 0, 0, 0), Sample(1, 100, 10, 10, 5, 0), 200,
       "100 machines found, 10 instance views read, 10 req/s, 5 read-budget waits"},
      {"same instant: no division by zero", Sample(5, 1, 1, 9, 0), Sample(5, 1, 1, 9, 0), 200,
       "1 machines found, 1 instance views read, 0.0 req/s"},
      // 79 columns of an 80-column terminal: the waits do not fit and go whole.
      {"a field that does not fit is left out whole", Sample(0, 10000, 0, 0, 0),
       Sample(1, 10000, 8000, 25, 1234), 80, "10000 machines found, 8000 instance views read, 25 req/s, ~1m20s left"},
      {"exactly the width less one still fits", Sample(0, 10000, 0, 0, 0), Sample(1, 10000, 8000, 25, 1234), 70,
       "10000 machines found, 8000 instance views read, 25 req/s, ~1m20s left"},
      {"one column less and the estimate goes too", Sample(0, 10000, 0, 0, 0), Sample(1, 10000, 8000, 25, 1234), 69,
       "10000 machines found, 8000 instance views read, 25 req/s"},
      {"a width of zero draws nothing", Sample(0, 0, 0, 0, 0), Sample(1, 1, 1, 1, 0), 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatProgressLine(c.now, c.earlier, c.width), c.want) << c.name;
  }
}

#ifdef _WIN32

// Windows' pseudo-consoles translate what is written to them into a screen
// of their own and read back its rendering, never the bytes written, which
// is what these tests compare; so they run on POSIX only.
constexpr char kNoPseudoTerminal[] =
    "no pseudo-terminal on Windows gives back the bytes written to it (a pseudo-console renders them)";

class Pty {
 public:
  int Slave() const { return -1; }
  int DuplicateSlave() const { return -1; }
  std::string Read(const std::string& = "") { return ""; }
};

// A pipe of the C runtime: the descriptors the logger writes to.
int MakePipe(int fds[2]) { return ::_pipe(fds, 65536, _O_BINARY); }
long ReadSome(int fd, char* buffer, size_t size) { return ::_read(fd, buffer, static_cast<unsigned>(size)); }
void CloseFd(int fd) { ::_close(fd); }
constexpr int kStandardErrorFd = 2;

#else

int MakePipe(int fds[2]) { return ::pipe(fds); }
long ReadSome(int fd, char* buffer, size_t size) { return ::read(fd, buffer, size); }
void CloseFd(int fd) { ::close(fd); }
constexpr int kStandardErrorFd = STDERR_FILENO;

// A pseudo-terminal in raw mode, so that the bytes read from the master side
// are exactly those written to the slave.
class Pty {
 public:
  Pty() {
    termios raw{};
    cfmakeraw(&raw);
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, &raw, nullptr), 0);
  }
  ~Pty() {
    ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  int Slave() const { return slave_; }
  // The logger closes descriptors above 2 that it was given when replaced;
  // a duplicate keeps ours open.
  int DuplicateSlave() const { return ::dup(slave_); }

  // Without `until`: reads what arrived until nothing more comes for a
  // moment. With it: reads until that text was seen (or a generous limit).
  std::string Read(const std::string& until = "") {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      if (!until.empty() && got_.find(until) != std::string::npos) break;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        if (until.empty()) break;
        continue;
      }
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    std::string out = std::move(got_);
    got_.clear();
    return out;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::string got_;
};

#endif  // _WIN32

// Restores the logger's output to standard error after each test.
class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EraseLogStatusLine();
    SetLogOutputFd(kStandardErrorFd);
    SetLogLevel(LogLevel::Info);
  }
};

// The terminal outlives the restoring, so that nothing is written to a
// closed descriptor.
class LoggerOnTerminal : public LoggerTest {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << kNoPseudoTerminal;
#endif
  }
  Pty pty;
};

using LoggerIntoAPipe = LoggerTest;

TEST_F(LoggerOnTerminal, EveryLogLineFirstErasesTheStatusLine) {
  SetLogOutputFd(pty.DuplicateSlave());
  DrawLogStatusLine(pty.Slave(), "3 machines found");
  DrawLogStatusLine(pty.Slave(), "4 machines found");
  LogMessage(LogLevel::Info, "first line");
  LogMessage(LogLevel::Info, "second line");  // nothing to erase any more
  DrawLogStatusLine(pty.Slave(), "5 machines found");
  LogMessage(LogLevel::Error, "third");
  const std::string got = pty.Read();
  std::string want = "\r3 machines found\x1b[K";
  want += "\r4 machines found\x1b[K";
  want += kErase;
  want += "time=\"";
  ASSERT_TRUE(got.starts_with(want)) << got;
  // The lines themselves are exactly the logger's lines.
  const size_t first = got.find("time=\"");
  const size_t end1 = got.find('\n', first);
  const std::string line1 = got.substr(first, end1 + 1 - first);
  EXPECT_TRUE(line1.ends_with(" level=info msg=\"first line\"\n")) << line1;
  const std::string rest = got.substr(end1 + 1);
  ASSERT_TRUE(rest.starts_with("time=\"")) << rest;
  const size_t end2 = rest.find('\n');
  EXPECT_TRUE(rest.substr(0, end2 + 1).ends_with(" level=info msg=\"second line\"\n"));
  const std::string tail = rest.substr(end2 + 1);
  ASSERT_TRUE(tail.starts_with(std::string("\r5 machines found\x1b[K") + kErase + "time=\"")) << tail;
  EXPECT_TRUE(tail.ends_with(" level=error msg=third\n")) << tail;
}

TEST_F(LoggerOnTerminal, LogInAFileLeavesTheTerminalLineAlone) {
  int pipeFds[2];
  ASSERT_EQ(MakePipe(pipeFds), 0);
  SetLogOutputFd(pipeFds[1]);  // the logger owns it now
  DrawLogStatusLine(pty.Slave(), "7 machines found");
  LogMessage(LogLevel::Info, "to the file");
  DrawLogStatusLine(pty.Slave(), "8 machines found");
  SetLogOutputFd(kStandardErrorFd);  // closes the write end
  std::string file;
  char buf[1024];
  for (long n; (n = ReadSome(pipeFds[0], buf, sizeof buf)) > 0;) file.append(buf, static_cast<size_t>(n));
  CloseFd(pipeFds[0]);
  EXPECT_TRUE(file.starts_with("time=\"") && file.ends_with(" level=info msg=\"to the file\"\n")) << file;
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
  EXPECT_EQ(pty.Read(), "\r7 machines found\x1b[K\r8 machines found\x1b[K");
}

TEST_F(LoggerIntoAPipe, NoStatusLineNoExtraByte) {
  int pipeFds[2];
  ASSERT_EQ(MakePipe(pipeFds), 0);
  SetLogOutputFd(pipeFds[1]);
  LogMessage(LogLevel::Info, "plain");
  LogMessage(LogLevel::Debug, "below the threshold");
  SetLogOutputFd(kStandardErrorFd);
  std::string got;
  char buf[1024];
  for (long n; (n = ReadSome(pipeFds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  CloseFd(pipeFds[0]);
  const size_t level = got.find(" level=");
  ASSERT_NE(level, std::string::npos) << got;
  EXPECT_EQ(got, FormatLogLine(got.substr(6, level - 7), LogLevel::Info, "plain"));
}

TEST_F(LoggerOnTerminal, ThreadDrawsFromTheCountersAndErasesWhenDone) {
  SetLogOutputFd(pty.DuplicateSlave());
  DiscoveryProgress progress;
  progress.machinesFound = 12;
  progress.instanceViewsRead = 3;
  progress.requestsAnswered = 20;
  std::string got;
  {
    TerminalProgress line(pty.Slave(), progress, {.period = 10ms, .firstDrawAfter = 0ms, .rateWindow = 1000ms});
    got = pty.Read("12 machines found, 3 instance views read");
    ASSERT_NE(got.find("\r12 machines found, 3 instance views read, "), std::string::npos) << got;
    // A log line in the middle erases it; the thread then draws it again.
    progress.instanceViewsRead = 9;
    LogMessage(LogLevel::Info, "in between");
    got = pty.Read("12 machines found, 9 instance views read");
    ASSERT_NE(got.find(std::string(kErase) + "time=\""), std::string::npos) << got;
    EXPECT_NE(got.find("\r12 machines found, 9 instance views read, "), std::string::npos) << got;
  }
  // Gone from the terminal once the object is.
  got = pty.Read();
  EXPECT_TRUE(got.empty() || got.ends_with(kErase)) << got;
}

// A process about to end erases the line for good: a draw that comes later
// (the thread does not know yet) would stay under the shell's prompt.
TEST_F(LoggerOnTerminal, EndedStatusLineIsNeverDrawnAgain) {
  ::testing::FLAGS_gtest_death_test_style = "fast";  // the child must share this terminal
  EXPECT_EXIT(
      {
        DrawLogStatusLine(pty.Slave(), "1 machines found");
        EndLogStatusLine();
        DrawLogStatusLine(pty.Slave(), "2 machines found");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(pty.Read(), std::string("\r1 machines found\x1b[K") + kErase);
}

TEST_F(LoggerOnTerminal, NothingDrawnBeforeTheFirstAnswer) {
  DiscoveryProgress progress;  // all zero: still signing in
  {
    TerminalProgress line(pty.Slave(), progress, {.period = 5ms, .firstDrawAfter = 0ms, .rateWindow = 1000ms});
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(pty.Read(), "");
}

TEST(ProgressLineWanted, OnlyOnATerminalThatAllowsIt) {
#ifdef _WIN32
  GTEST_SKIP() << kNoPseudoTerminal;
#endif
  Pty pty;
  int pipeFds[2];
  ASSERT_EQ(MakePipe(pipeFds), 0);
  struct Case {
    const char* progress;  // AZURE_DISCOVERY_PROGRESS, nullptr: unset
    const char* term;
    bool onPty, want;
  };
  const Case cases[] = {
      {nullptr, "xterm", true, true},   {"1", "xterm", true, true},    {"", "xterm", true, true},
      {"0", "xterm", true, false},      {nullptr, "dumb", true, false}, {nullptr, nullptr, true, true},
      {nullptr, "xterm", false, false},
  };
  for (const Case& c : cases) {
    c.progress ? ::setenv("AZURE_DISCOVERY_PROGRESS", c.progress, 1) : ::unsetenv("AZURE_DISCOVERY_PROGRESS");
    c.term ? ::setenv("TERM", c.term, 1) : ::unsetenv("TERM");
    EXPECT_EQ(ProgressLineWanted(c.onPty ? pty.Slave() : pipeFds[1]), c.want)
        << (c.progress ? c.progress : "unset") << " " << (c.term ? c.term : "unset") << " " << c.onPty;
  }
  ::unsetenv("AZURE_DISCOVERY_PROGRESS");
  CloseFd(pipeFds[0]);
  CloseFd(pipeFds[1]);
}

}  // namespace
}  // namespace azd
