#include "common/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/utf8.h"

namespace azd {
namespace {

struct LoggerState {
  std::atomic<int> level{static_cast<int>(LogLevel::Info)};
  std::mutex mutex;  // guards fd and serialises whole lines
  int fd = STDERR_FILENO;
};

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

bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

void AppendHex(std::string& out, uint32_t value, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void SetLogLevel(LogLevel level) { State().level.store(static_cast<int>(level)); }

LogLevel GetLogLevel() { return static_cast<LogLevel>(State().level.load(std::memory_order_relaxed)); }

void SetLogOutputFd(int fd) {
  LoggerState& state = State();
  std::lock_guard lock(state.mutex);
  if (state.fd > STDERR_FILENO && state.fd != fd) ::close(state.fd);
  state.fd = fd;
}

Status SetLogOutputFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Error(std::strerror(errno));
  SetLogOutputFd(fd);
  return std::nullopt;
}

std::string FormatLogTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  out += offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  std::snprintf(buf, sizeof buf, "%02ld:%02ld", offset / 3600, (offset / 60) % 60);
  return out + buf;
}

std::string QuoteLogMessage(std::string_view message) {
  bool bare = true;
  for (unsigned char c : message) bare = bare && IsBareChar(c);
  if (bare) return std::string(message);

  std::string out = "\"";
  size_t i = 0;
  while (i < message.size()) {
    const DecodedRune d = DecodeRune(message.substr(i));
    const uint32_t r = d.rune;
    if (!d.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(message[i]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(message.substr(i, d.width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7f) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += d.width;
  }
  out += '"';
  return out;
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
  WriteAll(state.fd, line);
}

}  // namespace azd
