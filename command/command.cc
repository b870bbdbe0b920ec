/*
 * Checks that an argument syntax agrees with its record's field names, and matches version texts
 * against a pattern compiled once.
 */
#include "command/command.h"

#include "base/text_format.h"

namespace azd {

// In "1.2.*" the optional groups take "1." and "2." and the last takes "*"; a fifth number finds
// no group left.
const StartupPattern versionPattern AZD_STARTUP_ORDER(kStartupOrderVersionPattern) =
    RunAtStartup([] { return StartupPattern(R"(^(\d+\.)?(\d+\.)?(\d+\.)?(\*|\d+)$)"); });

void AssertArgumentSyntax(const std::vector<Argument>& args, int minArgs, bool /*removeQuotes*/,
                          std::span<const std::string_view> fieldNames) {
  const auto entries = static_cast<int64_t>(args.size());
  if (entries < minArgs) {
    throw FatalError(Sprintf("syntax arguments are %v while required arguments are %v", entries, minArgs));
  }
  // Equal counts must be established first, since the loop below indexes both lists with one
  // position.
  const auto fields = static_cast<int64_t>(fieldNames.size());
  if (fields != entries) {
    throw FatalError(Sprintf("struct fields are %v while argument syntax fields are %v", fields, entries));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].Name != fieldNames[i]) {
      throw FatalError(
          Sprintf("name %v of argument syntax must match the name of %v field", args[i].Name, fieldNames[i]));
    }
  }
}

bool IsVersion(std::string_view text) { return re2::RE2::FullMatch(text, *versionPattern); }

}  // namespace azd
