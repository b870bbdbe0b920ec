// setenv and unsetenv for tests that change this process's environment.
// POSIX has them; on Windows they are made here, changing both copies of the
// environment a Windows process has: the system's (GetEnvironmentVariableW,
// which the program reads through its seam, and libcurl) and the C
// runtime's (getenv).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
// <windows.h> comes with it, without its min and max macros.
#include "tests/support/windows_process.h"

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name) != nullptr) return 0;
  // The C runtime keeps no empty values: _putenv_s with "" removes the name
  // from its copy, and passes the removal on to the system's copy too. So
  // the system's copy is set last, where it keeps the empty value.
  ::_putenv_s(name, value);
  if (!::SetEnvironmentVariableW(azd::testing::windows::Utf16(name).c_str(),
                                 azd::testing::windows::Utf16(value).c_str())) {
    return -1;
  }
  return 0;
}

inline int unsetenv(const char* name) {
  ::SetEnvironmentVariableW(azd::testing::windows::Utf16(name).c_str(), nullptr);
  ::_putenv_s(name, "");
  return 0;
}
#endif

namespace azd::testing {

// The value of name as the program reads it: on Windows the system's copy,
// which SetEnvironmentVariableW changes and the C runtime's getenv does not
// see.
inline std::optional<std::string> GetEnv(const char* name) {
#ifdef _WIN32
  const std::wstring wide = windows::Utf16(name);
  ::SetLastError(NO_ERROR);
  const DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(wide.c_str(), value.data(), size);
  value.resize(n);
  return windows::Utf8(value);
#else
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
#endif
}

}  // namespace azd::testing
