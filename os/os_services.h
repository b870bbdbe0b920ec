// The operating-system services the program uses, as small functions built
// on the seam of env.h: the running executable's path, path queries,
// whole-file and bounded reads, directory creation, directories that files
// are replaced in, environment variables, standard error, the immediate end
// of the process and the call stack. Also the lexical path rules (join,
// clean, directory part) of the platform's separators. Nothing here calls the
// system itself, so a port implements env.h and nothing else.
//
// Thread-safety: every function may be called from any thread, except that
// SetEnvironmentVariable must not race with other environment access (the
// sign-in writes the environment only under discoveryLock). The const methods
// of one Directory may be called from several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "os/env.h"

namespace azd {

// "<operation> <path>: <reason>", the reason being the system's text for
// error starting in lower case ("open a.json: no such file or directory").
std::string SystemErrorText(std::string_view operation, std::string_view path, std::error_code error);

// SystemErrorText as an Error: NotFound when the path (or a directory on the
// way) does not exist, IO otherwise.
Error SystemError(std::string_view operation, std::string_view path, std::error_code error);

// Path of the running executable (symbolic links resolved); empty when it
// cannot be determined.
std::string ExecutablePath();

// Whether a file-system path (file or directory alike) exists.
struct PathQuery {
  enum class State { Exists, Missing, Failed } state;
  std::string error;  // for Missing and Failed: the system's error text
};
PathQuery QueryPath(const std::string& path);

// Whether path itself, not what it leads to, is a symbolic link; false when
// it cannot be examined.
bool IsSymbolicLink(const std::string& path);

// The whole content of a file.
Result<std::string> ReadWholeFile(const std::string& path);

// The whole content of a regular file of at most limit bytes, for files that
// a user names: a FIFO, a device or a directory is refused without reading
// (and without waiting for a FIFO's writer), and so is a file of more than
// limit bytes, whatever its size claimed when it was opened.
// Errors: "read <path>: is a directory", "read <path>: not a regular file",
// "read <path>: file too large (more than <limit> bytes)", or the open or
// read error of the system.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit);

// Creates path and its missing parents with mode (less the umask); an
// existing directory is no error.
Status MakeDirectoryAll(const std::string& path, FileMode mode, Env* env = Env::Default());

class PreparedFile;

// A directory that files are written into by name. Writes go through the
// handle opened once, not through the path, so a directory renamed or
// swapped for a symbolic link after the opening cannot redirect them.
class Directory {
 public:
  // The directory at path, symbolic links followed: the path is one the user
  // chose. The directory's files are made through env (tests substitute one).
  static Result<Directory> Open(const std::string& path, Env* env = Env::Default());

  // The directory at path, made with mode (less the umask) together with its
  // missing parents, or taken as it is when it already exists as a real
  // directory owned by the running user. A symbolic link or another user's
  // directory in its place is refused: such a name can be planted by anyone
  // who can write to the parent and guess the name.
  static Result<Directory> MakeOwn(const std::string& path, FileMode mode, Env* env = Env::Default());

  // Gives the entry name the content bytes, as a new regular file of mode
  // (less the umask) that replaces the old entry at once: the bytes go to a
  // new temporary file next to it, which is then renamed over name. A
  // symbolic link in name's place is replaced, never followed; a directory,
  // named pipe, socket or device there is left alone and is an error. On any
  // error the old entry stays as it was and no temporary file is left behind.
  // The error text says what failed without repeating the path.
  Status ReplaceFile(std::string_view name, std::string_view bytes, FileMode mode) const;

  // ReplaceFile in two steps, for files made long before they may appear:
  // the bytes go to a new temporary file named after name now, and
  // PreparedFile::Commit renames it over name later. What stands at name is
  // looked at only then, so Commit gives the errors of what is in the way.
  // The Directory must outlive the PreparedFile.
  Result<PreparedFile> Prepare(std::string_view name, std::string_view bytes, FileMode mode) const;

 private:
  Directory(Env* env, std::unique_ptr<DirectoryHandle> handle) : env_(env), handle_(std::move(handle)) {}

  Env* env_;                                // not owned; lives as long as the process
  std::unique_ptr<DirectoryHandle> handle_;  // open on the directory itself; never null
};

// A file written under a temporary name by Directory::Prepare, not yet in
// place. Removed when it goes without having been committed, so a run that
// gives up leaves nothing behind.
class PreparedFile {
 public:
  PreparedFile(PreparedFile&& other) noexcept;
  PreparedFile& operator=(PreparedFile&& other) noexcept;
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;
  ~PreparedFile();

  // Renames the file over name at once, as ReplaceFile does; on an error the
  // old entry stays as it was and the temporary file is removed. Once only.
  Status Commit(std::string_view name);

  // The temporary file's name in its directory.
  const std::string& TemporaryName() const { return temporary_; }

 private:
  friend class Directory;
  PreparedFile(const DirectoryHandle& dir, std::string temporary) : dir_(&dir), temporary_(std::move(temporary)) {}
  void Discard();
  Status Rename(const std::string& target);

  const DirectoryHandle* dir_;  // null once committed or discarded
  std::string temporary_;
};

std::optional<std::string> GetEnvironmentVariable(const std::string& name);
Status SetEnvironmentVariable(const std::string& name, const std::string& value);
// Removes the variable; removing one that is not set is no error.
Status UnsetEnvironmentVariable(const std::string& name);

// Writes all of bytes to an open descriptor (Env::WriteFully).
void WriteFully(int fd, std::string_view bytes);

// Writes bytes to standard error, unbuffered.
void WriteStandardError(std::string_view bytes);

// Ends the process at once with status: no clean-up, no destructors, other
// threads abandoned. Everything the program writes is unbuffered, so nothing
// is lost.
[[noreturn]] void ExitProcess(int status);

// The call stack of the calling thread, one frame per line, for the recovery
// lines of a task that failed with an exception.
std::string DescribeCallStack();

// Lexical path rules (no file-system access), as Go's path/filepath has them,
// with the platform's separators (env.h).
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
// The elements of a list of paths written as PATH is (kPathListSeparator
// between them), empty elements left out.
std::vector<std::string> SplitPathList(std::string_view list);

}  // namespace azd
