// The Env of POSIX systems (Linux with glibc): the one file of the program
// that makes system calls. Everything here is a thin call with errno turned
// into a std::error_code of the generic category, whose message() is
// strerror's text.
#include "os/env.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2
#include <cstdlib>
#include <utility>

namespace azd {

const char kPathSeparator = '/';
const char kPathListSeparator = ':';

bool IsPathSeparator(char c) { return c == '/'; }

bool IsAbsolutePath(std::string_view path) { return path.starts_with('/'); }

size_t VolumeNameLength(std::string_view) { return 0; }

namespace {

// Reads errno, so it has to be called straight after the failed call, before another library call
// can change the value.
std::error_code LastError() { return {errno, std::generic_category()}; }

// Owns an open descriptor and closes it when it goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  // The source is left at -1, so its destructor closes nothing and the descriptor keeps a single
  // owner.
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    // Without this test a self-move would close the descriptor and then go on holding its number.
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership: the caller closes the descriptor.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;  // owned; -1 when none (the open failed, or it was moved away)
};

// Lets a unique_ptr close the directory stream on each way out of ListDirectory, errors and
// exceptions included.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// SymbolicLink can come only from a call that does not follow links, since a following one gives
// the mode of the target. Character and block devices share one kind.
FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::SymbolicLink;
  if (S_ISFIFO(mode)) return FileKind::NamedPipe;
  if (S_ISSOCK(mode)) return FileKind::Socket;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return FileKind::Device;
  return FileKind::Other;
}

class PosixReadableFile final : public ReadableFile {
 public:
  explicit PosixReadableFile(FileDescriptor fd) : fd_(std::move(fd)) {}

  SystemResult<FileInfo> Info() const override {
    struct stat st{};
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(LastError());
    return FileInfo{KindOf(st.st_mode), static_cast<uint64_t>(st.st_size)};
  }

  SystemResult<size_t> Read(std::span<char> buffer) override {
    // A read interrupted before any byte arrived fails with EINTR and is repeated; one interrupted
    // later returns the short count instead. Callers must therefore accept fewer bytes than asked
    // for, and 0 also comes back for an empty buffer.
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return std::unexpected(LastError());
    }
  }

 private:
  FileDescriptor fd_;
};

class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(FileDescriptor fd) : fd_(std::move(fd)) {}

  // A short count is a success here: the caller drops that many bytes from the front and calls
  // again with the rest.
  SystemResult<size_t> Write(std::string_view bytes) override {
    for (;;) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return std::unexpected(LastError());
    }
  }

  std::error_code Close() override {
    // Ownership is given up before the close, so the destructor cannot close the same number again
    // after another thread may have been given it. An error is not retried either, because Linux
    // frees the descriptor even when close reports one.
    if (::close(fd_.Release()) != 0) return LastError();
    return {};
  }

 private:
  FileDescriptor fd_;
};

// Names are resolved by the *at calls relative to the open descriptor. Each name is copied into a
// std::string first, because a string_view need not end in the null byte these calls expect.
class PosixDirectoryHandle final : public DirectoryHandle {
 public:
  explicit PosixDirectoryHandle(FileDescriptor fd) : fd_(std::move(fd)) {}

  SystemResult<FileKind> EntryKind(std::string_view name) const override {
    struct stat st{};
    if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(LastError());
    }
    return KindOf(st.st_mode);
  }

  std::error_code MakeDirectory(std::string_view name, FileMode mode) const override {
    if (::mkdirat(fd_.get(), std::string(name).c_str(), static_cast<mode_t>(mode)) != 0) return LastError();
    return {};
  }

  SystemResult<std::unique_ptr<DirectoryHandle>> OpenDirectory(std::string_view name) const override {
    // O_PATH with O_NOFOLLOW alone would succeed on a symbolic link and open the link itself;
    // O_DIRECTORY is what turns that case into an error.
    FileDescriptor fd(
        ::openat(fd_.get(), std::string(name).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(LastError());
    return std::make_unique<PosixDirectoryHandle>(std::move(fd));
  }

  SystemResult<bool> OwnedByProcessUser() const override {
    struct stat st{};
    // fstat accepts an O_PATH descriptor, although reading through one is refused.
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(LastError());
    return st.st_uid == ::geteuid();
  }

  SystemResult<std::unique_ptr<WritableFile>> CreateNewFile(std::string_view name, FileMode mode) const override {
    // O_CREAT with O_EXCL makes the check and the creation one step, so of two processes creating
    // the same name only one succeeds and the other gets EEXIST. The umask is taken off mode.
    FileDescriptor fd(::openat(fd_.get(), std::string(name).c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd.get() < 0) return std::unexpected(LastError());
    return std::make_unique<PosixWritableFile>(std::move(fd));
  }

  std::error_code Rename(std::string_view from, std::string_view to) const override {
    if (::renameat(fd_.get(), std::string(from).c_str(), fd_.get(), std::string(to).c_str()) != 0) {
      return LastError();
    }
    return {};
  }

  std::error_code RenameIfAbsent(std::string_view from, std::string_view to) const override {
    // The kernel tests for the target as part of the rename; a separate check beforehand would
    // leave a gap in which another process could create the name and lose its file.
    if (::renameat2(fd_.get(), std::string(from).c_str(), fd_.get(), std::string(to).c_str(), RENAME_NOREPLACE) != 0) {
      return LastError();  // EINVAL where the file system cannot
    }
    return {};
  }

  std::error_code RemoveFile(std::string_view name) const override {
    // With flags 0 a directory is refused; removing one would take AT_REMOVEDIR.
    if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0) return LastError();
    return {};
  }

 private:
  FileDescriptor fd_;  // O_PATH, on the directory itself
};

class PosixEnv final : public Env {
 public:
  SystemResult<FileKind> PathKind(const std::string& path, bool followLinks) const override {
    struct stat st{};
    // A link whose target is missing shows the difference: stat fails with ENOENT, while lstat
    // succeeds and reports the link.
    const int result = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (result != 0) return std::unexpected(LastError());
    return KindOf(st.st_mode);
  }

  SystemResult<std::unique_ptr<ReadableFile>> OpenForReading(const std::string& path,
                                                             bool nonBlocking) const override {
    // O_NONBLOCK stays on the descriptor after the opening, so reading a pipe that has a writer
    // but no data yet gives EAGAIN, which Read returns as an error.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)));
    if (fd.get() < 0) return std::unexpected(LastError());
    return std::make_unique<PosixReadableFile>(std::move(fd));
  }

  std::error_code MakeDirectory(const std::string& path, FileMode mode) const override {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return LastError();
    return {};
  }

  SystemResult<std::unique_ptr<DirectoryHandle>> OpenDirectory(const std::string& path) const override {
    // O_PATH: entries can be made in a directory that may be written but not
    // listed.
    FileDescriptor fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(LastError());
    return std::make_unique<PosixDirectoryHandle>(std::move(fd));
  }

  SystemResult<std::vector<std::string>> ListDirectory(const std::string& path) const override {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) return std::unexpected(LastError());
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart. It
      // is cleared every round because adding a name may also change it.
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) break;
      // The view points into the stream's buffer, which the next readdir may overwrite;
      // emplace_back makes the lasting copy.
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) return std::unexpected(LastError());
    return names;
  }

  SystemResult<int> OpenForAppending(const std::string& path, FileMode mode) const override {
    // With O_APPEND each write lands at the current end of the file, so several processes logging
    // to one file do not overwrite each other. The result is a bare descriptor that the caller has
    // to close.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return std::unexpected(LastError());
    return fd;
  }

  void CloseDescriptor(int fd) const override { ::close(fd); }

  void WriteFully(int fd, std::string_view bytes) const override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // If 6 of 10 bytes were taken, the next round starts at the seventh and offers the remaining
      // 4.
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  bool SameFile(int a, int b) const override {
    if (a == b) return true;
    struct stat sa{}, sb{};
    // Different numbers can share one file, as after 2>&1, so device and inode are compared. If
    // either fstat fails the answer is false.
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino &&
           sa.st_rdev == sb.st_rdev;
  }

  bool IsTerminal(int fd) const override { return ::isatty(fd) == 1; }

  std::optional<size_t> TerminalWidth(int fd) const override {
    struct winsize size{};
    // A terminal that does not know its size reports 0 columns, which counts as unknown rather
    // than as a width.
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return std::nullopt;
  }

  // A terminal here draws the sequences as they come.
  bool EnableTerminalSequences(int fd) const override { return IsTerminal(fd); }

  // glibc passes the bytes of the command line as they are: UTF-8 on a
  // UTF-8 system.
  std::vector<std::string> ProgramArguments(int argc, char** argv) const override {
    return std::vector<std::string>(argv, argv + argc);
  }

  // SIGINT ends the process by its default action; the terminal's state is
  // the terminal's.
  void PrepareConsole() const override {}

  std::string ExecutablePath() const override {
    std::vector<char> buf(4096);
    for (;;) {
      const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
      if (n < 0) return "";
      // readlink cuts a long path without an error and adds no null byte, so a completely filled
      // buffer may hold only part of it. A path of 4095 bytes is accepted in the first round; one
      // of 4096 is read again with 8192.
      if (static_cast<size_t>(n) < buf.size()) {
        std::string path(buf.data(), static_cast<size_t>(n));
        constexpr std::string_view kDeleted = " (deleted)";
        // Linux adds this suffix when the executable was unlinked or replaced while running;
        // without it the path is the one the program was started from.
        if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
        return path;
      }
      buf.resize(buf.size() * 2);
    }
  }

  uint64_t ProcessId() const override { return static_cast<uint64_t>(::getpid()); }

  std::optional<std::string> EnvironmentValue(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied because a later change to the environment can invalidate the pointer getenv returned.
    return std::string(value);
  }

  std::error_code SetEnvironmentValue(const std::string& name, const std::string& value) const override {
    // The last argument, 1, makes setenv replace an existing value; with 0 it would keep the old
    // one and still report success.
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) return LastError();
    return {};
  }

  std::error_code UnsetEnvironmentValue(const std::string& name) const override {
    if (::unsetenv(name.c_str()) != 0) return LastError();
    return {};
  }

  [[noreturn]] void ExitProcess(int status) const override { std::_Exit(status); }

  std::string DescribeCallStack() const override {
    // Deeper stacks lose their outermost frames, since backtrace fills the array from the
    // innermost call outwards.
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    // The array and its strings are one malloc block, so a single free releases them all and no
    // string may be freed alone. When that allocation fails the pointer is null and each frame
    // shows as "?".
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
    std::string text;
    for (int i = 0; i < count; ++i) {
      if (i > 0) text += '\n';
      text += symbols ? symbols.get()[i] : "?";
    }
    return text;
  }

  void LimitMemoryArenas(int count) const override { ::mallopt(M_ARENA_MAX, count); }

  LocalTime LocalTimeAt(std::time_t when) const override {
    LocalTime local;
    ::localtime_r(&when, &local.fields);
    // The offset is the one in force at that instant, daylight saving included: 19800 seconds for
    // a zone at +05:30.
    local.utcOffsetSeconds = local.fields.tm_gmtoff;
    return local;
  }

  bool RandomBytes(std::span<std::byte> bytes) const override {
    while (!bytes.empty()) {
      // A large request may be filled only in part, so the loop asks again for the rest. When
      // false is returned, some leading bytes may already have been written.
      const ssize_t n = ::getrandom(bytes.data(), bytes.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
  }

  std::vector<std::string> SystemRootBundleFiles() const override {
    // The usual places of the Linux distributions: Debian and its kin,
    // Fedora and RHEL, openSUSE, older RHEL, Alpine and others.
    return {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem",
            "/etc/pki/tls/cacert.pem", "/etc/ssl/cert.pem"};
  }

  // The roots are in the bundle files above.
  std::vector<std::string> SystemRootCertificates() const override { return {}; }
};

}  // namespace

Env* Env::Default() {
  // The static is initialised on the first call and concurrent first callers wait for it, so code
  // running before main can use it too.
  static Env* env = new PosixEnv();  // never destroyed: logging may happen during exit
  return env;
}

}  // namespace azd
