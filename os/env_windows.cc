// The Env of Windows (x64, the msvcrt C runtime of MinGW-w64): the one file
// of the Windows program that calls the system. Names are UTF-8 above the
// seam and UTF-16 here, always through the ...W functions: the ANSI code page
// cannot hold every name a user can give a file.
//
// Errors are the system's own codes (GetLastError) in a category whose
// message() is FormatMessageW's text and whose conditions are the generic
// ones callers test (no_such_file_or_directory, not_a_directory,
// file_exists, ...).
//
// Descriptors (the logger's output, standard error) are those of the C
// runtime, so that fd 2 is standard error as on POSIX, but bytes go to the
// system handle behind them with WriteFile: the runtime's text mode would
// turn each "\n" into "\r\n", and the log must be the same bytes on every
// platform.
#include "os/env.h"

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00  // Windows 10: virtual-terminal consoles
#endif
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <aclapi.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace azd {

const char kPathSeparator = '\\';
const char kPathListSeparator = ';';

bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

size_t VolumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return 2;
  }
  // "\\server\share": two separators, a server name, one separator, a share
  // name. "\\?\" and "\\.\" prefixes read the same way ("\\?\C:" is a
  // volume of its own).
  if (path.size() >= 5 && IsPathSeparator(path[0]) && IsPathSeparator(path[1]) && !IsPathSeparator(path[2])) {
    size_t n = 3;
    while (n < path.size() && !IsPathSeparator(path[n])) ++n;
    if (n + 1 >= path.size() || IsPathSeparator(path[n + 1])) return 0;
    ++n;
    while (n < path.size() && !IsPathSeparator(path[n])) ++n;
    return n;
  }
  return 0;
}

bool IsAbsolutePath(std::string_view path) {
  const size_t volume = VolumeNameLength(path);
  if (volume == 0) return false;
  // "C:x" is relative to drive C's current directory; a share is always
  // absolute.
  if (path[1] == ':') return path.size() > 2 && IsPathSeparator(path[2]);
  return true;
}

namespace {

// ---- Errors.

// "The create operation stopped after reaching a symbolic link", which
// MinGW's headers do not name.
constexpr DWORD kErrorStoppedOnSymlink = 681;

bool IsNameSurrogate(DWORD tag) { return IsReparseTagNameSurrogate(tag); }

class WindowsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }

  std::string message(int code) const override;

  std::error_condition default_error_condition(int code) const noexcept override {
    switch (static_cast<DWORD>(code)) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_DRIVE:
      case ERROR_BAD_NETPATH:
      case ERROR_BAD_NET_NAME:
      case ERROR_INVALID_NAME:
      case ERROR_BAD_PATHNAME:
        return std::errc::no_such_file_or_directory;
      case ERROR_DIRECTORY:
        return std::errc::not_a_directory;
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS:
        return std::errc::file_exists;
      case ERROR_ACCESS_DENIED:
      case ERROR_PRIVILEGE_NOT_HELD:
        return std::errc::permission_denied;
      case ERROR_SHARING_VIOLATION:
      case ERROR_LOCK_VIOLATION:
        return std::errc::device_or_resource_busy;
      case ERROR_NOT_ENOUGH_MEMORY:
      case ERROR_OUTOFMEMORY:
        return std::errc::not_enough_memory;
      case ERROR_DISK_FULL:
      case ERROR_HANDLE_DISK_FULL:
        return std::errc::no_space_on_device;
      case ERROR_DIR_NOT_EMPTY:
        return std::errc::directory_not_empty;
      case ERROR_FILENAME_EXCED_RANGE:
        return std::errc::filename_too_long;
      case ERROR_INVALID_PARAMETER:
      case ERROR_INVALID_FUNCTION:
        return std::errc::invalid_argument;
      case ERROR_NO_UNICODE_TRANSLATION:
        return std::errc::illegal_byte_sequence;
      case kErrorStoppedOnSymlink:
      case ERROR_CANT_RESOLVE_FILENAME:
        return std::errc::too_many_symbolic_link_levels;
      case ERROR_NOT_SAME_DEVICE:
        return std::errc::cross_device_link;
      case ERROR_NOT_SUPPORTED:
        return std::errc::not_supported;
      default:
        return {code, *this};
    }
  }
};

const std::error_category& WindowsErrors() {
  static const WindowsCategory category;
  return category;
}

std::error_code ErrorOf(DWORD code) { return {static_cast<int>(code), WindowsErrors()}; }
std::error_code LastError() { return ErrorOf(::GetLastError()); }

// ---- UTF-8 and UTF-16.

// text in UTF-16; ERROR_NO_UNICODE_TRANSLATION for bytes that are no UTF-8,
// which no name can be.
SystemResult<std::wstring> Widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int needed = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (needed <= 0) return std::unexpected(LastError());
  std::wstring wide(static_cast<size_t>(needed), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), needed) != needed) {
    return std::unexpected(LastError());
  }
  return wide;
}

// text in UTF-8; an unpaired surrogate (which NTFS names may hold) becomes
// U+FFFD.
std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int needed = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string narrow(static_cast<size_t>(needed), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), needed, nullptr, nullptr);
  return narrow;
}

std::string WindowsCategory::message(int code) const {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "Windows error " + std::to_string(static_cast<DWORD>(code));
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  std::string narrow = Narrow(text);
  ::LocalFree(buffer);
  return narrow;
}

// ---- Handles and paths.

class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE Release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  void Reset() {
    if (valid()) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;  // owned; INVALID_HANDLE_VALUE when none
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens path for access; BACKUP_SEMANTICS lets the same call open a
// directory, OPEN_REPARSE_POINT stops at a link instead of following it.
SystemResult<Handle> OpenPath(const std::wstring& path, DWORD access, DWORD share, DWORD flags) {
  Handle handle(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
  if (!handle.valid()) return std::unexpected(LastError());
  return handle;
}

// What an open handle is. A reparse point that stands for another name (a
// symbolic link, a junction) is a link; other reparse points (files kept by
// a cloud service, deduplicated files) are the files they hold.
SystemResult<FileKind> KindOfHandle(HANDLE handle) {
  switch (::GetFileType(handle)) {
    case FILE_TYPE_DISK:
      break;
    case FILE_TYPE_CHAR:
      return FileKind::Device;
    case FILE_TYPE_PIPE:
      return FileKind::NamedPipe;
    default:
      if (::GetLastError() != NO_ERROR) return std::unexpected(LastError());
      return FileKind::Other;
  }
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
    return std::unexpected(LastError());
  }
  if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsNameSurrogate(info.ReparseTag)) {
    return FileKind::SymbolicLink;
  }
  if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::Directory;
  return FileKind::Regular;
}

// The path of an open file with links resolved, without the "\\?\" prefix
// where a plain path says the same.
SystemResult<std::wstring> FinalPath(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::unexpected(LastError());
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(n + 1);
  }
  return path;
}

std::wstring WithoutLongPathPrefix(std::wstring path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\" + path.substr(7);
  if (path.starts_with(L"\\\\?\\") && path.size() >= 6 && path[5] == L':') return path.substr(4);
  return path;
}

// Where a descriptor of the C runtime writes; INVALID_HANDLE_VALUE when it
// is not open.
HANDLE OsHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

// Permission bits have no place in Windows' access lists, which a new file
// inherits from its folder; the one bit with a meaning of its own is the
// owner's write bit, as the read-only attribute.
DWORD AttributesFor(FileMode mode) { return (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY; }

class WindowsReadableFile final : public ReadableFile {
 public:
  explicit WindowsReadableFile(Handle handle) : handle_(std::move(handle)) {}

  SystemResult<FileInfo> Info() const override {
    SystemResult<FileKind> kind = KindOfHandle(handle_.get());
    if (!kind) return std::unexpected(kind.error());
    FileInfo info{*kind, 0};
    if (*kind == FileKind::Regular) {
      LARGE_INTEGER size{};
      if (!::GetFileSizeEx(handle_.get(), &size)) return std::unexpected(LastError());
      info.size = static_cast<uint64_t>(size.QuadPart);
    }
    return info;
  }

  SystemResult<size_t> Read(std::span<char> buffer) override {
    DWORD read = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1u << 30));
    if (!::ReadFile(handle_.get(), buffer.data(), wanted, &read, nullptr)) {
      const DWORD error = ::GetLastError();
      // The other end of a pipe closed: its end of data.
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
      return std::unexpected(ErrorOf(error));
    }
    return static_cast<size_t>(read);
  }

 private:
  Handle handle_;
};

class WindowsWritableFile final : public WritableFile {
 public:
  explicit WindowsWritableFile(Handle handle) : handle_(std::move(handle)) {}

  SystemResult<size_t> Write(std::string_view bytes) override {
    DWORD written = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(handle_.get(), bytes.data(), wanted, &written, nullptr)) return std::unexpected(LastError());
    return static_cast<size_t>(written);
  }

  std::error_code Close() override {
    if (!::CloseHandle(handle_.Release())) return LastError();
    return {};
  }

 private:
  Handle handle_;
};

// The rights a directory handle holds: to look names up in it and to read
// its owner, not to list it.
constexpr DWORD kDirectoryAccess = FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL;
// Others may read and write in the directory, but not rename or remove it
// while it is open (no FILE_SHARE_DELETE).
constexpr DWORD kDirectoryShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

// A directory opened once. Win32 has no openat: names are looked up by a
// path, the directory's final path (links resolved) taken when it was opened
// joined with the name. What keeps that path naming the opened directory is
// the handle, held without FILE_SHARE_DELETE, so that nobody can rename or
// remove the directory while it is open, and NTFS refusing to rename a
// folder with an open file below it. What Windows cannot guarantee: file
// systems that do not refuse that (some network shares) let an ancestor be
// renamed and replaced, after which the names would be looked up in the
// replacement. The name itself is never followed where it is a link: entries
// are opened with FILE_FLAG_OPEN_REPARSE_POINT and checked.
class WindowsDirectoryHandle final : public DirectoryHandle {
 public:
  WindowsDirectoryHandle(Handle handle, std::wstring path) : handle_(std::move(handle)), path_(std::move(path)) {}

  // A handle on the directory at path, not following a link there when
  // followLinks is false.
  static SystemResult<std::unique_ptr<DirectoryHandle>> Open(const std::wstring& path, bool followLinks) {
    SystemResult<Handle> handle =
        OpenPath(path, kDirectoryAccess, kDirectoryShare, followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    if (!handle) return std::unexpected(handle.error());
    SystemResult<FileKind> kind = KindOfHandle(handle->get());
    if (!kind) return std::unexpected(kind.error());
    if (*kind == FileKind::SymbolicLink) return std::unexpected(ErrorOf(kErrorStoppedOnSymlink));
    if (*kind != FileKind::Directory) return std::unexpected(ErrorOf(ERROR_DIRECTORY));
    SystemResult<std::wstring> final = FinalPath(handle->get());
    if (!final) return std::unexpected(final.error());
    return std::make_unique<WindowsDirectoryHandle>(std::move(*handle), std::move(*final));
  }

  SystemResult<FileKind> EntryKind(std::string_view name) const override {
    SystemResult<std::wstring> path = Entry(name);
    if (!path) return std::unexpected(path.error());
    SystemResult<Handle> handle = OpenPath(*path, FILE_READ_ATTRIBUTES, kShareAll, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!handle) return std::unexpected(handle.error());
    return KindOfHandle(handle->get());
  }

  std::error_code MakeDirectory(std::string_view name, FileMode) const override {
    SystemResult<std::wstring> path = Entry(name);
    if (!path) return path.error();
    if (!::CreateDirectoryW(path->c_str(), nullptr)) return LastError();
    return {};
  }

  SystemResult<std::unique_ptr<DirectoryHandle>> OpenDirectory(std::string_view name) const override {
    SystemResult<std::wstring> path = Entry(name);
    if (!path) return std::unexpected(path.error());
    return Open(*path, /*followLinks=*/false);
  }

  SystemResult<bool> OwnedByProcessUser() const override;

  SystemResult<std::unique_ptr<WritableFile>> CreateNewFile(std::string_view name, FileMode mode) const override {
    SystemResult<std::wstring> path = Entry(name);
    if (!path) return std::unexpected(path.error());
    // CREATE_NEW fails on any entry at the name, a link (even a dangling
    // one) included, so nothing is written through a link.
    Handle handle(::CreateFileW(path->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                CREATE_NEW, AttributesFor(mode) | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) return std::unexpected(LastError());
    return std::make_unique<WindowsWritableFile>(std::move(handle));
  }

  std::error_code Rename(std::string_view from, std::string_view to) const override {
    return Move(from, to, MOVEFILE_REPLACE_EXISTING);
  }

  std::error_code RenameIfAbsent(std::string_view from, std::string_view to) const override {
    return Move(from, to, 0);
  }

  std::error_code RemoveFile(std::string_view name) const override {
    SystemResult<std::wstring> path = Entry(name);
    if (!path) return path.error();
    if (!::DeleteFileW(path->c_str())) return LastError();
    return {};
  }

 private:
  // MoveFileExW with flags; replacing (MOVEFILE_REPLACE_EXISTING) replaces a
  // file or a link at to, the link itself, never its target.
  std::error_code Move(std::string_view from, std::string_view to, DWORD flags) const {
    SystemResult<std::wstring> source = Entry(from);
    if (!source) return source.error();
    SystemResult<std::wstring> target = Entry(to);
    if (!target) return target.error();
    if (::MoveFileExW(source->c_str(), target->c_str(), flags)) return {};
    const std::error_code error = LastError();
    if ((flags & MOVEFILE_REPLACE_EXISTING) == 0) return error;
    // Windows refuses to replace a read-only file, which POSIX replaces (the
    // rename needs the right to write the folder, not the file). The same
    // here: the attribute goes, and comes back when the rename still fails.
    const DWORD attributes = ::GetFileAttributesW(target->c_str());
    if (error != std::errc::permission_denied || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_READONLY) == 0 || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        !::SetFileAttributesW(target->c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
      return error;
    }
    if (::MoveFileExW(source->c_str(), target->c_str(), flags)) return {};
    const std::error_code again = LastError();
    ::SetFileAttributesW(target->c_str(), attributes);
    return again;
  }

  // The path of the entry name; a name with a separator would leave the
  // directory.
  SystemResult<std::wstring> Entry(std::string_view name) const {
    if (name.empty() || name == "." || name == ".." || std::ranges::any_of(name, IsPathSeparator) ||
        name.find(':') != std::string_view::npos) {
      return std::unexpected(ErrorOf(ERROR_INVALID_NAME));
    }
    SystemResult<std::wstring> wide = Widen(name);
    if (!wide) return std::unexpected(wide.error());
    std::wstring path = path_;
    if (!path.ends_with(L'\\')) path += L'\\';
    return path + *wide;
  }

  Handle handle_;      // on the directory itself
  std::wstring path_;  // its final path at opening, "\\?\" form
};

// The SIDs this process's new objects are owned by: the token's user, and
// the default owner the token gives new objects (the Administrators group
// for an elevated administrator, whose folders are then not the user's own).
class ProcessOwners {
 public:
  static const ProcessOwners& Get() {
    static const ProcessOwners owners;
    return owners;
  }
  bool Includes(PSID sid) const {
    for (const std::vector<BYTE>* owner : {&user_, &defaultOwner_}) {
      if (!owner->empty() && ::EqualSid(sid, const_cast<BYTE*>(owner->data()))) return true;
    }
    return false;
  }
  std::error_code error() const { return error_; }

 private:
  ProcessOwners() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
      error_ = LastError();
      return;
    }
    Handle token(raw);
    user_ = SidOf(token.get(), TokenUser);
    defaultOwner_ = SidOf(token.get(), TokenOwner);
    if (user_.empty()) error_ = LastError();
  }

  static std::vector<BYTE> SidOf(HANDLE token, TOKEN_INFORMATION_CLASS which) {
    DWORD size = 0;
    ::GetTokenInformation(token, which, nullptr, 0, &size);
    std::vector<BYTE> info(size);
    if (size == 0 || !::GetTokenInformation(token, which, info.data(), size, &size)) return {};
    // TOKEN_USER and TOKEN_OWNER both begin with the SID's pointer.
    PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid
                                  : reinterpret_cast<TOKEN_OWNER*>(info.data())->Owner;
    std::vector<BYTE> copy(::GetLengthSid(sid));
    if (!::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return {};
    return copy;
  }

  std::vector<BYTE> user_;
  std::vector<BYTE> defaultOwner_;
  std::error_code error_;
};

SystemResult<bool> WindowsDirectoryHandle::OwnedByProcessUser() const {
  const ProcessOwners& owners = ProcessOwners::Get();
  if (owners.error()) return std::unexpected(owners.error());
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = ::GetSecurityInfo(handle_.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                         nullptr, nullptr, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return std::unexpected(ErrorOf(status));
  const bool own = owner != nullptr && owners.Includes(owner);
  ::LocalFree(descriptor);
  return own;
}

// ---- The console.

// What the program changed on its console, restored when it ends: the
// console outlives the program (it is the user's command prompt), and its
// code page and modes are the prompt's too.
struct ConsoleState {
  std::mutex mutex;
  bool outputCodePageSet = false;
  UINT outputCodePage = 0;
  std::vector<std::pair<HANDLE, DWORD>> modes;  // the handles whose mode was changed, with the old mode
};

ConsoleState& Console() {
  static ConsoleState* state = new ConsoleState();  // never destroyed: restored during exit
  return *state;
}

void RestoreConsole() {
  ConsoleState& state = Console();
  std::unique_lock lock(state.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;  // the handler ran while a change was being made: leave it
  for (const auto& [handle, mode] : state.modes) ::SetConsoleMode(handle, mode);
  state.modes.clear();
  if (state.outputCodePageSet) ::SetConsoleOutputCP(state.outputCodePage);
  state.outputCodePageSet = false;
}

// STATUS_CONTROL_C_EXIT, the status Windows' own handler ends a process with
// on Ctrl-C.
constexpr UINT kInterruptedStatus = 0xC000013AU;

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // As SIGINT's default action on POSIX: the process ends at once; the
      // records already written stay, a half-written one is a temporary file.
      RestoreConsole();
      ::TerminateProcess(::GetCurrentProcess(), kInterruptedStatus);
      return TRUE;
    default:
      // Closing the window, logging off: the system's handling, after the
      // console is put back.
      RestoreConsole();
      return FALSE;
  }
}

class WindowsEnv final : public Env {
 public:
  SystemResult<FileKind> PathKind(const std::string& path, bool followLinks) const override {
    SystemResult<std::wstring> wide = Widen(path);
    if (!wide) return std::unexpected(wide.error());
    SystemResult<Handle> handle =
        OpenPath(*wide, FILE_READ_ATTRIBUTES, kShareAll, followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    if (!handle) return std::unexpected(handle.error());
    return KindOfHandle(handle->get());
  }

  SystemResult<std::unique_ptr<ReadableFile>> OpenForReading(const std::string& path, bool) const override {
    // Opening a pipe's client end never waits on Windows: nonBlocking needs
    // nothing. A directory opens too, so that reading it says what it is.
    SystemResult<std::wstring> wide = Widen(path);
    if (!wide) return std::unexpected(wide.error());
    SystemResult<Handle> handle = OpenPath(*wide, GENERIC_READ, kShareAll, 0);
    if (!handle) return std::unexpected(handle.error());
    return std::make_unique<WindowsReadableFile>(std::move(*handle));
  }

  std::error_code MakeDirectory(const std::string& path, FileMode) const override {
    SystemResult<std::wstring> wide = Widen(path);
    if (!wide) return wide.error();
    if (!::CreateDirectoryW(wide->c_str(), nullptr)) return LastError();
    return {};
  }

  SystemResult<std::unique_ptr<DirectoryHandle>> OpenDirectory(const std::string& path) const override {
    SystemResult<std::wstring> wide = Widen(path);
    if (!wide) return std::unexpected(wide.error());
    return WindowsDirectoryHandle::Open(*wide, /*followLinks=*/true);
  }

  SystemResult<std::vector<std::string>> ListDirectory(const std::string& path) const override {
    SystemResult<std::wstring> wide = Widen(path);
    if (!wide) return std::unexpected(wide.error());
    std::wstring pattern = *wide;
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/' && pattern.back() != L':') {
      pattern += L'\\';
    }
    pattern += L'*';
    WIN32_FIND_DATAW entry{};
    HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
    std::vector<std::string> names;
    if (find == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      // An empty root folder has not even "." and "..". A file named as a
      // folder gives "path not found", which callers take for a missing
      // path: say what it is.
      const SystemResult<FileKind> kind = PathKind(path, true);
      if (error == ERROR_FILE_NOT_FOUND && kind == FileKind::Directory) return names;
      if (kind && *kind != FileKind::Directory) return std::unexpected(ErrorOf(ERROR_DIRECTORY));
      return std::unexpected(ErrorOf(error));
    }
    do {
      const std::wstring_view name = entry.cFileName;
      if (name != L"." && name != L"..") names.push_back(Narrow(name));
    } while (::FindNextFileW(find, &entry));
    const DWORD error = ::GetLastError();
    ::FindClose(find);
    if (error != ERROR_NO_MORE_FILES) return std::unexpected(ErrorOf(error));
    return names;
  }

  SystemResult<int> OpenForAppending(const std::string& path, FileMode mode) const override {
    SystemResult<std::wstring> wide = Widen(path);
    if (!wide) return std::unexpected(wide.error());
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end
    // of the file at once, also when another process appends too.
    Handle handle(::CreateFileW(wide->c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr, OPEN_ALWAYS,
                                AttributesFor(mode), nullptr));
    if (!handle.valid()) return std::unexpected(LastError());
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_APPEND | _O_BINARY);
    if (fd < 0) return std::unexpected(std::make_error_code(std::errc::too_many_files_open));
    handle.Release();  // the descriptor owns it now
    return fd;
  }

  void CloseDescriptor(int fd) const override { ::_close(fd); }

  void WriteFully(int fd, std::string_view bytes) const override {
    const HANDLE handle = OsHandle(fd);
    if (handle == INVALID_HANDLE_VALUE) return;
    if (IsConsole(handle)) {
      // UTF-16 to the console whatever its code page: the bytes are UTF-8.
      SystemResult<std::wstring> wide = Widen(bytes);
      std::wstring lossy;
      if (!wide) {
        const int needed = ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
        lossy.resize(static_cast<size_t>(std::max(needed, 0)));
        ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), lossy.data(), needed);
      }
      std::wstring_view text = wide ? std::wstring_view(*wide) : std::wstring_view(lossy);
      while (!text.empty()) {
        DWORD written = 0;
        const DWORD wanted = static_cast<DWORD>(std::min<size_t>(text.size(), 8192));
        if (!::WriteConsoleW(handle, text.data(), wanted, &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
      }
      return;
    }
    // A descriptor a host opened with O_APPEND appends only through the C
    // runtime's _write, which seeks first; WriteFile on its handle would
    // write where the handle stands and overwrite what another descriptor
    // on the file appended. Log lines always go to the end of a file, as
    // they do through O_APPEND on POSIX: the offset 0xFFFFFFFF:0xFFFFFFFF
    // asks for that. Pipes and devices have no offset.
    const bool disk = ::GetFileType(handle) == FILE_TYPE_DISK;
    while (!bytes.empty()) {
      DWORD written = 0;
      const DWORD wanted = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
      OVERLAPPED atEnd{};
      atEnd.Offset = atEnd.OffsetHigh = 0xFFFFFFFF;
      if (!::WriteFile(handle, bytes.data(), wanted, &written, disk ? &atEnd : nullptr)) return;
      bytes.remove_prefix(written);
    }
  }

  bool SameFile(int a, int b) const override {
    if (a == b) return true;
    const HANDLE ha = OsHandle(a);
    const HANDLE hb = OsHandle(b);
    if (ha == INVALID_HANDLE_VALUE || hb == INVALID_HANDLE_VALUE) return false;
    // A process has one console: two handles on it show the same screen.
    if (IsConsole(ha) || IsConsole(hb)) return IsConsole(ha) && IsConsole(hb);
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    return ::GetFileInformationByHandle(ha, &ia) && ::GetFileInformationByHandle(hb, &ib) &&
           ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
  }

  bool IsTerminal(int fd) const override { return IsConsole(OsHandle(fd)); }

  std::optional<size_t> TerminalWidth(int fd) const override {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(OsHandle(fd), &info)) return std::nullopt;
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    if (width <= 0) return std::nullopt;
    return static_cast<size_t>(width);
  }

  bool EnableTerminalSequences(int fd) const override {
    const HANDLE handle = OsHandle(fd);
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) return false;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    ConsoleState& state = Console();
    std::lock_guard lock(state.mutex);
    // Consoles before Windows 10 refuse the mode: then nothing is drawn.
    if (!::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
    state.modes.emplace_back(handle, mode);
    return true;
  }

  std::vector<std::string> ProgramArguments(int argc, char** argv) const override {
    // argv is in the ANSI code page, which loses what it cannot hold; the
    // command line itself is UTF-16.
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) arguments.push_back(Narrow(wide[i]));
    ::LocalFree(wide);
    return arguments;
  }

  void PrepareConsole() const override {
    ConsoleState& state = Console();
    {
      std::lock_guard lock(state.mutex);
      const UINT codePage = ::GetConsoleOutputCP();
      // No console (output redirected from a service, say): nothing to set.
      if (codePage != 0 && codePage != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
        state.outputCodePageSet = true;
        state.outputCodePage = codePage;
      }
    }
    static std::once_flag once;
    std::call_once(once, [] {
      std::atexit(&RestoreConsole);
      ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
    });
  }

  std::string ExecutablePath() const override {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (n == 0) return "";
      if (n < path.size()) {
        path.resize(n);
        break;
      }
      path.resize(path.size() * 2);
    }
    // Links resolved, as on POSIX; the module's name when that fails.
    if (SystemResult<Handle> file = OpenPath(path, FILE_READ_ATTRIBUTES, kShareAll, 0)) {
      if (SystemResult<std::wstring> final = FinalPath(file->get())) return Narrow(WithoutLongPathPrefix(*final));
    }
    return Narrow(path);
  }

  uint64_t ProcessId() const override { return ::GetCurrentProcessId(); }

  std::optional<std::string> EnvironmentValue(const std::string& name) const override {
    SystemResult<std::wstring> wide = Widen(name);
    if (!wide || wide->empty()) return std::nullopt;
    std::wstring value(256, L'\0');
    for (;;) {
      ::SetLastError(NO_ERROR);
      const DWORD n = ::GetEnvironmentVariableW(wide->c_str(), value.data(), static_cast<DWORD>(value.size()));
      if (n == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();  // set, and empty
      }
      if (n < value.size()) {
        value.resize(n);
        return Narrow(value);
      }
      value.resize(n);
    }
  }

  std::error_code SetEnvironmentValue(const std::string& name, const std::string& value) const override {
    SystemResult<std::wstring> wideName = Widen(name);
    if (!wideName) return wideName.error();
    SystemResult<std::wstring> wideValue = Widen(value);
    if (!wideValue) return wideValue.error();
    if (wideName->empty() || wideName->find(L'=') != std::wstring::npos) return ErrorOf(ERROR_INVALID_PARAMETER);
    if (!::SetEnvironmentVariableW(wideName->c_str(), wideValue->c_str())) return LastError();
    return {};
  }

  std::error_code UnsetEnvironmentValue(const std::string& name) const override {
    SystemResult<std::wstring> wide = Widen(name);
    if (!wide) return wide.error();
    if (wide->empty() || wide->find(L'=') != std::wstring::npos) return ErrorOf(ERROR_INVALID_PARAMETER);
    if (!::SetEnvironmentVariableW(wide->c_str(), nullptr) && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
      return LastError();
    }
    return {};
  }

  [[noreturn]] void ExitProcess(int status) const override {
    RestoreConsole();
    // At once: no DLL is told, no other thread runs on, as _exit on POSIX.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    std::_Exit(status);
  }

  std::string DescribeCallStack() const override {
    void* frames[62];
    const USHORT count = ::CaptureStackBackTrace(0, 62, frames, nullptr);
    std::string text;
    for (USHORT i = 0; i < count; ++i) {
      if (i > 0) text += '\n';
      // "module+0xoffset [address]", as backtrace_symbols writes
      // "module(+0xoffset) [address]": no symbols are shipped.
      HMODULE module = nullptr;
      char line[600];
      const auto address = reinterpret_cast<uintptr_t>(frames[i]);
      if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCWSTR>(frames[i]), &module)) {
        wchar_t name[MAX_PATH];
        const DWORD n = ::GetModuleFileNameW(module, name, MAX_PATH);
        std::wstring_view base(name, n);
        if (const size_t slash = base.find_last_of(L"\\/"); slash != std::wstring_view::npos) {
          base.remove_prefix(slash + 1);
        }
        std::snprintf(line, sizeof line, "%s+0x%llx [0x%llx]", Narrow(base).c_str(),
                      static_cast<unsigned long long>(address - reinterpret_cast<uintptr_t>(module)),
                      static_cast<unsigned long long>(address));
      } else {
        std::snprintf(line, sizeof line, "? [0x%llx]", static_cast<unsigned long long>(address));
      }
      text += line;
    }
    return text;
  }

  // The Windows heap has no per-thread arenas to limit.
  void LimitMemoryArenas(int) const override {}

  LocalTime LocalTimeAt(std::time_t when) const override {
    // The system's time zone, with the rules of when's year where the system
    // keeps them (dynamic time zones), as Windows shows its clock; the C
    // runtime's localtime knows only the current year's rules.
    LocalTime local;
    ULARGE_INTEGER ticks{};
    ticks.QuadPart = (static_cast<ULONGLONG>(when) + 11644473600ULL) * 10000000ULL;
    FILETIME utcFile{ticks.LowPart, ticks.HighPart};
    SYSTEMTIME utc{}, there{};
    TIME_ZONE_INFORMATION zone{};
    bool converted = ::FileTimeToSystemTime(&utcFile, &utc);
    if (converted) {
      const bool ofYear = ::GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone);
      converted = ::SystemTimeToTzSpecificLocalTime(ofYear ? &zone : nullptr, &utc, &there);
      if (converted && !ofYear) converted = ::GetTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID;
    }
    if (!converted) there = utc;
    FILETIME localFile{};
    ::SystemTimeToFileTime(&there, &localFile);
    ULARGE_INTEGER localTicks{};
    localTicks.LowPart = localFile.dwLowDateTime;
    localTicks.HighPart = localFile.dwHighDateTime;
    local.utcOffsetSeconds =
        static_cast<long>((static_cast<long long>(localTicks.QuadPart) - static_cast<long long>(ticks.QuadPart)) /
                          10000000LL);
    std::tm& tm = local.fields;
    tm.tm_year = there.wYear - 1900;
    tm.tm_mon = there.wMonth - 1;
    tm.tm_mday = there.wDay;
    tm.tm_hour = there.wHour;
    tm.tm_min = there.wMinute;
    tm.tm_sec = there.wSecond;
    tm.tm_wday = there.wDayOfWeek;
    static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const int year = there.wYear;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    tm.tm_yday = kDaysBefore[tm.tm_mon] + tm.tm_mday - 1 + (leap && tm.tm_mon > 1 ? 1 : 0);
    tm.tm_isdst = converted && local.utcOffsetSeconds != -zone.Bias * 60L ? 1 : 0;
    return local;
  }

  bool RandomBytes(std::span<std::byte> bytes) const override {
    while (!bytes.empty()) {
      const ULONG chunk = static_cast<ULONG>(std::min<size_t>(bytes.size(), 1u << 30));
      if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), chunk,
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        return false;
      }
      bytes = bytes.subspan(chunk);
    }
    return true;
  }

  // Windows keeps its roots in its certificate store, not in files.
  std::vector<std::string> SystemRootBundleFiles() const override { return {}; }

  std::vector<std::string> SystemRootCertificates() const override {
    // The current user's view of the ROOT store joins the machine's roots,
    // those of group policy (where a company deploys its own CA) and the
    // user's own.
    std::vector<std::string> roots;
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return roots;
    for (PCCERT_CONTEXT certificate = ::CertEnumCertificatesInStore(store, nullptr); certificate != nullptr;
         certificate = ::CertEnumCertificatesInStore(store, certificate)) {
      if ((certificate->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
      roots.emplace_back(reinterpret_cast<const char*>(certificate->pbCertEncoded), certificate->cbCertEncoded);
    }
    ::CertCloseStore(store, 0);
    return roots;
  }
};

}  // namespace

Env* Env::Default() {
  static Env* env = new WindowsEnv();  // never destroyed: logging may happen during exit
  return env;
}

}  // namespace azd
