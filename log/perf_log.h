// Performance lines: at info with "PerfLog - " in front while perfLogEnabled
// is on, otherwise at debug without the prefix (and not even formatted when
// debug lines are not written).
#pragma once

#include <atomic>
#include <string_view>

#include "log/log.h"

namespace azd {

// Set by CliRun when -t is on, before any discovery task starts.
extern std::atomic<bool> perfLogEnabled;

template <class... Args>
void PerfDebugf(std::string_view format, const Args&... args) {
  if (perfLogEnabled.load(std::memory_order_relaxed)) {
    LogMessage(LogLevel::Info, "PerfLog - " + Sprintf(format, args...));
  } else if (LogEnabled(LogLevel::Debug)) {
    LogMessage(LogLevel::Debug, Sprintf(format, args...));
  }
}

// A plain performance line: operands joined by one blank.
template <class... Args>
void PerfLog(const Args&... args) {
  if (perfLogEnabled.load(std::memory_order_relaxed)) {
    LogMessage(LogLevel::Info, "PerfLog - " + SprintJoin(args...));
  } else if (LogEnabled(LogLevel::Debug)) {
    LogMessage(LogLevel::Debug, SprintJoin(args...));
  }
}

}  // namespace azd
