// The outcome record of one action command, as the back end reports it to
// the host.
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace azd {

// The outcome of one action command, as the back end reports it.
struct CommandResult {
  std::string Text;                    // "status"
  std::optional<int64_t> ExitCode;     // "exitCode", left out when absent
  nlohmann::json Output;               // "output", null when none
  bool StopRefresh = false;            // "stoprefresh"

  bool HasExitCode() const { return ExitCode.has_value(); }
  // An action that reported neither an exit code nor a status text has not
  // finished (or never ran).
  bool IsNotCompleted() const { return !ExitCode && Text.empty(); }
  // A failure becomes the status text; success leaves the text the action set.
  void SetText(const Status& err);
  // {"status", ["exitCode",] "output", "stoprefresh"}; a present code of 0 is
  // written, an absent one leaves the key out.
  nlohmann::ordered_json ToJSON() const;
};

}  // namespace azd
