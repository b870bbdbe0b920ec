// The few operating-system services the program uses, behind small functions
// so that a Windows build replaces this file pair and nothing else: the
// running executable's path, path queries, whole-file reads and writes,
// directory creation, environment variables, the trusted root certificates,
// standard error and the immediate end of the process. Also the lexical path
// rules (join, clean, directory part) of the platform's separator.
//
// Thread-safety: every function may be called from any thread, except that
// SetEnvironmentVariable must not race with other environment access (the
// sign-in writes the environment only under discoveryLock).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/error.h"

namespace azd {

inline constexpr char kPathSeparator = '/';

// "<operation> <path>: <reason>", the reason being the system's text for
// errno_value starting in lower case ("open a.json: no such file or directory").
std::string SystemErrorText(std::string_view operation, std::string_view path, int errno_value);

// Path of the running executable (symbolic links resolved); empty when it
// cannot be determined.
std::string ExecutablePath();

// Whether a file-system path (file or directory alike) exists.
struct PathQuery {
  enum class State { Exists, Missing, Failed } state;
  std::string error;  // for Missing and Failed: the system's error text
};
PathQuery QueryPath(const std::string& path);

// The whole content of a file.
Result<std::string> ReadWholeFile(const std::string& path);

// Writes bytes as the whole content of path: created with mode (less the
// umask) when missing, truncated when present.
Status WriteWholeFile(const std::string& path, std::string_view bytes, mode_t mode);

// Creates path and its missing parents with mode (less the umask); an
// existing directory is no error.
Status MakeDirectoryAll(const std::string& path, mode_t mode);

std::optional<std::string> GetEnvironmentVariable(const std::string& name);
Status SetEnvironmentVariable(const std::string& name, const std::string& value);

// Where the process's TLS clients take their trusted roots from, as the
// environment overrides the built-in defaults the way OpenSSL and curl read
// it: the bundle file from CURL_CA_BUNDLE, else SSL_CERT_FILE; the directory
// of hashed certificate names from SSL_CERT_DIR. An empty variable counts as
// unset. Each variable replaces its own default only, so a bundle named here
// still leaves the default directory in use, and the other way round.
struct TrustedRootSources {
  std::string bundleFile;      // empty: the system's default bundle
  std::string bundleVariable;  // the variable that named bundleFile
  std::string directory;       // empty: the system's default directory; may list several, ':'-separated
};
TrustedRootSources TrustedRootSourcesFromEnvironment();

// The PEM text of the system's trusted root certificates (the bundle of
// TrustedRootSourcesFromEnvironment first); none when no bundle can be found
// or read.
std::optional<std::string> SystemRootCertificatesPem();

// Writes all of bytes to an open descriptor, retrying after interruptions and
// short writes; a write error drops the rest (there is nowhere to report it).
void WriteFully(int fd, std::string_view bytes);

// Writes bytes to standard error, unbuffered.
void WriteStandardError(std::string_view bytes);

// Ends the process at once with status: no clean-up, no destructors, other
// threads abandoned. Everything the program writes is unbuffered, so nothing
// is lost.
[[noreturn]] void ExitProcess(int status);

// Lexical path rules (no file-system access), as Go's path/filepath has them.
// CleanPath: repeated separators, "." and ".." elements resolved; "" gives ".".
std::string CleanPath(std::string_view path);
// The non-empty elements joined with the separator, then cleaned; "" when all
// are empty.
std::string JoinPath(std::string_view dir, std::string_view name);
// The path without its last element, cleaned; "." when nothing is left.
std::string DirName(std::string_view path);
// The last element of the path (trailing separators ignored); "." for "" and
// "/" for a path of separators only.
std::string BaseName(std::string_view path);

}  // namespace azd
