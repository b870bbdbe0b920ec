// The contract of the seam as the code above it relies on it, checked on the
// platform's Env: the error conditions callers act on, links never followed
// where a directory handle says so, the path rules, names that are not ASCII.
#include "os/env.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace azd {
namespace {

using testing::MakeSymbolicLink;
using testing::ReadFile;
using testing::TempDir;
using testing::U8Path;
using testing::WriteFile;

#ifdef _WIN32
constexpr bool kWindows = true;
// A device every system has, and a path below a regular file.
constexpr const char* kNullDevice = "NUL";
#else
constexpr bool kWindows = false;
constexpr const char* kNullDevice = "/dev/null";
#endif

TEST(Env, PathRules) {
  struct Case {
    const char* path;
    bool absolute;
    size_t volume;
  };
  if (kWindows) {
    EXPECT_EQ(kPathSeparator, '\\');
    EXPECT_EQ(kPathListSeparator, ';');
    EXPECT_TRUE(IsPathSeparator('/'));
    EXPECT_TRUE(IsPathSeparator('\\'));
    const Case cases[] = {
        {"C:\\x", true, 2},          {"c:/x", true, 2},         {"C:", false, 2},          {"C:x", false, 2},
        {"\\x", false, 0},           {"/x", false, 0},          {"x\\y", false, 0},        {"", false, 0},
        {"\\\\srv\\share\\x", true, 11}, {"//srv/share", true, 11}, {"\\\\srv", false, 0}, {"\\\\srv\\", false, 0},
        {"\\\\?\\C:\\x", true, 6},   {"1:\\x", false, 0},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << c.path;
      EXPECT_EQ(VolumeNameLength(c.path), c.volume) << c.path;
    }
  } else {
    EXPECT_EQ(kPathSeparator, '/');
    EXPECT_EQ(kPathListSeparator, ':');
    EXPECT_TRUE(IsPathSeparator('/'));
    EXPECT_FALSE(IsPathSeparator('\\'));
    const Case cases[] = {
        {"/", true, 0},     {"/usr/bin", true, 0}, {"//x", true, 0}, {"usr/bin", false, 0},
        {"./x", false, 0},  {"", false, 0},        {"C:/x", false, 0}, {"\\x", false, 0},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << c.path;
      EXPECT_EQ(VolumeNameLength(c.path), c.volume) << c.path;
    }
  }
}

TEST(Env, PathKindAndListDirectory) {
  Env* env = Env::Default();
  TempDir d;
  WriteFile(d / "file", "x");
  std::filesystem::create_directory(U8Path(d / "sub"));
  const bool linked = MakeSymbolicLink("file", d / "link");
  if (!kWindows) ASSERT_TRUE(linked);

  if (linked) {
    EXPECT_EQ(env->PathKind(d / "link", true), FileKind::Regular);
    EXPECT_EQ(env->PathKind(d / "link", false), FileKind::SymbolicLink);
  }
  EXPECT_EQ(env->PathKind(d / "file", false), FileKind::Regular);
  EXPECT_EQ(env->PathKind(d / "sub", false), FileKind::Directory);
  EXPECT_EQ(env->PathKind(kNullDevice, true), FileKind::Device);
  EXPECT_EQ(env->PathKind(d / "none", true).error(), std::errc::no_such_file_or_directory);
  // Below a file: POSIX says "not a directory", Windows "path not found";
  // callers take both for a missing path.
  const std::error_code belowFile = env->PathKind(d / "file/x", true).error();
  EXPECT_EQ(belowFile, kWindows ? std::errc::no_such_file_or_directory : std::errc::not_a_directory);

  SystemResult<std::vector<std::string>> names = env->ListDirectory(d.path());
  ASSERT_TRUE(names.has_value());
  std::ranges::sort(*names);
  std::vector<std::string> expected{"file", "sub"};
  if (linked) expected.insert(expected.begin() + 1, "link");
  EXPECT_EQ(*names, expected);
  EXPECT_EQ(env->ListDirectory(d / "none").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(env->ListDirectory(d / "file").error(), std::errc::not_a_directory);
}

// Names cross the seam in UTF-8 whatever the system's own encoding: a name
// of several scripts is made, found, listed, read and renamed as it is.
TEST(Env, NamesThatAreNotAscii) {
  Env* env = Env::Default();
  TempDir d;
  const std::string folder = "d\xC3\xA9j\xC3\xA0-\xE6\x97\xA5\xE6\x9C\xAC";           // déjà-日本
  const std::string name = "r\xC3\xA9sum\xC3\xA9-\xF0\x9F\x98\x80.json";             // résumé-😀.json
  ASSERT_FALSE(env->MakeDirectory(d / folder, 0755));
  EXPECT_EQ(env->PathKind(d / folder, true), FileKind::Directory);
  EXPECT_TRUE(std::filesystem::is_directory(U8Path(d / folder))) << "the name the system holds is the same";

  auto dir = env->OpenDirectory(d / folder);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  auto file = (*dir)->CreateNewFile(name, 0644);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  ASSERT_EQ((*file)->Write("content"), 7u);
  ASSERT_FALSE((*file)->Close());
  EXPECT_EQ((*dir)->EntryKind(name), FileKind::Regular);
  EXPECT_EQ(env->ListDirectory(d / folder), (std::vector<std::string>{name}));
  EXPECT_EQ(ReadFile(d / folder + "/" + name), "content");

  auto readable = env->OpenForReading(d / folder + "/" + name, true);
  ASSERT_TRUE(readable.has_value());
  std::array<char, 16> buffer{};
  EXPECT_EQ((*readable)->Read(buffer), 7u);

  const std::string other = "\xCE\xB1\xCE\xB2\xCE\xB3.json";  // αβγ.json
  EXPECT_FALSE((*dir)->Rename(name, other));
  EXPECT_EQ(env->ListDirectory(d / folder), (std::vector<std::string>{other}));

  const auto fd = env->OpenForAppending(d / folder + "/" + "\xC3\xB8.log", 0644);  // ø.log
  ASSERT_TRUE(fd.has_value());
  env->WriteFully(*fd, "line\n");
  env->WriteFully(*fd, "line\n");
  env->CloseDescriptor(*fd);
  // Appended byte for byte: no "\r\n" for "\n" on any system.
  EXPECT_EQ(ReadFile(d / folder + "/" + "\xC3\xB8.log"), "line\nline\n");

  ASSERT_FALSE(env->SetEnvironmentValue("AZD_ENV_TEST_\xC3\x9F", "\xE2\x82\xAC"));  // AZD_ENV_TEST_ß=€
  EXPECT_EQ(env->EnvironmentValue("AZD_ENV_TEST_\xC3\x9F"), "\xE2\x82\xAC");
  ASSERT_FALSE(env->SetEnvironmentValue("AZD_ENV_TEST_\xC3\x9F", ""));
  EXPECT_EQ(env->EnvironmentValue("AZD_ENV_TEST_\xC3\x9F"), "") << "set and empty is not unset";
  EXPECT_FALSE(env->UnsetEnvironmentValue("AZD_ENV_TEST_\xC3\x9F"));
  EXPECT_FALSE(env->EnvironmentValue("AZD_ENV_TEST_\xC3\x9F").has_value());
  EXPECT_FALSE(env->UnsetEnvironmentValue("AZD_ENV_TEST_\xC3\x9F")) << "unsetting what is not set";
}

TEST(Env, DirectoryHandleNeverFollowsLinks) {
  TempDir d;
  std::filesystem::create_directory(U8Path(d / "out"));
  std::filesystem::create_directory(U8Path(d / "elsewhere"));
  if (!MakeSymbolicLink(d / "elsewhere", d / "out/dir-link", true) ||
      !MakeSymbolicLink(d / "elsewhere/new", d / "out/file-link")) {
    ASSERT_TRUE(kWindows) << "symbolic links";
    GTEST_SKIP() << "no symbolic link can be made here: Wine 8's CreateSymbolicLinkW is a stub that makes nothing, "
                    "and Windows refuses one to a user without the privilege or developer mode";
  }
  auto out = Env::Default()->OpenDirectory(d / "out");
  ASSERT_TRUE(out.has_value());
  const DirectoryHandle& dir = **out;

  EXPECT_EQ(dir.EntryKind("dir-link"), FileKind::SymbolicLink);
  EXPECT_EQ(dir.EntryKind("file-link"), FileKind::SymbolicLink);
  EXPECT_EQ(dir.EntryKind("none").error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(dir.OpenDirectory("dir-link").has_value());
  EXPECT_EQ(dir.CreateNewFile("file-link", 0644).error(), std::errc::file_exists);
  EXPECT_FALSE(std::filesystem::exists(U8Path(d / "elsewhere/new")));

  EXPECT_FALSE(dir.MakeDirectory("sub", 0755));
  EXPECT_EQ(dir.MakeDirectory("sub", 0755), std::errc::file_exists);
  auto sub = dir.OpenDirectory("sub");
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ((*sub)->OwnedByProcessUser(), true);

  auto file = dir.CreateNewFile("a", 0644);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ((*file)->Write("abc"), 3u);
  EXPECT_FALSE((*file)->Close());
  EXPECT_EQ(dir.CreateNewFile("a", 0644).error(), std::errc::file_exists);
  EXPECT_FALSE(dir.Rename("a", "file-link"));  // replaces the link, not its target
  EXPECT_EQ(ReadFile(d / "out/file-link"), "abc");
  EXPECT_FALSE(std::filesystem::exists(U8Path(d / "elsewhere/new")));
  EXPECT_FALSE(dir.RemoveFile("file-link"));
  EXPECT_EQ(dir.RemoveFile("file-link"), std::errc::no_such_file_or_directory);
}

// What a directory handle does with names that would leave it or that the
// system reads specially.
TEST(Env, DirectoryHandleTakesPlainNamesOnly) {
  TempDir d;
  auto dir = Env::Default()->OpenDirectory(d.path());
  ASSERT_TRUE(dir.has_value());
  WriteFile(d / "x", "x");
  auto opened = Env::Default()->OpenDirectory(d / "x");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), std::errc::not_a_directory);
  EXPECT_EQ((*dir)->OpenDirectory("x").error(), std::errc::not_a_directory);
  if (kWindows) {
    // A stream name ("x:more") or a path would reach past the directory.
    for (const char* name : {"x:more", "..\\x", "sub/x", ".."}) {
      EXPECT_FALSE((*dir)->CreateNewFile(name, 0644).has_value()) << name;
    }
  }
}

// A rename that never replaces: what stands at the name, file or directory,
// stays as it was.
TEST(Env, RenameIfAbsentNeverReplaces) {
  TempDir d;
  auto opened = Env::Default()->OpenDirectory(d.path());
  ASSERT_TRUE(opened.has_value());
  const DirectoryHandle& dir = **opened;
  WriteFile(d / "new", "new");
  WriteFile(d / "file", "old");
  std::filesystem::create_directory(U8Path(d / "sub"));

  EXPECT_EQ(dir.RenameIfAbsent("new", "file"), std::errc::file_exists);
  EXPECT_TRUE(dir.RenameIfAbsent("new", "sub"));  // an error, whichever the system gives
  EXPECT_EQ(ReadFile(d / "file"), "old");
  EXPECT_EQ(ReadFile(d / "new"), "new");
  EXPECT_TRUE(std::filesystem::is_directory(U8Path(d / "sub")));

  EXPECT_FALSE(dir.RenameIfAbsent("new", "free"));
  EXPECT_EQ(ReadFile(d / "free"), "new");
  EXPECT_FALSE(std::filesystem::exists(U8Path(d / "new")));
}

// Error texts are the system's own, one line, nothing after the text.
TEST(Env, ErrorTextsAreOneLine) {
  const std::error_code error = Env::Default()->PathKind(TempDir() / "none", true).error();
  const std::string text = error.message();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_NE(text.back(), ' ') << text;
}

TEST(Env, RandomBytesDiffer) {
  std::array<std::byte, 16> a{}, b{};
  ASSERT_TRUE(Env::Default()->RandomBytes(a));
  ASSERT_TRUE(Env::Default()->RandomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::byte, 16>{}));
}

// The recovery lines of a failed task show where it failed: frames of this
// program, innermost first.
TEST(Env, DescribeCallStackShowsThisProgram) {
  const std::string stack = Env::Default()->DescribeCallStack();
  EXPECT_NE(stack.find(kWindows ? "os_env_test.exe+0x" : "os_env_test("), std::string::npos) << stack;
  EXPECT_GT(std::ranges::count(stack, '\n'), 1) << stack;
}

// The offset east of UTC is what the local fields say the clock shows.
TEST(Env, LocalTimeAgreesWithItsOffset) {
  for (const std::time_t when : {std::time_t{0}, std::time_t{1718000000}, std::time_t{1734400000}}) {
    const LocalTime local = Env::Default()->LocalTimeAt(when);
    std::tm fields = local.fields;
    // The local fields read as UTC, less the offset, give the instant back.
    const long long days = [&] {
      const int y = fields.tm_year + 1900 - (fields.tm_mon < 2 ? 1 : 0);
      const int era = (y >= 0 ? y : y - 399) / 400;
      const int yoe = y - era * 400;
      const int m = fields.tm_mon + 1;
      const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + fields.tm_mday - 1;
      const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
      return static_cast<long long>(era) * 146097 + doe - 719468;
    }();
    const long long seconds = days * 86400 + fields.tm_hour * 3600 + fields.tm_min * 60 + fields.tm_sec;
    EXPECT_EQ(seconds - local.utcOffsetSeconds, static_cast<long long>(when)) << when;
  }
}

}  // namespace
}  // namespace azd
