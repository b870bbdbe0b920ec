/*
 * Turns the stored command line into options and runs the discovery they ask for: everything, one
 * device, the devices of a list file, or a command file that mixes these. SetCommandLine must come
 * before getArguments, which parses once, sets up log and proxy and fills cliOptions. CliRun calls
 * it first, then sets the discovery object and the credentials label and picks a refresh function.
 * The refresh functions read that shared state without a lock, also from the parallel tasks of a
 * command file, so it must be complete before any of them starts. They report discovery errors as
 * a Status, while bad arguments and unreadable input files end the process through End.
 */
#include "common/cli.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "common/ascii.h"
#include "common/http_proxy.h"
#include "common/log.h"
#include "common/os_services.h"
#include "common/perf_log.h"
#include "common/utf8.h"
#include "common/utils.h"

namespace azd {

CliOptions cliOptions;
// Set before parsing begins, so a second getArguments returns at once and keeps the options of the
// first.
bool argumentsParsed = false;
bool extraOptionsEnabled = false;
// Becomes part of the help text of -c, so it must be filled before getArguments runs to show up in
// a listing.
std::string credentialSample;
// Borrowed from the caller of CliRun. The refresh functions use it without a null check, so it
// must be set before them and outlive them.
CloudDiscovery* cliCloudDiscovery = nullptr;
std::string cliCredentialsLabel;

namespace {

std::vector<std::string> commandLine;  // as invoked, program path first

// ---- Option table ----------------------------------------------------------

using OptionCell = std::variant<bool CliOptions::*, std::string CliOptions::*, int64_t CliOptions::*,
                                uint64_t CliOptions::*>;

// One row ties an option's name, without dashes, to the CliOptions member it fills. The member's
// type alone decides how the value is parsed and which type word the listing shows, so a new
// option needs just a row in the table.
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
  // Without the extra options these names are absent from the table, so the parser rejects -r and
  // -n as undefined rather than ignoring them.
  if (extraOptions) {
    table.push_back({"r", &CliOptions::awsRegion, "AWS discovery region"});
    table.push_back({"n", &CliOptions::regionRepeats, "Number of times the same region is repeaded. For test purpose only"});
  }
  return table;
}

// Takes the table by value because it sorts it. Names sort by byte value, so "d" comes before "df"
// and "p" before "proxyCA".
std::string Listing(std::vector<OptionDefinition> table) {
  std::ranges::sort(table, {}, &OptionDefinition::name);
  std::string out;
  for (const OptionDefinition& option : table) {
    std::string entry = "  -" + std::string(option.name);
    if (!option.IsOnOff()) {
      entry += ' ';
      entry += option.TypeWord();
    }
    // One-letter on/off options keep their help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    // A line break inside a help text, such as the one before the credential sample, gets the same
    // indent after it, which keeps the continuation under its option.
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
  // The prefix counts as a digit, so an underscore may follow it directly: "0x_1F" passes. Only
  // after 0x are the letters a to f digits as well.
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
      // An underscore needs a digit or prefix right before it: "_1" fails here because nothing
      // came before, "1__0" because the second one follows another underscore.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // Catches an underscore at the very end, as in "1_", which no later character could expose.
  return saw != '_';
}

// An unsigned integer in decimal, or with the prefixes 0x, 0o, 0b or a
// leading 0; underscores may separate digits. On overflow the error is Range,
// even when a bad character would follow.
NumberError ParseUnsigned(std::string_view s, uint64_t& value) {
  value = 0;
  if (s.empty()) return NumberError::Syntax;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only with at least one character after it. A bare "0x" takes the octal
    // branch below and fails there, since "x" is no octal digit.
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
      // A leading 0 means octal: "010" gives 8 and "08" is a syntax error. For "0" alone nothing
      // is left to read and the result stays 0.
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
    // Letters were given values from 10 to 35 whatever the base, so this one test turns away both
    // "f" in a decimal number and "8" in an octal one.
    if (digit >= base) return NumberError::Syntax;
    // Tests before multiplying, as the product itself could wrap around. In base 10 with n at
    // 1844674407370955161, the digit 5 still fits and gives exactly UINT64_MAX, while 6 lowers the
    // limit to 1844674407370955160 and is out of range.
    if (n > (UINT64_MAX - digit) / base) {
      value = UINT64_MAX;
      return NumberError::Range;
    }
    n = n * base + digit;
  }
  // The check needs the text with its prefix, because an underscore right after the prefix is
  // allowed; the loop above merely skipped the underscores.
  if (underscores && !UnderscoresWellPlaced(whole)) return NumberError::Syntax;
  value = n;
  return NumberError::None;
}

// Strips one sign and leaves the rest to ParseUnsigned, so prefixes and underscores work after a
// sign: "-0x10" gives -16. A second sign, as in "--5", is a syntax error there. The value stays 0
// on any error.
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
  // The negative side reaches one further than the positive: -9223372036854775808 is accepted,
  // 9223372036854775808 is out of range.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (error == NumberError::Range || (!negative && magnitude >= kLimit) || (negative && magnitude > kLimit)) {
    return NumberError::Range;
  }
  // Negating while still unsigned avoids signed overflow. For a magnitude of 2^63 the subtraction
  // gives 2^63 again, which converts to the smallest int64_t.
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return NumberError::None;
}

// Only these exact spellings count; "yes" or "tRUE" gives nullopt, which the parser reports as an
// invalid boolean value.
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
  if (auto text = std::get_if<std::string CliOptions::*>(&cell)) {
    // The variant holds a pointer to member and get_if gives a pointer to that, so the first star
    // belongs to the member access and the second follows the get_if pointer.
    options.**text = value;
  } else if (auto signedCell = std::get_if<int64_t CliOptions::*>(&cell)) {
    int64_t number = 0;
    if (NumberError error = ParseSigned(value, number); error != NumberError::None) return NumberErrorText(error);
    // Stored only after a successful parse, so a bad number leaves the option's earlier value in
    // place.
    options.**signedCell = number;
  } else if (auto unsignedCell = std::get_if<uint64_t CliOptions::*>(&cell)) {
    uint64_t number = 0;
    if (NumberError error = ParseUnsigned(value, number); error != NumberError::None) return NumberErrorText(error);
    options.**unsignedCell = number;
  }
  return std::nullopt;
}

// ---- Run modes -------------------------------------------------------------

// A status line on the terminal would otherwise stay under the last log line.
[[noreturn]] void End(int status) {
  EndLogStatusLine();
  ExitProcess(status);
}

// Go's strings.Fields: runs of Unicode white space separate the fields.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> fields;
  std::string current;
  size_t i = 0;
  while (i < line.size()) {
    const DecodedRune d = DecodeRune(line.substr(i));
    const auto width = static_cast<size_t>(d.width);
    // Bytes that do not decode are never separators; they stay in the field unchanged.
    if (d.valid && IsSpaceRune(d.rune)) {
      if (!current.empty()) fields.push_back(std::move(current));
      // A moved-from string has unspecified content, so it must be cleared before the next field
      // is collected.
      current.clear();
    } else {
      current.append(line.substr(i, width));
    }
    // Relies on a width of at least 1 for undecodable bytes too, or the loop would not end.
    i += width;
  }
  if (!current.empty()) fields.push_back(std::move(current));
  return fields;
}

// Gives at least one line, even for empty content, and a final line break yields an empty last
// line: "a\nb\n" becomes "a", "b" and "". Blank lines are kept, so an entry's position matches its
// line in the file, counted from 0.
std::vector<std::string> SplitLines(std::string_view content) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = content.find('\n', start)) != std::string_view::npos; start = end + 1) {
    lines.emplace_back(content.substr(start, end - start));
  }
  lines.emplace_back(content.substr(start));
  return lines;
}

// Where the records of one run go: the directory's path, for the lines, and
// the directory opened once for all of them, or why it could not be.
struct RecordDirectory {
  std::string path;
  Result<Directory> opened;
};

// The directory the records of one run go to, made when it is a command-file
// run's own; none without -o. A command-file run's directory name is easy to
// foresee, so an existing one is used only when it is the user's own real
// directory.
std::optional<RecordDirectory> OutputDirectory(int64_t timestamp, int64_t index) {
  if (cliOptions.outputDir.empty()) return std::nullopt;
  // Direct runs pass 0 and write straight into the -o directory; command-file runs pass the
  // current time, which is positive.
  if (timestamp <= 0) {
    std::string dir = CleanPath(cliOptions.outputDir);
    Result<Directory> opened = Directory::Open(dir);
    return RecordDirectory{std::move(dir), std::move(opened)};
  }
  // With -o out, a start time of 1700000000 and the third line of the command file, the name is
  // "out_1700000000_2". The line index keeps commands of one run apart, as they share the
  // timestamp.
  std::string dir = cliOptions.outputDir + "_" + std::to_string(timestamp) + "_" + std::to_string(index);
  LogDebugf("Refresh output dir moved to: '%v'", dir);
  // A directory that cannot be made or used shows in the line of each record
  // not written.
  dir = CleanPath(dir);
  Result<Directory> opened = Directory::MakeOwn(dir, 0777);
  return RecordDirectory{std::move(dir), std::move(opened)};
}

// Chooses the wording of the log line: the global scan uses the capitalised form, the single and
// list discoveries the other.
enum class WritingLine { Capitalised, LowerCase };

// Writes one record into dir; a record that cannot be written is skipped
// with an error line, and the old file of its name stays as it was.
void WriteRecord(const Instance& record, const RecordDirectory& dir, WritingLine wording) {
  // The characters refused below are slash, backslash and NUL. Their explicit length of 3 matters,
  // because a plain literal would end before the NUL.
  const std::string name = record.GetUniqueFileName();
  // The name comes from the cloud: with a separator in it, the joined path
  // could leave the output directory.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    LogErrorf("Record skipped: its file name '%v' is not a plain file name", name);
    return;
  }
  const std::string fileName = name + ".json";
  const std::string path = JoinPath(dir.path, fileName);
  if (wording == WritingLine::Capitalised) {
    LogInfo("Writing into", path);
  } else {
    LogInfo("writing into " + path);
  }
  // The joined path serves the log lines only; the file is written through the opened directory by
  // its bare name. If the directory could not be opened, its error becomes the status of each
  // record.
  const Status written =
      dir.opened ? JSONSerializeStructToFile(record, *dir.opened, fileName) : Status(dir.opened.error());
  if (!written.ok()) LogErrorf("Record '%v' not written: %v", path, written);
}

}  // namespace

// ---- Command line and start-up ---------------------------------------------

void SetCommandLine(std::vector<std::string> args) { commandLine = std::move(args); }

const std::vector<std::string>& CommandLine() { return commandLine; }

std::string ProgramName() { return commandLine.empty() ? "" : BaseName(commandLine.front()); }

// Looks for either marker anywhere in the name and in any case, so a program called "MyAwsTool"
// gets the extra options.
bool ExtraOptionsEnabledFor(std::string_view programName) {
  std::string upper(programName), lower(programName);
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  for (char& c : lower) c = LowerAscii(c);
  return upper.find("AWS") != std::string::npos || lower.find("__debug_bin") != std::string::npos;
}

std::string OptionListing(bool extraOptions, std::string_view credentialSampleText) {
  return Listing(OptionTable(extraOptions, credentialSampleText));
}

// Changes no global state and does not exit; the outcome and the text to print come back in the
// result. The first entry is the program and is skipped. When an option is repeated, the last
// value wins.
CommandLineParse ParseCommandLine(std::span<const std::string> args, std::string_view credentialSampleText) {
  CommandLineParse parse;
  const std::string program = args.empty() ? "" : args.front();
  parse.extraOptionsEnabled = ExtraOptionsEnabledFor(args.empty() ? "" : BaseName(program));
  const std::vector<OptionDefinition> table = OptionTable(parse.extraOptionsEnabled, credentialSampleText);
  const auto usage = [&] { return "Usage of " + program + ":\n" + Listing(table); };
  // Captures the result by reference and returns a copy of it, so options stored before the bad
  // entry are still in a failed result; callers must look at the outcome first.
  const auto fail = [&](const std::string& message) {
    parse.outcome = CommandLineParse::Outcome::Failed;
    parse.diagnostics = message + "\n" + usage();
    return parse;
  };

  size_t next = 1;
  while (next < args.size()) {
    const std::string& entry = args[next];
    // The first entry that is no option, a lone "-" included, ends parsing, and whatever follows
    // is ignored without an error.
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
    // Refuses a third dash and an empty name, as in "---a" or "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + entry);
    ++next;

    std::optional<std::string> value;
    // Splits at the first "=", so "-p=a=b" gives the value "a=b". With "-p=" the value is present
    // but empty, and the next entry is not taken.
    if (const size_t equals = name.find('=', 1); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    const auto option = std::ranges::find(table, name, &OptionDefinition::name);
    if (option == table.end()) {
      // Asked only after the table lookup failed, so a table row named "h" or "help" would take
      // precedence.
      if (name == "help" || name == "h") {
        parse.outcome = CommandLineParse::Outcome::Help;
        parse.diagnostics = usage();
        return parse;
      }
      return fail("flag provided but not defined: -" + name);
    }

    // An on/off option takes a value only through "=". In "-v false" the option is switched on,
    // and "false" then ends the parsing as the first entry that is no option.
    if (option->IsOnOff()) {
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
    // Reached without a value only when the option is the last entry and has no "=".
    if (!value) return fail("flag needs an argument: -" + name);
    if (auto error = SetValue(parse.options, option->cell, *value)) {
      return fail("invalid value " + GoQuote(*value) + " for flag -" + name + ": " + *error);
    }
  }
  return parse;
}

void checkMandatoryStringArg(const std::string& value, std::string_view label) {
  if (!value.empty()) return;
  LogErrorf("%v must be specified\n", label);
  End(1);
}

// An empty value passes, as most paths are optional; a required one needs checkMandatoryStringArg
// first. A missing path exits with 2, a failed query with 3.
void checkPath(const std::string& value, std::string_view label) {
  if (value.empty()) return;
  const PathQuery query = QueryPath(value);
  switch (query.state) {
    case PathQuery::State::Exists:
      return;
    case PathQuery::State::Missing:
      LogErrorf("%v '%v' does not exist\n", label, value);
      // End does not return, so control cannot fall into the next case.
      End(2);
    case PathQuery::State::Failed:
      LogErrorf("Error checking %v '%v': error '%v'\n", label, value, query.error);
      End(3);
  }
}

void getArguments() {
  if (argumentsParsed) return;
  argumentsParsed = true;

  const std::vector<std::string>& args = commandLine;
  CommandLineParse parse = ParseCommandLine(args, credentialSample);
  extraOptionsEnabled = parse.extraOptionsEnabled;
  // Usage and parse errors go directly to standard error because the log is not set up yet. Asking
  // for help counts as success and exits with 0, a bad command line with 2.
  switch (parse.outcome) {
    case CommandLineParse::Outcome::Parsed:
      break;
    case CommandLineParse::Outcome::Help:
      WriteStandardError(parse.diagnostics);
      End(0);
    case CommandLineParse::Outcome::Failed:
      WriteStandardError(parse.diagnostics);
      End(2);
  }
  cliOptions = std::move(parse.options);

  // A bare program name parses without error, so it is caught here; otherwise the check for the
  // credential file would end it with status 1 instead of showing the options.
  if (args.size() <= 1) {
    WriteStandardError(OptionListing(extraOptionsEnabled, credentialSample));
    End(0);
  }

  // Comes before the remaining checks so that their messages already reach the log file. A missing
  // directory ends the process, but a file that cannot be opened does not.
  if (!cliOptions.logFile.empty()) {
    checkPath(DirName(cliOptions.logFile), "Log directory");
    LogInfo("Log file:", cliOptions.logFile);
    if (Status error = SetLogOutputFile(cliOptions.logFile); !error.ok()) {
      LogErrorf("Unable to open log file '%v': %v; logging to standard error instead", cliOptions.logFile, error);
    }
  }
  SetLogLevel(cliOptions.verbose ? LogLevel::Debug : LogLevel::Info);
  LogInfo(ProgramName() + " starts");

  // Must precede checkPath, which accepts an empty value: no -c exits with 1, a -c path that does
  // not exist with 2.
  checkMandatoryStringArg(cliOptions.credentialsFile, "Credential file");
  checkPath(cliOptions.credentialsFile, "Credential file");
  checkPath(cliOptions.outputDir, "Output directory");
  checkPath(cliOptions.commandFile, "Input command file");
  checkPath(cliOptions.instancesFile, "Input instances file");

  if (!cliOptions.proxy.empty()) {
    if (!CLIInitProxy(cliOptions.proxy, cliOptions.proxyCA).ok()) {
      // The rejection repeats parts of the proxy text: only its masked form is shown.
      LogErrorf("Proxy option '%v' rejected: %v", RedactProxyText(cliOptions.proxy),
                RedactedProxyProblem(*cliProxyConfiguration, cliOptions.proxy));
      End(7);
    }
  }

  // Zero or a negative number leaves the preset maximum unchanged.
  if (cliOptions.maxDevices > 0) maxSingleDiscoveryDevices = cliOptions.maxDevices;
}

// ---- Run ---------------------------------------------------------------------

void CliRun(CloudDiscovery& discovery) {
  getArguments();
  cliCloudDiscovery = &discovery;

  // Every refresh passes this label on, so without it nothing can run and the process ends with 6.
  Result<std::string> label = discovery.GetCredentialSetLabelForCLI();
  if (!label) {
    LogErrorf("Unable to retrieve the credential set label: %v", label.error());
    End(6);
  }
  cliCredentialsLabel = std::move(*label);

  if (cliOptions.perfLog) {
    LogDebug("Performance log is enabled");
    perfLogEnabled = true;
  }

  Status result;
  // The order of the tests is the precedence: -f, -a, -df, -d, then a global discovery by default.
  // For example, "-df ids.txt -d x" reads the list and ignores the single device.
  if (!cliOptions.commandFile.empty()) {
    result = refresfFromCommandFile();
  } else if (cliOptions.discoverAll) {
    result = refreshAll(0, 0);
  } else if (!cliOptions.instancesFile.empty()) {
    result = refreshMultipleDevices(cliOptions.instancesFile, 0, 0);
  } else if (!cliOptions.deviceID.empty()) {
    result = refreshSingleDevice(cliOptions.deviceID, 0, 0);
  } else {
    result = refreshAll(0, 0);
  }
  // Also reached when any command of a command file failed; the status is 5 in each case.
  if (!result.ok()) {
    LogErrorf("Discovery returned error: '%v'", result);
    End(5);
  }
  LogInfo(ProgramName() + " ends");
}

Status refreshAll(int64_t timestamp, int64_t index) {
  LogInfo("Starting global discovery");
  ScanResult scan = cliCloudDiscovery->Scan(cliCredentialsLabel);
  // On an error the instances that came along are dropped, and since the output directory is
  // handled only afterwards, a failed scan makes none.
  if (!scan.error.ok()) {
    LogErrorf("Error discovering: %v\n", scan.error);
    return scan.error;
  }
  LogInfo("Discovery done");
  if (const auto dir = OutputDirectory(timestamp, index)) {
    for (const InstancePtr& record : scan.instances) {
      // Only the global scan filters terminated instances; a device asked for by its ID is written
      // whatever its state.
      if (!record || (!cliOptions.showTerminated && record->IsTerminated())) continue;
      WriteRecord(*record, *dir, WritingLine::Capitalised);
    }
  }
  // Records that could not be written have been logged by WriteRecord and do not turn the run into
  // a failure.
  return std::nullopt;
}

Status refreshSingleDevice(const std::string& id, int64_t timestamp, int64_t index) {
  LogInfof("Starting to discover the device with id '%v'", id);
  SingleInstanceResult single = cliCloudDiscovery->GetSingleInstance(id, cliCredentialsLabel);
  if (!single.error.ok()) {
    LogErrorf("Error discovering: %v\n", single.error);
    return single.error;
  }
  // No instance without an error is logged but counts as success, so it adds nothing to the error
  // count of a command file.
  if (!single.instance) {
    LogError("Nil instance returned\n");
    return std::nullopt;
  }
  LogInfo("Discovery done");
  if (const auto dir = OutputDirectory(timestamp, index)) WriteRecord(*single.instance, *dir, WritingLine::LowerCase);
  return std::nullopt;
}

Status refreshMultipleDevices(const std::string& path, int64_t timestamp, int64_t index) {
  // Needs no error check, because getInstancesFromFile ends the process when the file cannot be
  // read or holds no ID.
  const std::vector<std::string> ids = getInstancesFromFile(path);
  LogInfof("Starting to discover '%v' instances", ids.size());
  MultipleInstancesResult multiple = cliCloudDiscovery->GetMultipleInstances(ids, cliCredentialsLabel);
  if (!multiple.error.ok()) {
    LogErrorf("Error discovering: %v\n", multiple.error);
    return multiple.error;
  }
  if (multiple.instances.empty()) {
    LogError("No instance found\n");
    return std::nullopt;
  }
  LogInfof("Discovery done; returned %v instances from %v instance IDs", multiple.instances.size(), ids.size());
  if (const auto dir = OutputDirectory(timestamp, index)) {
    for (const InstancePtr& record : multiple.instances) {
      if (record) WriteRecord(*record, *dir, WritingLine::LowerCase);
    }
  }
  return std::nullopt;
}

std::vector<std::string> getInstancesFromFile(const std::string& path) {
  Result<std::string> content = ReadRegularFile(path, kMaxInstancesFileBytes);
  if (!content) {
    LogErrorf("Unable to open file: '%v', error: %v\n", path, content.error());
    End(4);
  }
  std::vector<std::string> lines = SplitLines(*content);
  // One non-empty line is enough to go on. SplitLines gives an empty file a single empty line, so
  // that case ends here too.
  if (std::ranges::all_of(lines, &std::string::empty)) {
    LogErrorf("The input file '%v' does not contain instance IDs", path);
    End(4);
  }
  LogDebugf("Got '%v' instance IDs from input file '%v'", lines.size(), path);
  return lines;
}

Status refresfFromCommandFile() {
  const std::string& path = cliOptions.commandFile;
  Result<std::string> content = ReadRegularFile(path, kMaxCommandFileBytes);
  if (!content) {
    LogErrorf("Unable to open file: '%v', error: %v\n", path, content.error());
    End(4);
  }
  // Atomic because the tasks count in parallel. It must stay declared before the task vector:
  // locals are destroyed in reverse order, so the threads are joined before the counter they refer
  // to goes away.
  std::atomic<int> errors{0};
  const std::vector<std::string> lines = SplitLines(*content);
  // Taken once, so all output directories of this run carry the same time and differ in the line
  // index alone.
  const auto timestamp = static_cast<int64_t>(std::time(nullptr));

  std::vector<std::jthread> tasks;  // joined when the vector goes: the wait for every task
  const auto start = [&](auto operation) {
    auto task = [&errors, operation] {
      if (!operation().ok()) errors.fetch_add(1);
    };
    try {
      // Passes a copy of the task, which leaves the local one intact for the fallback below.
      tasks.emplace_back(task);
    } catch (const std::system_error&) {
      // No thread left to start: run the command here rather than lose it.
      task();
    }
  };

  // A bad line is logged and counted, but the lines after it still run.
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> fields = Fields(lines[i]);
    if (fields.empty()) continue;
    const auto index = static_cast<int64_t>(i);
    const std::string& command = fields[0];
    if (command == "-a") {
      LogDebug("Starting refresh all");
      start([=] { return refreshAll(timestamp, index); });
    } else if (command == "-df") {
      if (fields.size() < 2) {
        LogError("Error: '-d' option with no device ID in commands file");
        errors.fetch_add(1);
        continue;
      }
      LogDebugf("Starting multi refresh on devices from file '%v", fields[1]);
      // The file name is copied into the task, because the fields vector is gone after this
      // iteration while the thread may still be running.
      start([=, file = fields[1]] { return refreshMultipleDevices(file, timestamp, index); });
    } else if (command == "-d") {
      if (fields.size() < 2) {
        LogError("Error: '-d' option with no device ID in commands file\n");
        errors.fetch_add(1);
        continue;
      }
      LogDebugf("Starting refresh on device '%v", fields[1]);
      start([=, id = fields[1]] { return refreshSingleDevice(id, timestamp, index); });
    } else {
      LogErrorf("Invalid option '%v' in commands file\n", command);
      errors.fetch_add(1);
    }
  }
  tasks.clear();  // waits for every task
  // The count must not be read before the join above, or failures of running tasks would be
  // missed. However many there were, the caller gets one error.
  if (errors.load() >= 1) return Error("got errors");
  return std::nullopt;
}

}  // namespace azd
