// Patterns the Azure back end applies to the text an action command produced.
// Compiled once at start-up, after the action syntaxes; read-only afterwards.
#pragma once

#include "command/command.h"
#include "command/command_result.h"

namespace azd {

// "exit code" in any letter case at a word boundary, at most one blank, ":" or
// "=", at most one blank, then a decimal integer (optionally negative) ending
// at a word boundary; the integer is the first capture group. Meant for the
// action executor, which takes a CommandResult's ExitCode from it.
extern const StartupPattern exitCodePattern;

}  // namespace azd
