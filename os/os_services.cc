#include "os/os_services.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/ascii.h"

namespace azd {
namespace {

// The system's text for error, starting in lower case.
std::string ReasonText(std::error_code error) {
  std::string reason = error.message();
  if (!reason.empty()) reason[0] = LowerAscii(reason[0]);
  return reason;
}

bool IsMissing(std::error_code error) {
  // not_a_directory: a leading element is a file, so the path cannot exist
  // either (the "path not found" of other systems).
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// "<step>: <reason>", for the errors of a file replacement, whose caller
// names the file.
Error StepError(std::string_view step, std::error_code error) {
  return Error(std::string(step) + ": " + ReasonText(error), ErrorCode::IO);
}

// What stands in a file's place when it is not a regular file or a link.
const char* EntryKindText(FileKind kind) {
  switch (kind) {
    case FileKind::Directory:
      return "a directory";
    case FileKind::NamedPipe:
      return "a named pipe";
    case FileKind::Socket:
      return "a socket";
    case FileKind::Device:
      return "a device";
    default:
      return "something other than a file";
  }
}

// A name for a temporary file next to name: hidden, not ending in ".json"
// (so that nothing reading the records takes a half-written one), unique
// enough that concurrent writers, in this process or another, do not meet
// (the exclusive creation catches the rest). Only a short prefix of name is
// kept, so that the temporary name fits wherever name does.
std::string TemporaryName(const Env& env, std::string_view name) {
  std::array<std::byte, sizeof(uint64_t)> bytes{};
  uint64_t random = 0;
  if (env.RandomBytes(bytes)) {
    for (const std::byte b : bytes) random = random << 8 | static_cast<uint64_t>(b);
  } else {
    // Only before the system's generator is ready, early at boot: a name
    // that may collide costs one more try.
    random = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             env.ProcessId() << 40;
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

// A temporary file being written; removed when it goes unless released.
class TemporaryFile {
 public:
  TemporaryFile(const DirectoryHandle& dir, std::string name, std::unique_ptr<WritableFile> file)
      : dir_(dir), name_(std::move(name)), file_(std::move(file)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    file_.reset();
    // Nothing to do about a failure: the error that brought us here is the
    // one reported.
    if (!released_) static_cast<void>(dir_.RemoveFile(name_));
  }

  Status Write(std::string_view bytes) {
    while (!bytes.empty()) {
      SystemResult<size_t> written = file_->Write(bytes);
      if (!written) return StepError("write", written.error());
      bytes.remove_prefix(std::min(*written, bytes.size()));
    }
    // Some file systems report a failed write only when the file is closed.
    const std::error_code closed = file_->Close();
    file_.reset();
    if (closed) return StepError("close", closed);
    return std::nullopt;
  }

  // The file's name, now the caller's to rename or remove.
  std::string Release() {
    released_ = true;
    return std::move(name_);
  }

 private:
  const DirectoryHandle& dir_;  // the Directory outlives its temporary files
  std::string name_;
  std::unique_ptr<WritableFile> file_;  // null once closed
  bool released_ = false;
};

// Reads file to its end; more than limit bytes fail with the text tooLarge.
// expected: the size the file claims, to reserve.
Result<std::string> ReadToEnd(ReadableFile& file, const std::string& path, size_t limit, size_t expected,
                              const std::string& tooLarge) {
  std::string content;
  content.reserve(expected);
  std::array<char, 65536> buf;
  for (;;) {
    const size_t room = limit == SIZE_MAX ? buf.size() : std::min(buf.size(), limit + 1 - content.size());
    SystemResult<size_t> n = file.Read(std::span(buf.data(), room));
    if (!n) return std::unexpected(SystemError("read", path, n.error()));
    if (*n == 0) return content;
    content.append(buf.data(), *n);
    if (content.size() > limit) return Fail(tooLarge, ErrorCode::IO);
  }
}

}  // namespace

std::string SystemErrorText(std::string_view operation, std::string_view path, std::error_code error) {
  std::string out(operation);
  out += ' ';
  out += path;
  out += ": ";
  out += ReasonText(error);
  return out;
}

Error SystemError(std::string_view operation, std::string_view path, std::error_code error) {
  return Error(SystemErrorText(operation, path, error), IsMissing(error) ? ErrorCode::NotFound : ErrorCode::IO);
}

std::string ExecutablePath() { return Env::Default()->ExecutablePath(); }

PathQuery QueryPath(const std::string& path) {
  const SystemResult<FileKind> kind = Env::Default()->PathKind(path, true);
  if (kind) return {PathQuery::State::Exists, ""};
  const auto state = IsMissing(kind.error()) ? PathQuery::State::Missing : PathQuery::State::Failed;
  return {state, SystemErrorText("stat", path, kind.error())};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  SystemResult<std::unique_ptr<ReadableFile>> file = Env::Default()->OpenForReading(path, false);
  if (!file) return std::unexpected(SystemError("open", path, file.error()));
  return ReadToEnd(**file, path, SIZE_MAX, 0, "");
}

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  // Non-blocking: opening a FIFO must not wait for a writer.
  SystemResult<std::unique_ptr<ReadableFile>> file = Env::Default()->OpenForReading(path, true);
  if (!file) return std::unexpected(SystemError("open", path, file.error()));
  const SystemResult<FileInfo> info = (*file)->Info();
  if (!info) return std::unexpected(SystemError("stat", path, info.error()));
  if (info->kind == FileKind::Directory) {
    return std::unexpected(SystemError("read", path, std::make_error_code(std::errc::is_a_directory)));
  }
  if (info->kind != FileKind::Regular) return Fail("read " + path + ": not a regular file", ErrorCode::IO);
  const std::string tooLarge = "read " + path + ": file too large (more than " + std::to_string(limit) + " bytes)";
  if (info->size > limit) return Fail(tooLarge, ErrorCode::IO);
  // The size may have grown since, or be 0 for a file whose size the system
  // does not know beforehand: read at most limit + 1 bytes to tell.
  return ReadToEnd(**file, path, limit, static_cast<size_t>(info->size), tooLarge);
}

Status MakeDirectoryAll(const std::string& path, FileMode mode, Env* env) {
  if (const SystemResult<FileKind> kind = env->PathKind(path, true)) {
    if (*kind == FileKind::Directory) return std::nullopt;
    return SystemError("mkdir", path, std::make_error_code(std::errc::not_a_directory));
  }
  // Create the parent first; the trailing separators and the last element
  // are dropped to find it.
  size_t end = path.size();
  while (end > 0 && IsPathSeparator(path[end - 1])) --end;
  while (end > 0 && !IsPathSeparator(path[end - 1])) --end;
  if (end > 1) {
    if (Status parent = MakeDirectoryAll(path.substr(0, end - 1), mode, env); !parent.ok()) return parent;
  }
  if (const std::error_code error = env->MakeDirectory(path, mode)) {
    // Another thread may have made it in the meantime.
    if (env->PathKind(path, false) == FileKind::Directory) return std::nullopt;
    return SystemError("mkdir", path, error);
  }
  return std::nullopt;
}

Result<Directory> Directory::Open(const std::string& path, Env* env) {
  SystemResult<std::unique_ptr<DirectoryHandle>> handle = env->OpenDirectory(path);
  if (!handle) return std::unexpected(SystemError("open", path, handle.error()));
  return Directory(env, std::move(*handle));
}

Result<Directory> Directory::MakeOwn(const std::string& path, FileMode mode, Env* env) {
  // The parents are the user's own path and are taken as they are; only the
  // last element, the name that others can predict, is checked.
  std::string parent = DirName(path);
  const std::string leaf = BaseName(path);
  if (leaf == "." || leaf == ".." || leaf == std::string(1, kPathSeparator)) {
    return std::unexpected(SystemError("mkdir", path, std::make_error_code(std::errc::invalid_argument)));
  }
  if (Status made = MakeDirectoryAll(parent, mode, env); !made.ok()) return std::unexpected(made.error());
  Result<Directory> above = Open(parent, env);
  if (!above) return std::unexpected(above.error());
  const DirectoryHandle& at = *above->handle_;
  if (const std::error_code error = at.MakeDirectory(leaf, mode); error && error != std::errc::file_exists) {
    return std::unexpected(SystemError("mkdir", path, error));
  }
  SystemResult<std::unique_ptr<DirectoryHandle>> handle = at.OpenDirectory(leaf);
  if (!handle) {
    if (at.EntryKind(leaf) == FileKind::SymbolicLink) return Fail(path + " is a symbolic link", ErrorCode::IO);
    return std::unexpected(SystemError("open", path, handle.error()));
  }
  const SystemResult<bool> own = (*handle)->OwnedByProcessUser();
  if (!own) return std::unexpected(SystemError("stat", path, own.error()));
  if (!*own) return Fail(path + " is owned by another user", ErrorCode::IO);
  return Directory(env, std::move(*handle));
}

namespace {

// Only a regular file or a link is replaced. The rename would replace a
// named pipe, a socket or a device as well, but those are someone's, not an
// earlier record.
Status CheckReplaceable(const DirectoryHandle& dir, const std::string& target) {
  if (const SystemResult<FileKind> kind = dir.EntryKind(target)) {
    if (*kind != FileKind::Regular && *kind != FileKind::SymbolicLink) {
      return Error(std::string(EntryKindText(*kind)) + " is in the way", ErrorCode::IO);
    }
  } else if (kind.error() != std::errc::no_such_file_or_directory) {
    return StepError("stat", kind.error());
  }
  return std::nullopt;
}

// The bytes in a new temporary file of dir named after name, closed: its
// name, now the caller's to rename or remove. Nothing is left on an error.
Result<std::string> WriteTemporary(Env& env, const DirectoryHandle& dir, std::string_view name,
                                   std::string_view bytes, FileMode mode) {
  for (int attempt = 0;; ++attempt) {
    std::string temporary = TemporaryName(env, name);
    SystemResult<std::unique_ptr<WritableFile>> created = dir.CreateNewFile(temporary, mode);
    if (!created) {
      if (created.error() == std::errc::file_exists && attempt < 8) continue;
      return std::unexpected(StepError("create a temporary file", created.error()));
    }
    TemporaryFile file(dir, std::move(temporary), std::move(*created));
    if (Status error = file.Write(bytes); !error.ok()) return std::unexpected(error.error());
    return file.Release();
  }
}

}  // namespace

Status Directory::ReplaceFile(std::string_view name, std::string_view bytes, FileMode mode) const {
  Result<PreparedFile> file = Prepare(name, bytes, mode);
  if (!file) return file.error();
  return file->Commit(name);
}

Result<PreparedFile> Directory::Prepare(std::string_view name, std::string_view bytes, FileMode mode) const {
  // No fsync: at thousands of records the waits would dominate the run, and
  // the rename alone already keeps a reader from ever seeing half a file.
  Result<std::string> temporary = WriteTemporary(*env_, *handle_, name, bytes, mode);
  if (!temporary) return std::unexpected(temporary.error());
  return PreparedFile(*handle_, std::move(*temporary));
}

PreparedFile::PreparedFile(PreparedFile&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), temporary_(std::move(other.temporary_)) {}

PreparedFile& PreparedFile::operator=(PreparedFile&& other) noexcept {
  if (this != &other) {
    Discard();
    dir_ = std::exchange(other.dir_, nullptr);
    temporary_ = std::move(other.temporary_);
  }
  return *this;
}

PreparedFile::~PreparedFile() { Discard(); }

void PreparedFile::Discard() {
  // Nothing to do about a failure: a run that ends with an error reports
  // that error, not the clean-up's.
  if (dir_ != nullptr) static_cast<void>(dir_->RemoveFile(temporary_));
  dir_ = nullptr;
}

Status PreparedFile::Commit(std::string_view name) {
  if (dir_ == nullptr) return Error("the prepared file was already put in place or discarded", ErrorCode::IO);
  return Rename(std::string(name));
}

Status PreparedFile::Rename(const std::string& target) {
  // Most names are new (a first run into a directory), and a rename that
  // never replaces needs no look at the name before it. Whenever it fails,
  // whatever the reason, the name is looked at and the rename that replaces
  // follows, so what is in the way and every error read as they always did.
  std::error_code error = dir_->RenameIfAbsent(temporary_, target);
  if (error) {
    if (Status inTheWay = CheckReplaceable(*dir_, target); !inTheWay.ok()) {
      Discard();
      return inTheWay;
    }
    error = dir_->Rename(temporary_, target);
  }
  if (error) {
    Discard();
    return StepError("rename", error);
  }
  dir_ = nullptr;
  return std::nullopt;
}

std::optional<std::string> GetEnvironmentVariable(const std::string& name) {
  return Env::Default()->EnvironmentValue(name);
}

Status SetEnvironmentVariable(const std::string& name, const std::string& value) {
  if (const std::error_code error = Env::Default()->SetEnvironmentValue(name, value)) {
    return Error(SystemErrorText("setenv", name, error));
  }
  return std::nullopt;
}

Status UnsetEnvironmentVariable(const std::string& name) {
  if (const std::error_code error = Env::Default()->UnsetEnvironmentValue(name)) {
    return Error(SystemErrorText("unsetenv", name, error));
  }
  return std::nullopt;
}

bool IsSymbolicLink(const std::string& path) {
  const SystemResult<FileKind> kind = Env::Default()->PathKind(path, /*followLinks=*/false);
  return kind && *kind == FileKind::SymbolicLink;
}

void WriteFully(int fd, std::string_view bytes) { Env::Default()->WriteFully(fd, bytes); }

void WriteStandardError(std::string_view bytes) { WriteFully(kStandardErrorFd, bytes); }

void ExitProcess(int status) {
  Env::Default()->ExitProcess(status);
  std::abort();  // not reached: the compiler does not carry [[noreturn]] through a virtual call
}

std::string DescribeCallStack() { return Env::Default()->DescribeCallStack(); }

namespace {

// CleanPath of a path without its volume name.
std::string CleanWithinVolume(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = IsPathSeparator(path[0]);
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // out[0:dotdot] may not be backtracked over
  if (rooted) {
    out += kPathSeparator;
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsPathSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsPathSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsPathSeparator(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !IsPathSeparator(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += kPathSeparator;
        out.append(2, '.');
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += kPathSeparator;
      while (r < n && !IsPathSeparator(path[r])) out += path[r++];
    }
  }
  if (out.empty()) out.push_back('.');
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  const size_t volumeLength = VolumeNameLength(path);
  std::string volume(path.substr(0, volumeLength));
  std::ranges::replace_if(volume, IsPathSeparator, kPathSeparator);
  const std::string_view rest = path.substr(volumeLength);
  if (rest.empty()) {
    // A share names its root ("\\server\share"); a drive alone ("C:") its
    // current directory there.
    if (volumeLength > 1 && IsPathSeparator(path[1])) return volume;
    return volume + ".";
  }
  return volume + CleanWithinVolume(rest);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  // A drive alone ("C:") stands for its current directory: "C:x" is in it,
  // "C:\\x" at its root.
  const bool driveAlone = VolumeNameLength(dir) == dir.size() && dir.size() == 2;
  if (!driveAlone) joined += kPathSeparator;
  joined += name;
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  const size_t volumeLength = VolumeNameLength(path);
  size_t end = path.size();
  while (end > volumeLength && !IsPathSeparator(path[end - 1])) --end;
  const std::string dir = CleanWithinVolume(path.substr(volumeLength, end - volumeLength));
  std::string volume(path.substr(0, volumeLength));
  std::ranges::replace_if(volume, IsPathSeparator, kPathSeparator);
  // A share's root is the share itself.
  if (dir == "." && volumeLength > 2) return volume;
  return volume + dir;
}

std::vector<std::string> SplitPathList(std::string_view list) {
  std::vector<std::string> paths;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(kPathListSeparator, start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) paths.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsPathSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(VolumeNameLength(path));
  if (path.empty()) return std::string(1, kPathSeparator);
  size_t start = path.size();
  while (start > 0 && !IsPathSeparator(path[start - 1])) --start;
  path.remove_prefix(start);
  return std::string(path);
}

}  // namespace azd
