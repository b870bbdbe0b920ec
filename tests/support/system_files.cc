/*
 * Makes links and read-only files and fetches error texts through each system's native calls,
 * chosen at compile time inside each function. On Windows, names pass through U8 to reach the
 * wide-character calls, and NotFoundText takes its words from WindowsErrorText. The functions
 * share no state and need no order.
 */
#include "tests/support/system_files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>

namespace azd::testing {

#ifdef _WIN32
namespace {

std::filesystem::path U8(const std::string& text) { return std::filesystem::path(std::u8string(text.begin(), text.end())); }

}  // namespace
#endif

bool MakeSymbolicLink(const std::string& target, const std::string& link, bool directory) {
#ifdef _WIN32
  // Windows fixes a link's kind when it is made, so directory has to match the target; a POSIX
  // link has no kind.
  const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  if (!::CreateSymbolicLinkW(U8(link).c_str(), U8(target).c_str(), flags)) return false;
  // Wine 8 says yes and makes nothing (a stub): only a reparse point at the
  // name is a link.
  const DWORD attributes = ::GetFileAttributesW(U8(link).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
  static_cast<void>(directory);
  return ::symlink(target.c_str(), link.c_str()) == 0;
#endif
}

bool MakeReadOnly(const std::string& path) {
#ifdef _WIN32
  return ::SetFileAttributesW(U8(path).c_str(), FILE_ATTRIBUTE_READONLY) != 0;
#else
  // Mode bits do not hold back root, who can still write to the file.
  return ::chmod(path.c_str(), 0444) == 0;
#endif
}

std::string WindowsErrorText(unsigned long code) {
#ifdef _WIN32
  wchar_t buffer[512];
  // No arguments are passed, so placeholders such as %1 must stay as they are. On failure n is 0
  // and the result is empty.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                             512, nullptr);
  while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n' || buffer[n - 1] == L' ')) --n;
  // path serves as the converter from UTF-16 to UTF-8.
  const std::u8string text = std::filesystem::path(std::wstring(buffer, n)).u8string();
  std::string out(text.begin(), text.end());
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
#else
  static_cast<void>(code);
  return "";
#endif
}

std::string NotFoundText(bool folderMissing) {
#ifdef _WIN32
  return WindowsErrorText(folderMissing ? kWindowsPathNotFound : kWindowsFileNotFound);
#else
  static_cast<void>(folderMissing);
  return "no such file or directory";
#endif
}

}  // namespace azd::testing
