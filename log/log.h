// The process-wide logger. Every line is
//   time="<local RFC 3339>" level=<error|info|debug> msg=<message>\n
// with the message bare when it is made only of [A-Za-z0-9+-./@^_], quoted
// and escaped otherwise, and left out when empty.
//
// The logger also knows the secrets of the run (client secret, passwords,
// bearer tokens, the proxy password): whoever learns one registers it, and
// every later occurrence in a message is written as "***". This is a second
// line of defence; no code puts a secret in a message on purpose.
//
// Thread-safety: all functions may be called from any thread; each line is
// written whole with one write(2) under the logger's lock (several lines with
// one, under a LogBatch). The output and the
// threshold are set during start-up, before other threads exist. Secrets may
// be registered at any time, from any thread (tokens arrive mid-run).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text_format.h"

namespace azd {

enum class LogLevel { Error = 0, Info = 1, Debug = 2 };

// Threshold: lines of this level and more severe ones are written.
void SetLogLevel(LogLevel level);
LogLevel GetLogLevel();
inline bool LogEnabled(LogLevel level) { return static_cast<int>(level) <= static_cast<int>(GetLogLevel()); }

// Redirects the output to an open descriptor (standard error is 2, the
// initial output). The logger owns descriptors other than 0..2 from then on.
void SetLogOutputFd(int fd);
// Opens path for appending (created with 0644 when missing) and makes it the
// output. On failure the output is unchanged.
Status SetLogOutputFile(const std::string& path);

// Writes one line when the level passes the threshold, with every registered
// secret masked.
void LogMessage(LogLevel level, std::string_view message);

// While a LogBatch lives, the lines of every thread are gathered in the order
// they are logged and written together when the last batch ends, or whenever
// kLogBatchBytes have gathered. A run of thousands of lines in a row (one per
// record file) otherwise pays a write each, most of the time it takes.
// Nothing else changes: the same bytes reach the output in the same order,
// later. Batches may nest and may be made on any thread.
inline constexpr size_t kLogBatchBytes = size_t{16} << 10;
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;
};

// Secrets shorter than this are not registered: masking every "ab" of every
// line would garble the log and, by showing where the masks fall, hint at the
// secret anyway.
inline constexpr size_t kMinLogSecretLength = 4;
inline constexpr std::string_view kLogSecretMask = "***";

// Adds secret to the texts masked in every later line; a short or already
// known secret is ignored. Secrets are never forgotten.
void RegisterLogSecret(std::string_view secret);

// message with every registered secret replaced by kLogSecretMask, longer
// secrets first (so a secret holding another is masked whole).
std::string MaskLogSecrets(std::string_view message);

// Pure helpers, exposed for tests.
std::string FormatLogTime(std::time_t when);
std::string QuoteLogMessage(std::string_view message);
std::string FormatLogLine(std::string_view time_text, LogLevel level, std::string_view message);

// Formatted messages: Go-style %v placeholders. Nothing is formatted when the
// line would not be written.
template <class... Args>
void LogErrorf(std::string_view format, const Args&... args) {
  if (LogEnabled(LogLevel::Error)) LogMessage(LogLevel::Error, Sprintf(format, args...));
}
template <class... Args>
void LogInfof(std::string_view format, const Args&... args) {
  if (LogEnabled(LogLevel::Info)) LogMessage(LogLevel::Info, Sprintf(format, args...));
}
template <class... Args>
void LogDebugf(std::string_view format, const Args&... args) {
  if (LogEnabled(LogLevel::Debug)) LogMessage(LogLevel::Debug, Sprintf(format, args...));
}

// Plain messages: operands joined by one blank.
template <class... Args>
void LogError(const Args&... args) {
  if (LogEnabled(LogLevel::Error)) LogMessage(LogLevel::Error, SprintJoin(args...));
}
template <class... Args>
void LogInfo(const Args&... args) {
  if (LogEnabled(LogLevel::Info)) LogMessage(LogLevel::Info, SprintJoin(args...));
}
template <class... Args>
void LogDebug(const Args&... args) {
  if (LogEnabled(LogLevel::Debug)) LogMessage(LogLevel::Debug, SprintJoin(args...));
}

}  // namespace azd
