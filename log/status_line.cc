/*
 * Keeps one status line by writing control sequences under the log's own mutex: drawing records
 * the descriptor so that a later log line or erase knows what to clear, and ending the line turns
 * further draws into nothing.
 */
#include "log/status_line.h"

#include <string>

#include "log/log_state.h"
#include "os/env.h"
#include "os/os_services.h"

namespace azd {
namespace log_internal {

// Moves to the start of the line and clears it.
constexpr std::string_view kEraseLine = "\r\x1b[K";

void EraseStatusLocked(LoggerState& state) {
  if (state.statusFd < 0) return;
  WriteFully(state.statusFd, kEraseLine);
  state.statusFd = -1;
}

}  // namespace log_internal

using log_internal::kEraseLine;
using log_internal::LoggerState;
using log_internal::State;

void DrawLogStatusLine(int fd, std::string_view text) {
  LoggerState& state = State();
  MutexLock lock(state.mutex);
  if (state.statusEnded) return;
  state.statusOnLogOutput = Env::Default()->SameFile(fd, state.fd);
  state.statusFd = fd;
  // Return to the line's start, then the text, then clear to the end: the old line is overwritten
  // in place and a longer one leaves no tail.
  std::string draw(kEraseLine.substr(0, 1));
  draw += text;
  draw += kEraseLine.substr(1);
  WriteFully(fd, draw);
}

void EraseLogStatusLine() {
  LoggerState& state = State();
  MutexLock lock(state.mutex);
  EraseStatusLocked(state);
}

void EndLogStatusLine() {
  LoggerState& state = State();
  MutexLock lock(state.mutex);
  EraseStatusLocked(state);
  state.statusEnded = true;
}

}  // namespace azd
