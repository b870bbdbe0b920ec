/*
 * Reads environment variables as text or as range-checked integers; an unusable integer yields the
 * fallback, not an error.
 */
#include "azure-plugin/arm/environment.h"

#include <charconv>
#include <set>

#include "base/mutex.h"
#include "log/log.h"
#include "os/os_services.h"

namespace azd::arm {

std::string EnvironmentText(const std::string& name) { return GetEnvironmentVariable(name).value_or(""); }

int64_t GetEnvironmentInteger(const std::string& name, int64_t fallback, int64_t minimum, int64_t maximum) {
  const std::string text = EnvironmentText(name);
  if (text.empty()) return fallback;
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The ptr check refuses trailing text: "10s" parses as 10 but stops at the s, so the fallback is
  // used.
  if (ec == std::errc() && ptr == end && value >= minimum && value <= maximum) return value;

  static Mutex mutex;
  static std::set<std::string> reported GUARDED_BY(mutex);  // each variable is reported once
  MutexLock guard(mutex);
  // insert gives false for a name already in the set, so later calls stay silent.
  if (reported.insert(name).second) {
    LogInfof("Ignoring %v: not a whole number between %v and %v; using %v", name, minimum, maximum, fallback);
  }
  return fallback;
}

}  // namespace azd::arm
