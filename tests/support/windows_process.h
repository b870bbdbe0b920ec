// Starting a program on Windows for the tests (run_program.h and
// child_process.h): the command line quoted as the C runtime splits it, a
// UTF-16 environment block, standard error into a file read back at the end,
// and a time limit after which the program is killed.
#pragma once

#ifndef _WIN32
#error "windows_process.h is the Windows side of run_program.h and child_process.h"
#endif

// No min and max macros, and none of the rarer headers.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <cwctype>

namespace azd::testing::windows {

inline std::wstring Utf16(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

inline std::string Utf8(const std::wstring& utf16) {
  if (utf16.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// One argument as CommandLineToArgvW and the C runtime read it back: quoted
// when it is empty or holds a space, tab or quote; backslashes are doubled
// only where a quote follows them.
inline std::wstring QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out += arg[i];
  }
  out += L'"';
  return out;
}

inline std::wstring CommandLine(const std::vector<std::string>& args) {
  std::wstring line;
  for (const auto& a : args) {
    if (!line.empty()) line += L' ';
    line += QuoteArgument(Utf16(a));
  }
  return line;
}

// The name of an environment entry "NAME=value"; Windows keeps entries of
// its own whose name starts with '=' ("=C:=C:\dir").
inline std::wstring EntryName(const std::wstring& entry) {
  const size_t eq = entry.find(L'=', 1);
  return entry.substr(0, eq);
}

inline std::wstring Upper(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

// The block CreateProcessW takes: entries sorted by name without regard to
// case, as Windows keeps them. Names are case-insensitive there, so of two
// entries of one name the earlier in entries is kept, as getenv on POSIX
// finds the first.
inline std::wstring EnvironmentBlock(const std::vector<std::wstring>& entries) {
  std::vector<std::wstring> kept;
  std::vector<std::wstring> names;
  for (const auto& e : entries) {
    const std::wstring name = Upper(EntryName(e));
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
    kept.push_back(e);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const std::wstring& a, const std::wstring& b) { return Upper(EntryName(a)) < Upper(EntryName(b)); });
  std::wstring block;
  for (const auto& e : kept) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// This process's environment, as Windows keeps it (UTF-16, with the
// '='-entries).
inline std::vector<std::wstring> CurrentEnvironment() {
  std::vector<std::wstring> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* p = block; *p != L'\0'; p += entries.back().size() + 1) entries.emplace_back(p);
  ::FreeEnvironmentStringsW(block);
  return entries;
}

// A file in the temporary folder that the child's standard error is written
// to and read back from; removed when the last handle to it closes.
class CaptureFile {
 public:
  CaptureFile() {
    wchar_t dir[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, dir);
    wchar_t name[MAX_PATH + 1];
    if (n == 0 || ::GetTempFileNameW(dir, L"azd", 0, name) == 0) return;
    path_ = name;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    handle_ = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  }
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;
  ~CaptureFile() {
    if (valid()) ::CloseHandle(handle_);
  }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return handle_; }
  const std::wstring& path() const { return path_; }

  std::string ReadAll() const {
    std::string text;
    if (!valid()) return text;
    ::SetFilePointer(handle_, 0, nullptr, FILE_BEGIN);
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(handle_, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
    return text;
  }

 private:
  std::wstring path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// An inheritable handle for a standard stream of the child: the null device,
// or a copy of one of ours.
inline HANDLE InheritableNull(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
}

inline HANDLE InheritableCopy(HANDLE ours) {
  HANDLE copy = nullptr;
  if (ours == nullptr || ours == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return InheritableNull(GENERIC_WRITE);
  }
  return copy;
}

struct Outcome {
  bool started = false;
  bool timedOut = false;
  DWORD startError = 0;
  int status = -1;  // the exit code
};

// Starts executable with the command line made of args (args[0] the
// program's name as invoked) and the environment entries, standard input
// empty, standard output into stdoutFile (ours when it is null), standard
// error into stderrFile; waits up to timeoutMs and kills it after that.
inline Outcome Run(const std::string& executable, const std::vector<std::string>& args,
                   const std::vector<std::wstring>& environment, HANDLE stdoutFile, HANDLE stderrFile,
                   DWORD timeoutMs) {
  Outcome outcome;
  const std::wstring application = Utf16(executable);
  std::wstring commandLine = CommandLine(args);
  std::wstring block = EnvironmentBlock(environment);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = InheritableNull(GENERIC_READ);
  const bool ownStdout = stdoutFile == nullptr;
  startup.hStdOutput = ownStdout ? InheritableCopy(::GetStdHandle(STD_OUTPUT_HANDLE)) : stdoutFile;
  startup.hStdError = stderrFile;
  PROCESS_INFORMATION process{};
  outcome.started = ::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                     CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &process) != 0;
  if (!outcome.started) outcome.startError = ::GetLastError();
  ::CloseHandle(startup.hStdInput);
  if (ownStdout) ::CloseHandle(startup.hStdOutput);
  if (!outcome.started) return outcome;
  ::CloseHandle(process.hThread);
  if (::WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_TIMEOUT) {
    outcome.timedOut = true;
    ::TerminateProcess(process.hProcess, 1);
    ::WaitForSingleObject(process.hProcess, INFINITE);
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  outcome.status = static_cast<int>(code);
  ::CloseHandle(process.hProcess);
  return outcome;
}

// The path of this program.
inline std::string OwnExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return Utf8(path);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace azd::testing::windows
