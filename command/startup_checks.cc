#include "command/startup_checks.h"

#include <cstdio>
#include <cstdlib>

#include "base/text_format.h"

namespace azd {

void ExitOnFatalError(const FatalError& err) {
  // Standard error is unbuffered; nothing else is flushed or destroyed.
  std::fprintf(stderr, "fatal error: %s\n", err.what());
  std::_Exit(kFatalStartupStatus);
}

StartupPattern::StartupPattern(std::string_view source) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto regex = std::make_unique<const re2::RE2>(source, options);
  if (!regex->ok()) throw FatalError(Sprintf("pattern %v does not compile: %v", source, regex->error()));
  regex_ = std::move(regex);
}

}  // namespace azd
