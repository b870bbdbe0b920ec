/*
 * Writes timestamped log lines to one descriptor and keeps a terminal status line from mixing with
 * them. LogMessage formats its line before taking the lock, then erases a status line that shares
 * the log's terminal and writes. The status line stays gone until the next DrawLogStatusLine, and
 * for good after EndLogStatusLine. The level is atomic, so reading the threshold needs no lock.
 */
#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/os_services.h"
#include "common/utf8.h"

namespace azd {
namespace {

struct LoggerState {
  std::atomic<int> level{static_cast<int>(LogLevel::Info)};
  std::mutex mutex;  // guards fd and the status fields, serialises whole lines
  int fd = STDERR_FILENO;
  int statusFd = -1;              // where a status line is shown now; -1: none
  bool statusOnLogOutput = false;  // statusFd is the terminal the log goes to
  bool statusEnded = false;
};

// Moves to the start of the line and clears it.
constexpr std::string_view kEraseLine = "\r\x1b[K";

// Two descriptors may refer to one terminal, as 1 and 2 often do, so device and inode are compared
// when the numbers differ. A failed fstat counts as different.
bool SameFile(int a, int b) {
  if (a == b) return true;
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino &&
         sa.st_rdev == sb.st_rdev;
}

// Caller holds state.mutex.
void EraseStatusLocked(LoggerState& state) {
  if (state.statusFd < 0) return;
  WriteFully(state.statusFd, kEraseLine);
  state.statusFd = -1;
}

LoggerState& State() {
  static LoggerState* state = new LoggerState();  // never destroyed: logging may happen during exit
  return *state;
}

const char* LevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "error";
    case LogLevel::Info:
      return "info";
    case LogLevel::Debug:
      return "debug";
  }
  return "info";
}

// One character outside this set, such as a space, '=' or a non-ASCII byte, gets the whole message
// quoted.
bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

}  // namespace

void SetLogLevel(LogLevel level) { State().level.store(static_cast<int>(level)); }

LogLevel GetLogLevel() { return static_cast<LogLevel>(State().level.load(std::memory_order_relaxed)); }

void SetLogOutputFd(int fd) {
  LoggerState& state = State();
  std::lock_guard lock(state.mutex);
  // The logger owns a descriptor above 2 and closes it when replaced; setting the same one again
  // must not close it.
  if (state.fd > STDERR_FILENO && state.fd != fd) ::close(state.fd);
  state.fd = fd;
}

Status SetLogOutputFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // On failure the current output stays in use.
  if (fd < 0) return Error(SystemErrorText("open", path, errno));
  SetLogOutputFd(fd);
  return std::nullopt;
}

std::string FormatLogTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  if (local.tm_gmtoff == 0) return out + "Z";
  // Whole minutes, truncated toward zero; the sign follows the minutes, so an
  // offset of a few seconds shows as +00:00.
  long minutes = local.tm_gmtoff / 60;
  // An offset of -12600 seconds gives -210 minutes and so "-03:30".
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  std::snprintf(buf, sizeof buf, "%02ld:%02ld", minutes / 60, minutes % 60);
  return out + buf;
}

std::string QuoteLogMessage(std::string_view message) {
  for (unsigned char c : message) {
    if (!IsBareChar(c)) return GoQuote(message);
  }
  return std::string(message);
}

std::string FormatLogLine(std::string_view time_text, LogLevel level, std::string_view message) {
  std::string line = "time=\"";
  line += time_text;
  line += "\" level=";
  line += LevelWord(level);
  if (!message.empty()) {
    line += " msg=";
    line += QuoteLogMessage(message);
  }
  line += '\n';
  return line;
}

void LogMessage(LogLevel level, std::string_view message) {
  if (!LogEnabled(level)) return;
  const std::string line = FormatLogLine(FormatLogTime(std::time(nullptr)), level, message);
  LoggerState& state = State();
  std::lock_guard lock(state.mutex);
  if (state.statusOnLogOutput) EraseStatusLocked(state);
  WriteFully(state.fd, line);
}

void DrawLogStatusLine(int fd, std::string_view text) {
  LoggerState& state = State();
  std::lock_guard lock(state.mutex);
  if (state.statusEnded) return;
  // Compared at each draw, since the log output may have changed.
  state.statusOnLogOutput = SameFile(fd, state.fd);
  state.statusFd = fd;
  // Return, text, then clear: drawing "abc" over "abcdef" wipes only "def", so the line is never
  // blank in between. The text must fit one terminal row, as erasing clears just the cursor's row.
  std::string draw(kEraseLine.substr(0, 1));
  draw += text;
  draw += kEraseLine.substr(1);
  WriteFully(fd, draw);
}

void EraseLogStatusLine() {
  LoggerState& state = State();
  std::lock_guard lock(state.mutex);
  EraseStatusLocked(state);
}

void EndLogStatusLine() {
  LoggerState& state = State();
  std::lock_guard lock(state.mutex);
  EraseStatusLocked(state);
  // Set under the same lock as the erase, so a concurrent draw is either erased here or refused.
  state.statusEnded = true;
}

}  // namespace azd
