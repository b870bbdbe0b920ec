// The environment variables the Resource Manager layer reads: the sign-in
// variables (AZURE_*) and the tuning variables (AZD_*).
//
// Thread-safety: reading while another thread writes is undefined on POSIX.
// The sign-in variables are written only under discoveryLock, and read by
// the session creation that holds it; the tuning variables are read when a
// session is made.
#pragma once

#include <cstdint>
#include <string>

namespace azd::arm {

// The variable's value; the empty text when it is unset (an empty variable
// counts as unset throughout the sign-in).
std::string EnvironmentText(const std::string& name);

// An integer tuning variable: its value when it is a whole decimal number in
// [minimum, maximum], else the fallback (an unreadable value is logged once
// at info level, naming the variable).
int64_t GetEnvironmentInteger(const std::string& name, int64_t fallback, int64_t minimum, int64_t maximum);

}  // namespace azd::arm
