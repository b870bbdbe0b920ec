// Helpers the syntax tables of this directory are written with.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "command/command.h"

namespace azd::actionargs {

// An argument given by position.
inline Argument positional(std::string name, std::string help) {
  return {.Name = std::move(name), .Help = std::move(help)};
}

// An argument given as prefix followed by its value.
inline Argument keyed(std::string name, std::string prefix, std::string help) {
  return {.Name = std::move(name), .Prefix = std::move(prefix), .Help = std::move(help)};
}

// A positional argument whose value is a list of items between separators.
inline Argument list(std::string name, std::string separator, std::string help) {
  return {.Name = std::move(name), .Help = std::move(help), .Separator = std::move(separator)};
}

// Checks the entries against Record (FatalError on a mismatch) and gives the
// syntax.
template <ArgumentRecord Record>
ArgumentSyntax checkedSyntax(std::vector<Argument> args, int minArgs, bool removeQuotes) {
  AssertArgumentSyntax(args, minArgs, removeQuotes, Record{});
  return {.Args = std::move(args), .MinArgs = minArgs, .RemoveQuotes = removeQuotes};
}

}  // namespace azd::actionargs
