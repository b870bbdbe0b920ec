/*
 * Runs a table of sample texts against the shared exit code pattern and checks which number, if
 * any, it takes out of each.
 */
#include "azure-plugin/discovery/azure_plugin_command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace azd {
namespace {

std::optional<std::string> findExitCode(const std::string& text) {
  std::string code;
  // PartialMatch may match anywhere in the text, so word edges have to come from the pattern
  // itself. With two codes in a text the first is captured: "1" from "first exit code:1 then exit
  // code:2".
  if (!re2::RE2::PartialMatch(text, *exitCodePattern, &code)) return std::nullopt;
  return code;
}

TEST(ExitCodePattern, FindsCodeAfterTheWords) {
  struct Case {
    std::string text;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"Exit Code: 3", "3"},
      {"EXIT CODE=-1", "-1"},
      {"exit code : 12.", "12"},
      {"Installer finished, exit code= 0\nbye", "0"},
      {"first exit code:1 then exit code:2", "1"},
      {"exit code 3", std::nullopt},
      {"exit  code: 3", std::nullopt},
      {"exitcode: 3", std::nullopt},
      {"myexit code: 3", std::nullopt},
      {"exit code: 12a", std::nullopt},
      {"exit code:  3", std::nullopt},  // at most one blank on each side
      {"exit code: --3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(findExitCode(c.text), c.code) << '"' << c.text << '"';
}

}  // namespace
}  // namespace azd
