// setenv and unsetenv for tests that change this process's environment.
// POSIX has them; on Windows they are made here, changing both copies of the
// environment a Windows process has: the system's (GetEnvironmentVariableW,
// which the program reads through its seam, and libcurl) and the C
// runtime's (getenv).
#pragma once

#include <cstdlib>

#ifdef _WIN32
// No min and max macros, and none of the rarer headers.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "tests/support/windows_process.h"

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name) != nullptr) return 0;
  if (!::SetEnvironmentVariableW(azd::testing::windows::Utf16(name).c_str(),
                                 azd::testing::windows::Utf16(value).c_str())) {
    return -1;
  }
  // The C runtime keeps no empty values: _putenv_s with "" removes the name
  // from its copy, while the system's copy holds the empty value.
  ::_putenv_s(name, value);
  return 0;
}

inline int unsetenv(const char* name) {
  ::SetEnvironmentVariableW(azd::testing::windows::Utf16(name).c_str(), nullptr);
  ::_putenv_s(name, "");
  return 0;
}
#endif
