// The install-agent action: installs an agent on a machine from an
// installation script given by URL. Its syntax is built and checked against
// InstallAgentArgs at start-up and is read-only afterwards.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "command/command.h"

namespace azd::actionargs {

AZD_ARGUMENT_RECORD(InstallAgentArgs,
                    (std::string, ScriptURL),
                    (std::string, SHA256),
                    (std::string, TolmVersion),
                    (std::string, RelayName));

// The only argument record written as JSON, under keys equal to its field names.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(InstallAgentArgs, ScriptURL, SHA256, TolmVersion, RelayName)

extern const ArgumentSyntax InstallAgentSyntax;

}  // namespace azd::actionargs
