// The status line of a long discovery on a terminal: machines found,
// instance views read, requests per second, waits for Resource Manager's
// read budget and, while that budget holds the run back, an estimate of the
// time left. One thread redraws it a few times a second through the logger
// (DrawLogStatusLine), which erases it before each log line it writes to the
// same terminal; the log lines themselves never change.
//
// Only the command-line program shows it, and only when standard error is a
// terminal (ProgressLineWanted): with a pipe, a file or a plugin host nothing
// is drawn and not a byte of the output differs.
//
// Thread-safety: TerminalProgress is made and destroyed on one thread; its
// own thread only reads the atomic counters and calls the logger.
// FormatProgressLine is free of state; ProgressLineWanted may switch the
// console's control sequences on, once, before the line's thread starts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/progress.h"

namespace azd {

struct ProgressSample {
  std::chrono::steady_clock::time_point at;
  uint64_t machinesFound = 0;
  uint64_t instanceViewsRead = 0;
  uint64_t requestsAnswered = 0;
  uint64_t budgetWaits = 0;
  double budgetReadsPerSecond = 0;
};

ProgressSample TakeProgressSample(const DiscoveryProgress& progress, std::chrono::steady_clock::time_point at);

// The line for `now`, with rates taken against `earlier` (a sample a few
// seconds before). The time left is shown only when requests waited for the
// read budget between the two samples: then the machines found whose
// instance view is still to be read go at the budget's rate. At most
// `width` - 1 bytes, so that the terminal never wraps it: fields that do not
// fit are left out whole, the least telling first.
std::string FormatProgressLine(const ProgressSample& now, const ProgressSample& earlier, size_t width);

// True when fd is a terminal that can take the line: TERM is not "dumb",
// AZURE_DISCOVERY_PROGRESS is not "0" and the terminal draws control
// sequences (a Windows console is told to; one that cannot gets no line).
bool ProgressLineWanted(int fd);

class TerminalProgress {
 public:
  struct Options {
    std::chrono::milliseconds period{250};          // between two redraws
    std::chrono::milliseconds firstDrawAfter{1000};  // a short run shows nothing
    std::chrono::milliseconds rateWindow{3000};     // rates are averaged over this
  };

  // Starts drawing on fd from `progress`.
  TerminalProgress(int fd, const DiscoveryProgress& progress, Options options);
  // Stops the thread and erases the line.
  ~TerminalProgress();
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

 private:
  void Run() EXCLUDES(mutex_);

  const int fd_;
  const DiscoveryProgress& progress_;
  const Options options_;
  // A flag under a mutex rather than std::stop_token: a stop callback's end
  // is awaited on a semaphore, and MinGW's libstdc++ 12 can lose the wake-up
  // of that wait, which would hang the program's exit.
  Mutex mutex_;
  CondVar stopWait_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // last member: it starts once everything else is made
};

}  // namespace azd
