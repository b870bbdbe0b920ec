#include "command/command.h"
#include "command/command_result.h"
#include "command/url_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace azd {
namespace {

TEST(CommandResultJSON, ExitCodeKeyOnlyWhenPresent) {
  CommandResult none{.Text = "running", .Output = nullptr};
  EXPECT_EQ(none.ToJSON().dump(), R"({"status":"running","output":null,"stoprefresh":false})");

  CommandResult zero{.Text = "done", .ExitCode = 0, .Output = {{"lines", {"a", "b"}}}, .StopRefresh = true};
  EXPECT_EQ(zero.ToJSON().dump(),
            R"({"status":"done","exitCode":0,"output":{"lines":["a","b"]},"stoprefresh":true})");

  CommandResult negative{.Text = "failed", .ExitCode = -1};
  EXPECT_EQ(negative.ToJSON().dump(), R"({"status":"failed","exitCode":-1,"output":null,"stoprefresh":false})");
}

TEST(CommandResultState, ExitCodeTextAndCompletion) {
  CommandResult result;
  EXPECT_FALSE(result.HasExitCode());
  EXPECT_TRUE(result.IsNotCompleted());

  result.SetText(std::nullopt);  // success keeps the (empty) text
  EXPECT_TRUE(result.IsNotCompleted());
  result.SetText(Error("script download failed"));
  EXPECT_EQ(result.Text, "script download failed");
  EXPECT_FALSE(result.IsNotCompleted());
  result.SetText(std::nullopt);
  EXPECT_EQ(result.Text, "script download failed");

  CommandResult exited{.ExitCode = 0};
  EXPECT_TRUE(exited.HasExitCode());
  EXPECT_FALSE(exited.IsNotCompleted());
}

Argument named(const char* name) { return {.Name = name}; }

struct AssertCase {
  const char* name;
  std::vector<Argument> args;
  int minArgs;
  std::vector<std::string_view> fields;
  const char* message;  // null: accepted
};

TEST(AssertArgumentSyntax, MessagesInCheckOrder) {
  const AssertCase cases[] = {
      {"more required than entries", {named("A"), named("B")}, 3, {"A", "B"},
       "syntax arguments are 2 while required arguments are 3"},
      {"fewer fields than entries", {named("A"), named("B")}, 1, {"A", "B", "C"},
       "struct fields are 3 while argument syntax fields are 2"},
      {"more fields than entries", {named("A"), named("B"), named("C")}, 0, {"A", "B"},
       "struct fields are 2 while argument syntax fields are 3"},
      {"MinArgs check comes before the count check", {named("A"), named("B")}, 3, {"A"},
       "syntax arguments are 2 while required arguments are 3"},
      {"names compare case-sensitively", {named("Host"), named("vmName")}, 2, {"Host", "VMName"},
       "name vmName of argument syntax must match the name of VMName field"},
      {"only the first differing position", {named("a"), named("b")}, 0, {"x", "y"},
       "name a of argument syntax must match the name of x field"},
      {"MinArgs 0 is accepted", {named("A"), named("B")}, 0, {"A", "B"}, nullptr},
      {"MinArgs equal to the entries is accepted", {named("A"), named("B")}, 2, {"A", "B"}, nullptr},
      {"an empty syntax for an empty record", {}, 0, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message == nullptr) {
      EXPECT_NO_THROW(AssertArgumentSyntax(c.args, c.minArgs, false, c.fields));
      continue;
    }
    try {
      AssertArgumentSyntax(c.args, c.minArgs, false, c.fields);
      ADD_FAILURE() << "accepted";
    } catch (const FatalError& err) {
      EXPECT_STREQ(err.what(), c.message);
    }
  }
}

AZD_ARGUMENT_RECORD(ThreeFields, (std::string, VMHost), (int64_t, DiskSize), (std::vector<bool>, Flags));

TEST(AssertArgumentSyntax, RecordGivesItsFieldNamesInOrder) {
  EXPECT_THAT(ThreeFields::kFieldNames, testing::ElementsAre("VMHost", "DiskSize", "Flags"));
  const std::vector<Argument> args = {named("VMHost"), named("DiskSize"), named("Flags")};
  EXPECT_NO_THROW(AssertArgumentSyntax(args, 3, true, ThreeFields{}));
  const std::vector<Argument> swapped = {named("VMHost"), named("Flags"), named("DiskSize")};
  EXPECT_THROW(AssertArgumentSyntax(swapped, 3, true, ThreeFields{}), FatalError);
}

TEST(StartupPattern, PatternThatDoesNotCompileIsFatal) {
  try {
    StartupPattern pattern("(unclosed");
    ADD_FAILURE() << "compiled";
  } catch (const FatalError& err) {
    EXPECT_THAT(err.what(), testing::StartsWith("pattern (unclosed does not compile: "));
  }
}

TEST(RunAtStartupDeathTest, FatalErrorEndsProcessWithMessage) {
  EXPECT_EXIT(RunAtStartup([]() -> int { throw FatalError("struct fields are 3 while argument syntax fields are 2"); }),
              testing::ExitedWithCode(kFatalStartupStatus),
              "^fatal error: struct fields are 3 while argument syntax fields are 2\n$");
  EXPECT_EQ(RunAtStartup([] { return 7; }), 7);
}

struct ValidatorCase {
  std::string text;
  bool valid;
};

TEST(IsVersion, OneToFourNumbersLastMayBeStar) {
  const ValidatorCase cases[] = {
      {"10", true},      {"1.2", true},     {"1.2.3.4", true}, {"*", true},     {"1.2.*", true},
      {"007", true},     {"", false},       {"1.", false},     {".1", false},   {"1.2.3.4.5", false},
      {"r1", false},     {"1.*.2", false},  {"1.2 ", false},   {"1.2\n", false}, {"**", false},
      {"1..2", false},   {"\xd9\xa1", false},  // ARABIC-INDIC DIGIT ONE is not an ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(IsVersion(c.text), c.valid) << '"' << c.text << '"';
}

TEST(IsURL, RequestTargets) {
  const ValidatorCase cases[] = {
      {"", false},
      {"*", true},
      {"**", false},
      {"/scripts/install.sh", true},
      {"install.sh", false},
      {"scripts/install.sh", false},
      {"https://storage.example.com/scripts/install.sh", true},
      {"https://storage.example.com:8443/scripts/install.sh", true},
      {"https://storage.example.com:http/scripts/install.sh", false},
      {"https://storage.example.com:/x", true},  // an empty port is allowed
      {"https://storage.example.com", true},
      {"https:///install.sh", true},  // an empty host
      {"https://user:p%40ss@storage.example.com/x", true},
      {"https://us er@storage.example.com/x", false},
      {"https://user%zz@storage.example.com/x", false},
      {"https://[2001:db8::1]:443/x", true},
      {"https://[fe80::1%25eth0]/x", true},
      {"https://[2001:db8::1/x", false},
      {"https://[not-an-address]/x", false},
      {"https://[2001:db8::1]:44a/x", false},
      {"https://exa mple.com/x", false},
      {"https://ex%41mple.com/x", false},  // hosts escape only non-ASCII bytes
      {"https://caf%C3%A9.example/x", true},
      {"https://storage.example.com/a%20b", true},
      {"https://storage.example.com/a%2", false},
      {"https://storage.example.com/a%zzb", false},
      {"/a%", false},
      {"/install.sh?sig=%zz&x=|", true},  // the query is not examined
      {"/install.sh#part", true},
      {"http://a\tb/x", false},
      {"/scripts/install.sh\n", false},
      {std::string("/a\x7f", 3), false},
      {std::string("/a\0b", 4), false},
      {"//storage.example.com/x", true},  // without a scheme this is a path
      {"C:\\scripts\\install.ps1", true},  // "C" reads as a scheme, the rest as an opaque part
      {"C:/scripts/install.ps1", true},
      {"mailto:ops@example.com", true},
      {"urn:x?y", true},
      {":/install.sh", false},  // a colon with no scheme in front
      {"1http://example.com/x", false},
      {"a+b.c-d://example.com/x", true},
      {"?x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsURL(c.text), c.valid) << '"' << c.text << '"';
}

}  // namespace
}  // namespace azd
