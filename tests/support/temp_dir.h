// A scratch directory per test, removed with its content at the end, and
// small file helpers for tests that check what the program wrote.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/system_files.h"

namespace azd::testing {

// A path of UTF-8 text: on Windows a std::string would be read in the ANSI
// code page.
inline std::filesystem::path U8Path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // MinGW has no mkdtemp; a random name made exclusively does the same.
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, "azd-test-%08x", static_cast<unsigned>(random()));
      const std::filesystem::path path = std::filesystem::temp_directory_path() / name;
      if (std::filesystem::create_directory(path)) {
        const std::u8string text = path.u8string();
        path_.assign(text.begin(), text.end());
      }
    }
    if (path_.empty()) ADD_FAILURE() << "no temporary directory could be made";
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "azd-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
#endif
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(U8Path(path_), ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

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

inline unsigned FileMode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace azd::testing
