// The outcome of one action command, as the back end reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace azd {

struct CommandResult {
  std::string Text;                    // "status"
  std::optional<int64_t> ExitCode;     // "exitCode", left out when absent
  nlohmann::json Output;               // "output", null when none
  bool StopRefresh = false;            // "stoprefresh"
};

}  // namespace azd
