// Start-up of the command-line program: the options of the command line, the
// log output and threshold, the checks of the paths given, the proxy option
// and -m, before any discovery starts.
//
// Ending the process: every failure status is produced at once by
// EndWithStatus (no clean-up, running tasks abandoned), from whichever thread
// meets it. Exit statuses: 0 success, listing or help; 1 missing -c; 2 parse
// failure or missing path; 3 path that cannot be queried; 4 unreadable
// command or instances file, or an instances file without IDs; 5 discovery
// error; 6 no credential label; 7 proxy option rejected.
//
// Process-wide state: argumentsParsed, written once on the main thread.
#pragma once

#include <string>
#include <string_view>

namespace azd {

extern bool argumentsParsed;

// Start-up: parse, the log output and threshold, the " starts" line, the
// path tests, the proxy option and -m. Runs once per process; later calls
// return at once.
void getArguments();

// Ends the process with status 1 when value is empty.
void checkMandatoryStringArg(const std::string& value, std::string_view label);
// Nothing when value is empty; status 2 when the path does not exist, 3 when
// it cannot be queried.
void checkPath(const std::string& value, std::string_view label);

// Erases the terminal's status line, then ends the process at once with status.
[[noreturn]] void EndWithStatus(int status);

}  // namespace azd
