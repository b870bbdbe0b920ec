// Go-style message formatting: "%v" (and "%s", "%d") take the next value in its
// default textual form: a text unchanged, an integer in decimal, a boolean as
// true/false, an error as its message. "%%" is a literal percent sign.
// Plain messages join their operands with one blank.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace azd {

inline std::string ToText(std::string_view s) { return std::string(s); }
inline std::string ToText(const std::string& s) { return s; }
inline std::string ToText(const char* s) { return s ? std::string(s) : std::string("<nil>"); }
inline std::string ToText(char* s) { return ToText(static_cast<const char*>(s)); }
inline std::string ToText(bool b) { return b ? "true" : "false"; }
inline std::string ToText(const Error& e) { return e.message; }
inline std::string ToText(const Status& e) { return e.ok() ? std::string("<nil>") : e.error().message; }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string ToText(T v) {
  return std::to_string(v);
}
std::string ToText(double v);

// Applies a format to already-converted values. Missing values show as
// "%!v(MISSING)"; extra values are ignored.
std::string FormatTexts(std::string_view format, std::span<const std::string> values);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatTexts(format, {});
  } else {
    const std::string texts[] = {ToText(args)...};
    return FormatTexts(format, texts);
  }
}

template <class... Args>
std::string SprintJoin(const Args&... args) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += ToText(args), first = false), ...);
  return out;
}

}  // namespace azd
