// Process environment access, in one place so that the Windows build can swap
// in its own calls (_putenv_s / GetEnvironmentVariableW).
//
// Thread-safety: reading while another thread writes is undefined on POSIX.
// The sign-in variables are written only under discoveryLock, and read by
// the session creation that holds it; the tuning variables are read when a
// session is made.
#pragma once

#include <cstdint>
#include <string>

namespace azd::arm {

// The variable's value; the empty text when it is unset.
std::string GetEnvironmentVariable(const std::string& name);
void SetEnvironmentVariable(const std::string& name, const std::string& value);

// An integer tuning variable: its value when it is a whole decimal number in
// [minimum, maximum], else the fallback (an unreadable value is logged once
// at info level, naming the variable but not echoing the value).
int64_t GetEnvironmentInteger(const std::string& name, int64_t fallback, int64_t minimum, int64_t maximum);

}  // namespace azd::arm
