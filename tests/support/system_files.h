// What tests make in a file system beyond what std::filesystem makes the
// same way on every platform: symbolic links, read-only files, and the
// system's own text for an error code. Declared here and defined in
// system_files.cc, so that no test sees <windows.h> and its macros
// (ReplaceFile, GetEnvironmentVariable, ...), which rename the program's
// functions of the same names.
#pragma once

#include <string>

namespace azd::testing {

// Makes link a symbolic link to target (a directory link when directory);
// false when the system refuses (Windows without the privilege or developer
// mode, or Wine 8, whose CreateSymbolicLinkW makes nothing). Names in UTF-8.
bool MakeSymbolicLink(const std::string& target, const std::string& link, bool directory = false);

// Makes the file at path read-only for everyone (Windows: its read-only
// attribute); false when that fails.
bool MakeReadOnly(const std::string& path);

// Windows' error codes that tests expect by name.
inline constexpr unsigned long kWindowsFileNotFound = 2;
inline constexpr unsigned long kWindowsPathNotFound = 3;
inline constexpr unsigned long kWindowsAccessDenied = 5;
inline constexpr unsigned long kWindowsDirectoryNameInvalid = 267;

// Windows: the system's text for code as the program's error lines show it,
// one line with its first letter in lower case. Wine's texts are not
// Windows' ("File not found." for "The system cannot find the file
// specified."), so tests ask the system. Empty on POSIX.
std::string WindowsErrorText(unsigned long code);

// The text of an error line for a name that does not exist: the system's
// own words on Windows, which tells a missing file from a missing folder.
std::string NotFoundText(bool folderMissing);

}  // namespace azd::testing
