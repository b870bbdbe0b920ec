/*
 * Builds finished log lines and writes them to the current descriptor. LogMessage checks the
 * level, masks secrets and formats the line before it takes the state's mutex, so the lock covers
 * only the output. Under that mutex the line is written at once or, while a batch is alive,
 * appended to the held text. Held text is flushed at the size limit, at the end of the last batch
 * and before the output changes, which keeps lines in order. Secrets have their own reader-writer
 * lock.
 */
#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/utf8.h"
#include "log/log_state.h"
#include "os/env.h"
#include "os/os_services.h"

namespace azd {

namespace log_internal {

LoggerState& State() {
  static LoggerState* state = new LoggerState();
  return *state;
}

}  // namespace log_internal

namespace {

using log_internal::EraseStatusLocked;
using log_internal::LoggerState;
using log_internal::Secret;
using log_internal::State;
using log_internal::WriteHeldLocked;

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

// Bytes of 0x80 and above match none of these, so a message with non-ASCII text is quoted, as is
// one with a space.
bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

}  // namespace

void SetLogLevel(LogLevel level) { State().level.store(static_cast<int>(level)); }

LogLevel GetLogLevel() { return static_cast<LogLevel>(State().level.load(std::memory_order_relaxed)); }

void SetLogOutputFd(int fd) {
  LoggerState& state = State();
  MutexLock lock(state.mutex);
  WriteHeldLocked(state);  // lines logged before the switch belong to the old output
  // Setting the current descriptor again must not close it, as it stays in use; descriptors 0 to 2
  // are left open.
  if (state.fd > kStandardErrorFd && state.fd != fd) Env::Default()->CloseDescriptor(state.fd);
  state.fd = fd;
}

Status SetLogOutputFile(const std::string& path) {
  const SystemResult<int> fd = Env::Default()->OpenForAppending(path, 0644);
  if (!fd) return SystemError("open", path, fd.error());
  SetLogOutputFd(*fd);
  return std::nullopt;
}

std::string FormatLogTime(std::time_t when) {
  const LocalTime local = Env::Default()->LocalTimeAt(when);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local.fields);
  std::string out = buf;
  if (local.utcOffsetSeconds == 0) return out + "Z";
  // Whole minutes, truncated toward zero; the sign follows the minutes, so an
  // offset of a few seconds shows as +00:00.
  long minutes = local.utcOffsetSeconds / 60;
  // An offset of -12600 seconds gives -210 minutes: the minus is written here, then 210 splits
  // into 3 and 30, for -03:30.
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

void RegisterLogSecret(std::string_view secret) {
  if (secret.size() < kMinLogSecretLength) return;
  LoggerState& state = State();
  WriterLock lock(state.secretsMutex);
  auto& secrets = state.secrets;
  if (std::ranges::any_of(secrets, [&](const auto& known) { return known->text == secret; })) return;
  // Finds the first shorter secret, which keeps the list longest first: with lengths 12, 8 and 5,
  // a new one of 8 goes before the 5.
  const auto at = std::ranges::find_if(secrets, [&](const auto& known) { return known->text.size() < secret.size(); });
  // The searcher holds iterators into the secret's own text, so the object must not move; on the
  // heap it stays put when the vector grows or shifts.
  secrets.insert(at, std::make_unique<const Secret>(secret));
  state.anySecret.store(true, std::memory_order_release);
}

std::string MaskLogSecrets(std::string_view message) {
  std::string masked(message);
  LoggerState& state = State();
  if (!state.anySecret.load(std::memory_order_acquire)) return masked;
  ReaderLock lock(state.secretsMutex);
  for (const auto& secret : state.secrets) {
    if (secret->text.size() > masked.size()) continue;
    std::string out;
    auto from = masked.cbegin();
    // With secret "abcd" and text "x=abcd;", the first round appends "x=" and the mask and leaves
    // from at ";", which is appended after the loop. Registered secrets are not empty, so a match
    // moves from forward.
    for (;;) {
      const auto [begin, end] = secret->searcher(from, masked.cend());
      if (begin == masked.cend()) break;
      out.append(from, begin);
      out += kLogSecretMask;
      from = end;
    }
    if (from == masked.cbegin()) continue;  // not found
    out.append(from, masked.cend());
    masked = std::move(out);
  }
  return masked;
}

void LogMessage(LogLevel level, std::string_view message) {
  if (!LogEnabled(level)) return;
  std::string masked;
  if (State().anySecret.load(std::memory_order_acquire)) {
    // From here message views masked, which must therefore live until the line has been formatted.
    masked = MaskLogSecrets(message);
    message = masked;
  }
  const std::string line = FormatLogLine(FormatLogTime(std::time(nullptr)), level, message);
  LoggerState& state = State();
  MutexLock lock(state.mutex);
  if (state.batches > 0) {
    state.held += line;
    // The size is checked after appending, so held text can pass the limit by part of a line, but
    // no line is split.
    if (state.held.size() >= kLogBatchBytes) WriteHeldLocked(state);
    return;
  }
  if (state.statusOnLogOutput) EraseStatusLocked(state);
  WriteFully(state.fd, line);
}

namespace log_internal {

void WriteHeldLocked(LoggerState& state) {
  if (state.held.empty()) return;
  if (state.statusOnLogOutput) EraseStatusLocked(state);
  WriteFully(state.fd, state.held);
  state.held.clear();
}

}  // namespace log_internal

LogBatch::LogBatch() {
  LoggerState& state = State();
  MutexLock lock(state.mutex);
  ++state.batches;
}

LogBatch::~LogBatch() {
  LoggerState& state = State();
  MutexLock lock(state.mutex);
  if (--state.batches > 0) return;
  WriteHeldLocked(state);
  // Clearing a string normally keeps its capacity; the swap hands the buffer to a temporary that
  // frees it.
  std::string().swap(state.held);
}

}  // namespace azd
