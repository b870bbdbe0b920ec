// ASCII case: the letters A to Z fold to a to z and every other byte stays as
// it is. Resource IDs, HTTP header names, URL schemes, SQLite column names
// and number prefixes compare this way; text beyond ASCII compares byte for
// byte.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

namespace azd {

constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace azd
