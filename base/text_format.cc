/*
 * Turns numbers into text and puts ready-made texts into a Go-style format from left to right.
 */
#include "base/text_format.h"

#include <cstdio>

namespace azd {

std::string ToText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string FormatTexts(std::string_view format, std::span<const std::string> values) {
  std::string out;
  out.reserve(format.size() + 16 * values.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A lone % at the very end is copied as it stands.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (next < values.size()) {
      // The verb is not checked against the value: %d with abc gives abc.
      out += values[next++];
    } else {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    }
  }
  return out;
}

}  // namespace azd
