#include "common/os_services.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace azd {
namespace {

bool IsSeparator(char c) { return c == kPathSeparator; }

// The system's text for errno_value, starting in lower case.
std::string ReasonText(int errno_value) {
  std::string reason = std::strerror(errno_value);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

// "<step>: <reason>", for the errors of a file replacement, whose caller
// names the file.
Error StepError(std::string_view step, int errno_value) {
  return Error(std::string(step) + ": " + ReasonText(errno_value), ErrorCode::IO);
}

// What stands in a file's place when it is not a regular file or a link.
const char* EntryKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "something other than a file";
}

// A name for a temporary file next to name: hidden, not ending in ".json"
// (so that nothing reading the records takes a half-written one), unique
// enough that concurrent writers, in this process or another, do not meet
// (O_EXCL catches the rest). Only a short prefix of name is kept, so that the
// temporary name fits wherever name does.
std::string TemporaryName(std::string_view name) {
  uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != sizeof random) {
    // Only before the kernel's pool is ready, early at boot: a name that may
    // collide costs one more try.
    random = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             static_cast<uint64_t>(::getpid()) << 40;
  }
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random));
  std::string temporary = ".";
  temporary += name.substr(0, 64);
  temporary += '.';
  temporary += suffix;
  temporary += ".tmp";
  return temporary;
}

// A temporary file being written; removed when it goes unless it was renamed
// into place.
class TemporaryFile {
 public:
  TemporaryFile(int dir, std::string name, FileDescriptor fd) : dir_(dir), name_(std::move(name)), fd_(std::move(fd)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    fd_ = FileDescriptor();
    if (!renamed_) ::unlinkat(dir_, name_.c_str(), 0);
  }

  Status Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return StepError("write", errno);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    // Some file systems report a failed write only when the file is closed.
    if (::close(fd_.Release()) != 0) return StepError("close", errno);
    return std::nullopt;
  }

  Status RenameTo(std::string_view name) {
    if (::renameat(dir_, name_.c_str(), dir_, std::string(name).c_str()) != 0) return StepError("rename", errno);
    renamed_ = true;
    return std::nullopt;
  }

 private:
  int dir_;  // not owned: the Directory outlives its temporary files
  std::string name_;
  FileDescriptor fd_;
  bool renamed_ = false;
};

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SystemErrorText(std::string_view operation, std::string_view path, int errno_value) {
  std::string out(operation);
  out += ' ';
  out += path;
  out += ": ";
  out += ReasonText(errno_value);
  return out;
}

Error SystemError(std::string_view operation, std::string_view path, int errno_value) {
  const bool missing = errno_value == ENOENT || errno_value == ENOTDIR;
  return Error(SystemErrorText(operation, path, errno_value), missing ? ErrorCode::NotFound : ErrorCode::IO);
}

std::string ExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      constexpr std::string_view kDeleted = " (deleted)";
      if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
      return path;
    }
    buf.resize(buf.size() * 2);
  }
}

PathQuery QueryPath(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return {PathQuery::State::Exists, ""};
  const int err = errno;
  // ENOTDIR: a leading element is a file, so the path cannot exist either (the
  // "path not found" of other systems).
  const auto state = (err == ENOENT || err == ENOTDIR) ? PathQuery::State::Missing : PathQuery::State::Failed;
  return {state, SystemErrorText("stat", path, err)};
}

bool IsSymbolicLink(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(SystemError("open", path, errno));
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("read", path, errno));
    }
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; reads of a regular
  // file ignore the flag.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(SystemError("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SystemError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(SystemError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail("read " + path + ": not a regular file", ErrorCode::IO);
  const std::string tooLarge = "read " + path + ": file too large (more than " + std::to_string(limit) + " bytes)";
  if (static_cast<uint64_t>(st.st_size) > limit) return Fail(tooLarge, ErrorCode::IO);

  // The size may have grown since, or be 0 for a file whose size the system
  // does not know beforehand: read at most limit + 1 bytes to tell.
  std::string content;
  content.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const size_t room = limit + 1 - content.size();
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("read", path, errno));
    }
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > limit) return Fail(tooLarge, ErrorCode::IO);
  }
}

Status MakeDirectoryAll(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return SystemError("mkdir", path, ENOTDIR);
  }
  // Create the parent first; the trailing separators and the last element
  // are dropped to find it.
  size_t end = path.size();
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  while (end > 0 && !IsSeparator(path[end - 1])) --end;
  if (end > 1) {
    if (Status parent = MakeDirectoryAll(path.substr(0, end - 1), mode); !parent.ok()) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Another thread may have made it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return SystemError("mkdir", path, err);
  }
  return std::nullopt;
}

Result<Directory> Directory::Open(const std::string& path) {
  // O_PATH: entries can be made in a directory that may be written but not
  // listed.
  FileDescriptor fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(SystemError("open", path, errno));
  return Directory(std::move(fd));
}

Result<Directory> Directory::MakeOwn(const std::string& path, mode_t mode) {
  // The parents are the user's own path and are taken as they are; only the
  // last element, the name that others can predict, is checked.
  std::string parent = DirName(path);
  const std::string leaf = BaseName(path);
  if (leaf == "." || leaf == ".." || leaf == std::string(1, kPathSeparator)) {
    return std::unexpected(SystemError("mkdir", path, EINVAL));
  }
  if (Status made = MakeDirectoryAll(parent, mode); !made.ok()) return std::unexpected(made.error());
  Result<Directory> above = Open(parent);
  if (!above) return std::unexpected(above.error());
  const int at = above->fd_.get();
  if (::mkdirat(at, leaf.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(SystemError("mkdir", path, errno));
  }
  FileDescriptor fd(::openat(at, leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    struct stat st{};
    if (::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(path + " is a symbolic link", ErrorCode::IO);
    }
    return std::unexpected(SystemError("open", path, err));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SystemError("stat", path, errno));
  if (st.st_uid != ::geteuid()) return Fail(path + " is owned by another user", ErrorCode::IO);
  return Directory(std::move(fd));
}

Status Directory::ReplaceFile(std::string_view name, std::string_view bytes, mode_t mode) const {
  const std::string target(name);
  // Only a regular file or a link is replaced. The rename would replace a
  // named pipe, a socket or a device as well, but those are someone's, not
  // an earlier record.
  struct stat st{};
  if (::fstatat(fd_.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return Error(std::string(EntryKind(st.st_mode)) + " is in the way", ErrorCode::IO);
    }
  } else if (errno != ENOENT) {
    return StepError("stat", errno);
  }

  // No fsync: at thousands of records the waits would dominate the run, and
  // the rename alone already keeps a reader from ever seeing half a file.
  for (int attempt = 0;; ++attempt) {
    std::string temporary = TemporaryName(name);
    FileDescriptor fd(::openat(fd_.get(), temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) {
      if (errno == EEXIST && attempt < 8) continue;
      return StepError("create a temporary file", errno);
    }
    TemporaryFile file(fd_.get(), std::move(temporary), std::move(fd));
    if (Status error = file.Write(bytes); !error.ok()) return error;
    return file.RenameTo(target);
  }
}

std::optional<std::string> GetEnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Status SetEnvironmentVariable(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return Error(SystemErrorText("setenv", name, errno));
  return std::nullopt;
}

Status UnsetEnvironmentVariable(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) return Error(SystemErrorText("unsetenv", name, errno));
  return std::nullopt;
}

void WriteFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteStandardError(std::string_view bytes) { WriteFully(STDERR_FILENO, bytes); }

void ExitProcess(int status) { std::_Exit(status); }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = IsSeparator(path[0]);
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // out[0:dotdot] may not be backtracked over
  if (rooted) {
    out += kPathSeparator;
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSeparator(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !IsSeparator(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += kPathSeparator;
        out.append(2, '.');
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += kPathSeparator;
      while (r < n && !IsSeparator(path[r])) out += path[r++];
    }
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += kPathSeparator;
  joined += name;
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && !IsSeparator(path[end - 1])) --end;
  return CleanPath(path.substr(0, end));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  if (path.empty()) return std::string(1, kPathSeparator);
  const size_t slash = path.find_last_of(kPathSeparator);
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace azd
