#include "azure-plugin/arm/environment.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>

#include "common/log.h"

namespace azd::arm {

std::string GetEnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::string(value) : std::string();
}

void SetEnvironmentVariable(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

int64_t GetEnvironmentInteger(const std::string& name, int64_t fallback, int64_t minimum, int64_t maximum) {
  const std::string text = GetEnvironmentVariable(name);
  if (text.empty()) return fallback;
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec == std::errc() && ptr == end && value >= minimum && value <= maximum) return value;

  static std::mutex mutex;
  static std::set<std::string> reported;  // guarded by mutex; each variable is reported once
  std::lock_guard guard(mutex);
  if (reported.insert(name).second) {
    LogInfof("Ignoring %v: not a whole number between %v and %v; using %v", name, minimum, maximum, fallback);
  }
  return fallback;
}

}  // namespace azd::arm
