// Action commands: the outcome record of one action, and the model that
// describes the arguments an action takes (one ArgumentSyntax per kind of
// action, bound at start-up to the record that receives the parsed values).
//
// Everything here is made during start-up, before main, and read-only after:
// any number of tasks may use the syntaxes, validators and patterns without
// locking. A mismatch between a syntax and its record is a defect of the
// program itself and stops the process before any option is parsed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "common/error.h"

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

// A defect in the program's own static tables, found at start-up.
class FatalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Exit status of a process stopped by a FatalError during start-up. It is
// none of the driver's statuses (0 to 7), so a caller can tell a broken
// build from a failed run (70 is EX_SOFTWARE, "internal software error").
inline constexpr int kFatalStartupStatus = 70;

// Writes the message to standard error and ends the process at once with
// kFatalStartupStatus.
[[noreturn]] void ExitOnFatalError(const FatalError& err);

// Runs one start-up step and gives its value; a FatalError ends the process
// (ExitOnFatalError) instead of unwinding out of a static initialiser.
template <class Step>
std::invoke_result_t<Step> RunAtStartup(Step&& step) {
  try {
    return std::forward<Step>(step)();
  } catch (const FatalError& err) {
    ExitOnFatalError(err);
  }
}

// The start-up values are made before main in this order whichever order the
// linker lays out their objects (GCC's init_priority; values without one come
// after all of these): the version pattern, the action syntaxes (install
// agent, then the VMware ones), the exit-code pattern.
inline constexpr int kStartupOrderVersionPattern = 1000;
inline constexpr int kStartupOrderInstallAgentSyntax = 1100;
inline constexpr int kStartupOrderVMwareSyntaxes = 1101;
inline constexpr int kStartupOrderExitCodePattern = 1200;
#define AZD_STARTUP_ORDER(order) [[gnu::init_priority(order)]]

// A regular expression (RE2 syntax, so \d and \b are ASCII-only) compiled once
// at start-up. Construction raises FatalError when the pattern does not
// compile.
class StartupPattern {
 public:
  explicit StartupPattern(std::string_view source);

  const re2::RE2& operator*() const { return *regex_; }
  const re2::RE2* operator->() const { return regex_.get(); }

 private:
  std::unique_ptr<const re2::RE2> regex_;  // never null once constructed
};

// "^(\d+\.)?(\d+\.)?(\d+\.)?(\*|\d+)$": one to four dot-separated numbers, the
// last of which may be "*". Used by IsVersion.
extern const StartupPattern versionPattern;

// Validator of one argument's value text; null when the argument has none.
using ArgumentValidator = bool (*)(std::string_view);

// One argument of an action command.
struct Argument {
  std::string Name;       // the name of the record field at the same position
  std::string Prefix;     // "key=" in front of a value given by key; empty for positional ones
  ArgumentValidator IsValid = nullptr;
  std::string Help;
  std::string Separator;  // non-empty exactly when the record field is a list
};

// The syntax of one kind of action: one entry per field of its argument record,
// in the record's field order.
struct ArgumentSyntax {
  std::vector<Argument> Args;
  int MinArgs = 0;  // the first MinArgs arguments are required; 0: all optional
  bool RemoveQuotes = false;
};

// Argument records declare their fields through AZD_ARGUMENT_RECORD, which
// gives them the ordered list of their field names.
template <class Record>
concept ArgumentRecord = requires {
  { Record::kFieldNames } -> std::convertible_to<std::span<const std::string_view>>;
};

// Raises FatalError when the syntax does not fit a record with these field
// names: more required arguments than entries, a different number of entries
// than fields, or an entry named differently from the field at its position
// (compared byte for byte). RemoveQuotes and the entries' other members are not
// examined.
void AssertArgumentSyntax(const std::vector<Argument>& args, int minArgs, bool removeQuotes,
                          std::span<const std::string_view> fieldNames);

template <ArgumentRecord Record>
void AssertArgumentSyntax(const std::vector<Argument>& args, int minArgs, bool removeQuotes, const Record&) {
  AssertArgumentSyntax(args, minArgs, removeQuotes, Record::kFieldNames);
}

// True when versionPattern matches the whole text: "10", "1.2.3.4", "*",
// "1.2.*", "007".
bool IsVersion(std::string_view text);

// True when the text is a valid HTTP request target: "*", an absolute path
// ("/scripts/install.sh"), or a text with a scheme followed by an opaque part
// ("C:\scripts\install.ps1") or by "//", an authority and a path. The query is
// not examined; percent escapes must be well formed.
bool IsURL(std::string_view text);

}  // namespace azd

// Declares an argument record and the ordered list of its field names in one
// place, so the start-up check compares a syntax against the real fields:
//
//   AZD_ARGUMENT_RECORD(RemoveSnapshotArgs,
//                       (std::string, SnapshotName),
//                       (bool, RemoveChildren));
//
// Field types must not contain commas.
#define AZD_ARGUMENT_RECORD(Record, ...)                                                              \
  struct Record {                                                                                     \
    AZD_FOR_EACH_(AZD_RECORD_FIELD_, __VA_ARGS__)                                                     \
    static constexpr auto kFieldNames =                                                               \
        std::to_array<std::string_view>({AZD_FOR_EACH_(AZD_RECORD_FIELD_NAME_, __VA_ARGS__)});        \
  }

#define AZD_RECORD_FIELD_(field) AZD_RECORD_FIELD_DECL_ field
#define AZD_RECORD_FIELD_DECL_(type, name) type name{};
#define AZD_RECORD_FIELD_NAME_(field) AZD_RECORD_FIELD_NAME_OF_ field
#define AZD_RECORD_FIELD_NAME_OF_(type, name) #name,

// AZD_FOR_EACH_(m, a, b, c) gives m(a) m(b) m(c), for up to 256 operands.
#define AZD_FOR_EACH_(macro, ...) __VA_OPT__(AZD_EXPAND_(AZD_FOR_EACH_STEP_(macro, __VA_ARGS__)))
#define AZD_FOR_EACH_STEP_(macro, first, ...) macro(first) __VA_OPT__(AZD_FOR_EACH_AGAIN_ AZD_PARENS_(macro, __VA_ARGS__))
#define AZD_FOR_EACH_AGAIN_() AZD_FOR_EACH_STEP_
#define AZD_PARENS_ ()
#define AZD_EXPAND_(...) AZD_EXPAND4_(AZD_EXPAND4_(AZD_EXPAND4_(AZD_EXPAND4_(__VA_ARGS__))))
#define AZD_EXPAND4_(...) AZD_EXPAND3_(AZD_EXPAND3_(AZD_EXPAND3_(AZD_EXPAND3_(__VA_ARGS__))))
#define AZD_EXPAND3_(...) AZD_EXPAND2_(AZD_EXPAND2_(AZD_EXPAND2_(AZD_EXPAND2_(__VA_ARGS__))))
#define AZD_EXPAND2_(...) AZD_EXPAND1_(AZD_EXPAND1_(AZD_EXPAND1_(AZD_EXPAND1_(__VA_ARGS__))))
#define AZD_EXPAND1_(...) __VA_ARGS__
