// The operating system, behind one interface. Every call the program makes
// into the system goes through an Env: files and directories, the
// executable's own path, local time, the terminal, secure random bytes, the
// user's identity, the environment, the system's trusted roots, standard
// error, the end of the process, the call stack and the allocator. One file
// per platform implements it (env_posix.cc, env_windows.cc); no other product file includes
// a platform header, and a test in tests/layers/ fails when one does.
//
// Everything above the seam is written once for all platforms (the safe
// record replacement, the bounded reads, the path rules: os_services.h); the
// implementations only make system calls. A test substitutes an Env where a
// real file system cannot show a fault: a write that fails half-way, a
// rename refused after the bytes were written.
//
// Names and texts cross the seam in UTF-8; an implementation whose system
// speaks UTF-16 converts inside (the ...W functions on Windows), never
// through a code page that loses characters.
//
// Failures are std::error_code values. Callers act on these conditions only,
// which every implementation maps its own errors to: no_such_file_or_directory,
// not_a_directory and file_exists. The code's message() is the system's own
// text, shown to the user.
//
// The methods avoid the names that <windows.h> defines as macros
// (CreateFile, GetEnvironmentVariable, ...), so that the Windows
// implementation can include it.
//
// Thread-safety: Env::Default() and every method of an Env or a
// DirectoryHandle may be called from any thread, except SetEnvironmentValue,
// which must not race with other environment access. A ReadableFile or a
// WritableFile is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace azd {

// A value, or the system's reason for not giving it.
template <class T>
using SystemResult = std::expected<T, std::error_code>;

// Permission bits as POSIX writes them (0644); less the umask where there is
// one. A system without such bits gives them the nearest meaning it has.
using FileMode = unsigned int;

// The descriptor of standard error: 2 on POSIX and in the Windows C runtime.
inline constexpr int kStandardErrorFd = 2;

// Path rules of the platform, lexical (no file-system access). The joining,
// cleaning and splitting built on them are in os_services.h.
extern const char kPathSeparator;      // the separator the platform writes
extern const char kPathListSeparator;  // between the directories of a list (SSL_CERT_DIR, PATH)
bool IsPathSeparator(char c);          // a separator the platform reads
// Whether path names the same file whatever the current directory is.
bool IsAbsolutePath(std::string_view path);
// The length of the volume name path starts with, which the path rules keep
// as it is: "C:" or "\\server\share" on Windows; 0 on POSIX, which has none.
size_t VolumeNameLength(std::string_view path);

enum class FileKind { Regular, Directory, SymbolicLink, NamedPipe, Socket, Device, Other };

struct FileInfo {
  FileKind kind = FileKind::Other;
  uint64_t size = 0;  // as the system reports it; 0 for files that only reading measures
};

// A file open for reading from its start.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // What the open file is (not what its path names now).
  virtual SystemResult<FileInfo> Info() const = 0;
  // Reads at most buffer.size() bytes; 0 at the end of the file. An
  // interrupted read is retried inside.
  virtual SystemResult<size_t> Read(std::span<char> buffer) = 0;
};

// A new file being written. The destructor closes a file not yet closed.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes a prefix of bytes (at least one byte of a non-empty bytes) and
  // says how long it was. An interrupted write is retried inside.
  virtual SystemResult<size_t> Write(std::string_view bytes) = 0;
  // Closes the file; some file systems report a failed write only here.
  // Called at most once.
  virtual std::error_code Close() = 0;
};

// A directory opened once. Names are plain entry names (no separator),
// looked up in the opened directory, never through its path again: a
// directory renamed or swapped for a symbolic link after the opening cannot
// redirect them. Opening one needs the right to search the directory, not to
// list it.
class DirectoryHandle {
 public:
  virtual ~DirectoryHandle() = default;
  // What stands at name; a symbolic link is reported as one, not followed.
  virtual SystemResult<FileKind> EntryKind(std::string_view name) const = 0;
  // Makes the directory name with mode; file_exists when anything is there.
  virtual std::error_code MakeDirectory(std::string_view name, FileMode mode) const = 0;
  // Opens the directory name; a symbolic link there is an error, not followed.
  virtual SystemResult<std::unique_ptr<DirectoryHandle>> OpenDirectory(std::string_view name) const = 0;
  // Whether this directory belongs to the user the process acts as (the
  // effective user on POSIX, the token's user on Windows).
  virtual SystemResult<bool> OwnedByProcessUser() const = 0;
  // Creates name as a new regular file with mode, open for writing;
  // file_exists when anything, a symbolic link included, is there.
  virtual SystemResult<std::unique_ptr<WritableFile>> CreateNewFile(std::string_view name, FileMode mode) const = 0;
  // Renames from to to at once, replacing a file or a symbolic link at to.
  virtual std::error_code Rename(std::string_view from, std::string_view to) const = 0;
  // Renames from to to at once if nothing stands at to; file_exists if
  // anything does, another error where the file system cannot rename
  // without replacing.
  virtual std::error_code RenameIfAbsent(std::string_view from, std::string_view to) const = 0;
  // Removes the file (or link) name.
  virtual std::error_code RemoveFile(std::string_view name) const = 0;
};

// Local time at one instant, with its offset from UTC.
struct LocalTime {
  std::tm fields{};            // as localtime gives them
  long utcOffsetSeconds = 0;  // east of UTC positive
};

class Env {
 public:
  virtual ~Env() = default;

  // The platform's Env; made on first use, never destroyed (logging may
  // happen during exit).
  static Env* Default();

  // ---- Files and directories; symbolic links in paths are followed except
  // where said.
  // What path names; with followLinks false, a link is reported as one.
  virtual SystemResult<FileKind> PathKind(const std::string& path, bool followLinks) const = 0;
  // Opens a file for reading. nonBlocking: opening a named pipe does not wait
  // for a writer (reads of a regular file are unaffected).
  virtual SystemResult<std::unique_ptr<ReadableFile>> OpenForReading(const std::string& path,
                                                                     bool nonBlocking) const = 0;
  // Makes the directory path with mode (its parent must exist).
  virtual std::error_code MakeDirectory(const std::string& path, FileMode mode) const = 0;
  virtual SystemResult<std::unique_ptr<DirectoryHandle>> OpenDirectory(const std::string& path) const = 0;
  // The names in the directory path, without "." and "..", in no order.
  virtual SystemResult<std::vector<std::string>> ListDirectory(const std::string& path) const = 0;

  // ---- Descriptors: the logger's output, standard error, a host's log.
  // Opens path for appending, made with mode when missing.
  virtual SystemResult<int> OpenForAppending(const std::string& path, FileMode mode) const = 0;
  virtual void CloseDescriptor(int fd) const = 0;
  // Writes all of bytes, retrying after interruptions and short writes; a
  // write error drops the rest (there is nowhere to report it).
  virtual void WriteFully(int fd, std::string_view bytes) const = 0;
  // Whether two descriptors are open on the same file (or terminal).
  virtual bool SameFile(int a, int b) const = 0;
  // Whether fd is a terminal, and how many columns it shows when known.
  virtual bool IsTerminal(int fd) const = 0;
  virtual std::optional<size_t> TerminalWidth(int fd) const = 0;
  // Whether the terminal at fd draws the ANSI control sequences of a status
  // line (cursor moves, erasing), switching them on where a terminal has to
  // be told (a Windows console); false for no terminal, or one that cannot.
  virtual bool EnableTerminalSequences(int fd) const = 0;

  // ---- A console program's start (main only).
  // The program's arguments in UTF-8, the program's name first, from main's
  // argc and argv where those are UTF-8 already.
  virtual std::vector<std::string> ProgramArguments(int argc, char** argv) const = 0;
  // Prepares the process's console, if it has one, for the program's text:
  // UTF-8 shown as such, what the program changes on the console undone when
  // it ends, and an interrupt from the keyboard (Ctrl-C) ending the process
  // at once as the system's default does. Nothing where the terminal needs
  // nothing (POSIX: SIGINT keeps its default action).
  virtual void PrepareConsole() const = 0;

  // ---- The process and its user.
  // Path of the running executable, symbolic links resolved; empty when it
  // cannot be determined.
  virtual std::string ExecutablePath() const = 0;
  virtual uint64_t ProcessId() const = 0;
  virtual std::optional<std::string> EnvironmentValue(const std::string& name) const = 0;
  virtual std::error_code SetEnvironmentValue(const std::string& name, const std::string& value) const = 0;
  // Removing a variable that is not set is no error.
  virtual std::error_code UnsetEnvironmentValue(const std::string& name) const = 0;
  // Ends the process at once with status: no clean-up, no destructors, other
  // threads abandoned.
  [[noreturn]] virtual void ExitProcess(int status) const = 0;
  // The calling thread's call stack, one frame per line, outermost last.
  virtual std::string DescribeCallStack() const = 0;
  // Keeps the allocator to at most count arenas (pools that threads allocate
  // from); nothing where the allocator has no such setting.
  virtual void LimitMemoryArenas(int count) const = 0;

  // ---- Time, randomness, trust.
  virtual LocalTime LocalTimeAt(std::time_t when) const = 0;
  // Fills bytes from the system's secure generator; false when it cannot
  // (only early at boot, before the generator is ready).
  virtual bool RandomBytes(std::span<std::byte> bytes) const = 0;
  // The files where the system keeps its trusted root certificates as a PEM
  // bundle, most likely first; empty where the system keeps them elsewhere.
  virtual std::vector<std::string> SystemRootBundleFiles() const = 0;
  // The trusted root certificates the system keeps in a store of its own
  // rather than in files (Windows' ROOT store), each in DER; empty where
  // there is no such store or it cannot be opened.
  virtual std::vector<std::string> SystemRootCertificates() const = 0;
};

}  // namespace azd
