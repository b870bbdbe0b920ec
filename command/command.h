// The model of the arguments an action takes: one ArgumentSyntax per kind of
// action, bound at start-up to the record that receives the parsed values,
// and the validators of argument values.
//
// Everything here is made during start-up, before main, and read-only after:
// any number of tasks may use the syntaxes, validators and patterns without
// locking. A mismatch between a syntax and its record is a defect of the
// program itself and stops the process before any option is parsed.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/startup_checks.h"

namespace azd {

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
