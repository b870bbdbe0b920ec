// The program's log read back by tests: each "time=… level=… msg=…" line as
// its level and its unquoted message.
#pragma once

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace azd::test_support {

struct LogLine {
  std::string level;
  std::string msg;
  bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
  return out << line.level << ": " << line.msg;
}

// Undoes the logger's quoting of a message.
inline std::string Unquote(const std::string& text) {
  if (text.empty() || text.front() != '"') return text;
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'x': out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)); i += 2; break;
      default: out += c;
    }
  }
  return out;
}

// The log lines of text; other lines (a program's own messages on standard
// error) are left out.
inline std::vector<LogLine> ParseLogLines(const std::string& text) {
  std::vector<LogLine> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("time=")) continue;
    const size_t level = line.find(" level=");
    if (level == std::string::npos) continue;
    const size_t levelEnd = line.find(' ', level + 7);
    LogLine parsed;
    parsed.level = line.substr(level + 7, levelEnd == std::string::npos ? std::string::npos : levelEnd - level - 7);
    if (levelEnd != std::string::npos && line.compare(levelEnd, 5, " msg=") == 0) {
      parsed.msg = Unquote(line.substr(levelEnd + 5));
    }
    lines.push_back(parsed);
  }
  return lines;
}

}  // namespace azd::test_support
