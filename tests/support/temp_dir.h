// A scratch directory per test, removed with its content at the end, and
// small file helpers for tests that check what the program wrote. Paths are
// UTF-8 strings, as the program keeps them on every platform.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "tests/support/system_files.h"

namespace azd::testing {

// The separator a path built by a test puts between its parts: Windows'
// own, so that paths the program shows back compare as the user would see
// them.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// A UTF-8 path as the standard library takes it; a plain std::string would
// be read in Windows' ANSI code page, which breaks non-ASCII names.
inline std::filesystem::path U8Path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

class TempDir {
 public:
  // A fresh directory of a random name in the system's temporary folder; it
  // is made exclusively (a name that exists already is never reused), and
  // on POSIX only its owner may enter it, as mkdtemp would have made it.
  TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path parent = fs::temp_directory_path(ec);
    if (ec) {
      ADD_FAILURE() << "no temporary folder: " << ec.message();
      return;
    }
    std::random_device seed;
    std::mt19937_64 random((static_cast<uint64_t>(seed()) << 32) ^ seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, "azd-test-%012llx",
                    static_cast<unsigned long long>(random() & 0xffffffffffffULL));
      const fs::path candidate = parent / name;
      // create_directory is true only for the call that made the folder.
      if (fs::create_directory(candidate, ec)) {
#ifndef _WIN32
        fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, ec);
#endif
        path_ = Utf8FromPath(candidate);
        return;
      }
      if (ec && ec != std::errc::file_exists) break;
    }
    ADD_FAILURE() << "cannot make a temporary folder in " << parent << (ec ? ": " + ec.message() : "");
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(U8Path(path_), ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + kPathSeparator + name; }

 private:
  std::string path_;
};

// A new directory named tag-XXXXXX in parent, where XXXXXX is a name nobody
// held: made by this call alone (mkdtemp on POSIX). Empty when none could be
// made, after a test failure saying so.
inline std::string MakeUniqueDirectory(const std::string& parent, const std::string& tag) {
#ifdef _WIN32
  std::random_device seed;
  std::mt19937_64 random((static_cast<uint64_t>(seed()) << 32) ^ seed());
  std::error_code ec;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%06llx", static_cast<unsigned long long>(random() & 0xffffffULL));
    const std::string candidate = parent + kPathSeparator + tag + "-" + suffix;
    if (std::filesystem::create_directory(U8Path(candidate), ec)) return candidate;
    if (ec && ec != std::errc::file_exists) break;
  }
  ADD_FAILURE() << "cannot make a directory in " << parent << (ec ? ": " + ec.message() : "");
  return "";
#else
  std::string pattern = parent + "/" + tag + "-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) return pattern;
  ADD_FAILURE() << "mkdtemp failed for " << pattern;
  return "";
#endif
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(U8Path(path), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(U8Path(path), std::ios::binary | std::ios::trunc);
  out << content;
}

// The POSIX permission bits of path; 0 when it cannot be read. Windows keeps
// no such bits (see HasFileMode).
inline unsigned FileMode(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(U8Path(path), ec);
  if (ec || !std::filesystem::exists(status)) return 0;
  return static_cast<unsigned>(status.permissions()) & 07777;
}

// Whether the file at path was given the POSIX mode `mode`. Windows has no
// mode: a file there takes its folder's access list, and the one bit it has
// in common with a mode is "read-only", so the check becomes that the file
// exists and is writable exactly when the mode lets its owner write.
inline ::testing::AssertionResult HasFileMode(const std::string& path, unsigned mode) {
  std::error_code ec;
  const auto status = std::filesystem::status(U8Path(path), ec);
  if (ec || !std::filesystem::exists(status)) {
    return ::testing::AssertionFailure() << path << " does not exist";
  }
  const unsigned actual = static_cast<unsigned>(status.permissions()) & 07777;
#ifdef _WIN32
  const bool writable = (actual & 0200) != 0;
  const bool wanted = (mode & 0200) != 0;
  if (writable == wanted) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << (writable ? " is writable" : " is read-only");
#else
  if (actual == mode) return ::testing::AssertionSuccess();
  std::ostringstream text;
  text << path << " has mode " << std::oct << actual << ", not " << mode;
  return ::testing::AssertionFailure() << text.str();
#endif
}

}  // namespace azd::testing
