/*
 * Turns an argument list into a CliOptions value and builds the option listing shown with help and
 * errors. One table pairs every option name with a pointer to the CliOptions member it fills, and
 * the type of that pointer decides how a value is parsed and how the option is listed.
 * ParseCommandLine walks the entries, looks each name up in the table and stores the value through
 * the member pointer. It prints nothing and leaves the globals alone: options, outcome and
 * diagnostics all come back in its result.
 */
#include "cli/cli_options.h"

#include <algorithm>
#include <optional>
#include <variant>

#include "base/ascii.h"
#include "base/utf8.h"
#include "os/os_services.h"

namespace azd {

CliOptions cliOptions;
bool extraOptionsEnabled = false;
std::string credentialSample;

namespace {

// Empty until SetCommandLine runs. There is no lock, and CommandLine hands out a reference to it,
// so setting it again changes what earlier callers see.
std::vector<std::string> commandLine;  // as invoked, program path first

// ---- Option table ----------------------------------------------------------

using OptionCell = std::variant<bool CliOptions::*, std::string CliOptions::*, int64_t CliOptions::*,
                                uint64_t CliOptions::*>;

// The alternative held by cell is the option's type: adding an option of an existing type takes
// only a new table row, while a new type also needs a branch in TypeWord and SetValue.
struct OptionDefinition {
  std::string_view name;
  OptionCell cell;
  std::string help;

  bool IsOnOff() const { return std::holds_alternative<bool CliOptions::*>(cell); }
  // The word shown after a value option's name in the listing.
  std::string_view TypeWord() const {
    if (std::holds_alternative<std::string CliOptions::*>(cell)) return "string";
    if (std::holds_alternative<int64_t CliOptions::*>(cell)) return "int";
    if (std::holds_alternative<uint64_t CliOptions::*>(cell)) return "uint";
    return "";
  }
};

// In the order of registration; -r and -n only with the extra options.
std::vector<OptionDefinition> OptionTable(bool extraOptions, std::string_view sample) {
  std::vector<OptionDefinition> table = {
      {"a", &CliOptions::discoverAll, "Discovery all. Default action; ignored if '-f' is specified"},
      {"c", &CliOptions::credentialsFile,
       "Path to a json file containing the credentials; required. Sample format: \n" + std::string(sample)},
      {"o", &CliOptions::outputDir,
       "Output directory. When specified the discovered instances are saved in json files into that directory"},
      {"f", &CliOptions::commandFile, "Input command file: a sequence of '-a' or '-d' options, one per line"},
      {"d", &CliOptions::deviceID, "Single device instance to discover; ignored if '-f' or '-a' are specified"},
      {"l", &CliOptions::logFile, "Log file path; default standard output"},
      {"v", &CliOptions::verbose, "Verbose log; default false"},
      {"t", &CliOptions::perfLog, "Enable performance logging; default false"},
      {"st", &CliOptions::showTerminated, "Show terminated devices; default false"},
      {"p", &CliOptions::proxy, "HTTP Proxy in the format 'http(s)://user:pasword@server:port'"},
      {"proxyCA", &CliOptions::proxyCA, "HTTPS Proxy CA"},
      {"df", &CliOptions::instancesFile, "Input instances file; one device ID per line"},
      {"m", &CliOptions::maxDevices, "Max number of VMware devices got in single discoveries"},
  };
  // Without these rows -r and -n are unknown names, so ParseCommandLine rejects them and the
  // listing omits them.
  if (extraOptions) {
    table.push_back({"r", &CliOptions::awsRegion, "AWS discovery region"});
    table.push_back({"n", &CliOptions::regionRepeats, "Number of times the same region is repeaded. For test purpose only"});
  }
  return table;
}

// Takes the table by value, because sorting must not reorder the caller's copy.
std::string Listing(std::vector<OptionDefinition> table) {
  std::ranges::sort(table, {}, &OptionDefinition::name);
  std::string out;
  for (const OptionDefinition& option : table) {
    // The entry is "  -a" at this point, four characters, so a one-letter switch passes the length
    // test below; "  -st" has five and "  -o string" eleven, so their help goes on the next line.
    std::string entry = "  -" + std::string(option.name);
    if (!option.IsOnOff()) {
      entry += ' ';
      entry += option.TypeWord();
    }
    // One-letter on/off options keep their help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    // Each line break inside a help text is followed by the same indent, which keeps a multi-line
    // credentials sample under its option.
    for (char c : option.help) {
      entry += c;
      if (c == '\n') entry += "    \t";
    }
    out += entry;
    out += '\n';
  }
  return out;
}

// ---- Values ----------------------------------------------------------------

enum class NumberError { None, Syntax, Range };

// Underscores may only separate digits (and follow a base prefix).
bool UnderscoresWellPlaced(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // The prefix counts as a digit, so "0x_1f" is accepted, while "_1", "1__0" and "10_" are not.
  if (s.size() >= 2 && s[0] == '0' && (LowerAscii(s[1]) == 'b' || LowerAscii(s[1]) == 'o' || LowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = LowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned integer in decimal, or with the prefixes 0x, 0o, 0b or a
// leading 0; underscores may separate digits. On overflow the error is Range,
// even when a bad character would follow.
NumberError ParseUnsigned(std::string_view s, uint64_t& value) {
  // A syntax error leaves 0 here; overflow leaves UINT64_MAX.
  value = 0;
  if (s.empty()) return NumberError::Syntax;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it. A bare "0x" falls to the octal branch, where x
    // is no octal digit and gives a syntax error. "0" alone also goes there, leaves no digits to
    // read and yields 0; "010" yields 8.
    if (s.size() >= 3 && LowerAscii(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerAscii(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerAscii(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (LowerAscii(c) >= 'a' && LowerAscii(c) <= 'z') {
      digit = static_cast<unsigned>(LowerAscii(c) - 'a' + 10);
    } else {
      return NumberError::Syntax;
    }
    if (digit >= base) return NumberError::Syntax;
    // Tested before multiplying, since the product itself could wrap. In base 10 with n at
    // 1844674407370955161, digit 5 just fits and gives UINT64_MAX, while digit 6 lowers the bound
    // to 1844674407370955160 and is out of range.
    if (n > (UINT64_MAX - digit) / base) {
      value = UINT64_MAX;
      return NumberError::Range;
    }
    n = n * base + digit;
  }
  // Checked against the text with its prefix, because an underscore directly after the prefix is
  // allowed.
  if (underscores && !UnderscoresWellPlaced(whole)) return NumberError::Syntax;
  value = n;
  return NumberError::None;
}

// Strips one sign and leaves the rest to ParseUnsigned, which takes none, so "--5" is a syntax
// error. On any error value stays 0.
NumberError ParseSigned(std::string_view s, int64_t& value) {
  value = 0;
  if (s.empty()) return NumberError::Syntax;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  const NumberError error = ParseUnsigned(s, magnitude);
  if (error == NumberError::Syntax) return error;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  // The negative side reaches one further: a magnitude of exactly 2^63 is valid only with a minus
  // sign.
  if (error == NumberError::Range || (!negative && magnitude >= kLimit) || (negative && magnitude > kLimit)) {
    return NumberError::Range;
  }
  // Negating while still unsigned avoids signed overflow: for 2^63 the subtraction wraps to 2^63
  // again, which converts to INT64_MIN.
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return NumberError::None;
}

// Only these exact spellings count; "yes" or "tRUE" gives no value.
std::optional<bool> ParseOnOff(std::string_view s) {
  for (std::string_view on : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == on) return true;
  }
  for (std::string_view off : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == off) return false;
  }
  return std::nullopt;
}

const char* NumberErrorText(NumberError error) {
  return error == NumberError::Range ? "value out of range" : "parse error";
}

// Stores a value option's value; the error text when it is no valid number.
std::optional<std::string> SetValue(CliOptions& options, const OptionCell& cell, const std::string& value) {
  // The variant yields a pointer to a member pointer, hence the double dereference. A number is
  // stored only after it parsed, so a failure leaves the option as it was. On/off cells match no
  // branch; ParseCommandLine handles them itself.
  if (auto text = std::get_if<std::string CliOptions::*>(&cell)) {
    options.**text = value;
  } else if (auto signedCell = std::get_if<int64_t CliOptions::*>(&cell)) {
    int64_t number = 0;
    if (NumberError error = ParseSigned(value, number); error != NumberError::None) return NumberErrorText(error);
    options.**signedCell = number;
  } else if (auto unsignedCell = std::get_if<uint64_t CliOptions::*>(&cell)) {
    uint64_t number = 0;
    if (NumberError error = ParseUnsigned(value, number); error != NumberError::None) return NumberErrorText(error);
    options.**unsignedCell = number;
  }
  return std::nullopt;
}

}  // namespace

void SetCommandLine(std::vector<std::string> args) { commandLine = std::move(args); }

const std::vector<std::string>& CommandLine() { return commandLine; }

std::string ProgramName() { return commandLine.empty() ? "" : BaseName(commandLine.front()); }

// Matches anywhere in the name and in any case. ParseCommandLine passes the base name, so a
// directory called aws does not count.
bool ExtraOptionsEnabledFor(std::string_view programName) {
  return UpperAscii(programName).find("AWS") != std::string::npos ||
         LowerAscii(programName).find("__debug_bin") != std::string::npos;
}

std::string OptionListing(bool extraOptions, std::string_view credentialSampleText) {
  return Listing(OptionTable(extraOptions, credentialSampleText));
}

CommandLineParse ParseCommandLine(std::span<const std::string> args, std::string_view credentialSampleText) {
  CommandLineParse parse;
  const std::string program = args.empty() ? "" : args.front();
  parse.extraOptionsEnabled = ExtraOptionsEnabledFor(args.empty() ? "" : BaseName(program));
  const std::vector<OptionDefinition> table = OptionTable(parse.extraOptionsEnabled, credentialSampleText);
  const auto usage = [&] { return "Usage of " + program + ":\n" + Listing(table); };
  // Options stored before the failing entry remain in the returned result.
  const auto fail = [&](const std::string& message) {
    parse.outcome = CommandLineParse::Outcome::Failed;
    parse.diagnostics = message + "\n" + usage();
    return parse;
  };

  size_t next = 1;
  while (next < args.size()) {
    const std::string& entry = args[next];
    // The first entry that is not an option ends parsing, and so does a lone "-"; what follows is
    // not read.
    if (entry.size() < 2 || entry[0] != '-') break;
    size_t dashes = 1;
    if (entry[1] == '-') {
      dashes = 2;
      if (entry.size() == 2) {  // "--" ends the options and is consumed
        ++next;
        break;
      }
    }
    std::string name = entry.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + entry);
    ++next;

    std::optional<std::string> value;
    // Splits at the first equals sign, so "-o=a=b" gives the value "a=b". "-o=" gives an empty
    // value that is still present, and the next entry is not taken.
    if (const size_t equals = name.find('=', 1); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    const auto option = std::ranges::find(table, name, &OptionDefinition::name);
    if (option == table.end()) {
      // Reached only because the table has no such names; a row called h or help would take
      // precedence.
      if (name == "help" || name == "h") {
        parse.outcome = CommandLineParse::Outcome::Help;
        parse.diagnostics = usage();
        return parse;
      }
      return fail("flag provided but not defined: -" + name);
    }

    if (option->IsOnOff()) {
      // A switch never takes the next entry: "-v false" turns it on and then stops at "false",
      // whereas "-v=false" turns it off.
      bool on = true;
      if (value) {
        const std::optional<bool> word = ParseOnOff(*value);
        if (!word) return fail("invalid boolean value " + GoQuote(*value) + " for -" + name + ": parse error");
        on = *word;
      }
      parse.options.*std::get<bool CliOptions::*>(option->cell) = on;
      continue;
    }
    // A value option takes the next entry, whatever it holds.
    if (!value && next < args.size()) value = args[next++];
    // Still without a value only when the option was the last entry.
    if (!value) return fail("flag needs an argument: -" + name);
    if (auto error = SetValue(parse.options, option->cell, *value)) {
      return fail("invalid value " + GoQuote(*value) + " for flag -" + name + ": " + *error);
    }
  }
  return parse;
}

}  // namespace azd
