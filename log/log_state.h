// The logger's state, shared by the log lines (log.cc) and the terminal's
// status line under them (status_line.cc): one lock serialises both, so a
// line and a status line are never written into each other. Internal to the
// logger's library.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "log/log.h"
#include "os/env.h"

namespace azd::log_internal {

// One registered secret with its search table, built once: lines are many,
// secrets few.
struct Secret {
  explicit Secret(std::string_view secret) : text(secret), searcher(text.begin(), text.end()) {}
  const std::string text;
  const std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher;  // refers to text
};

struct LoggerState {
  std::atomic<int> level{static_cast<int>(LogLevel::Info)};
  Mutex mutex;  // also serialises whole lines
  int fd GUARDED_BY(mutex) = kStandardErrorFd;
  int statusFd GUARDED_BY(mutex) = -1;              // where a status line is shown now; -1: none
  bool statusOnLogOutput GUARDED_BY(mutex) = false;  // statusFd is the terminal the log goes to
  bool statusEnded GUARDED_BY(mutex) = false;
  int batches GUARDED_BY(mutex) = 0;  // LogBatch objects alive
  std::string held GUARDED_BY(mutex);  // lines logged under a batch, not yet written

  // Lock order: secretsMutex is released before mutex is taken, never held together.
  std::atomic<bool> anySecret{false};  // lets a run without secrets skip the lock
  SharedMutex secretsMutex;
  std::vector<std::unique_ptr<const Secret>> secrets GUARDED_BY(secretsMutex);  // longest first; no duplicates
};

// The one state of the process, never destroyed: logging may happen during exit.
LoggerState& State();

// Writes the lines a batch holds, when there are any.
void WriteHeldLocked(LoggerState& state) REQUIRES(state.mutex);

// Takes the status line away, when one is shown.
void EraseStatusLocked(LoggerState& state) REQUIRES(state.mutex);

}  // namespace azd::log_internal
