// The contract of the seam as the code above it relies on it, checked on the
// platform's Env: the error conditions callers act on, links never followed
// where a directory handle says so, the path rules.
#include "os/env.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace azd {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(Env, PathRules) {
  EXPECT_EQ(kPathSeparator, '/');
  EXPECT_EQ(kPathListSeparator, ':');
  const std::pair<const char*, bool> absolute[] = {
      {"/", true}, {"/usr/bin", true}, {"//x", true}, {"usr/bin", false}, {"./x", false}, {"", false},
      {"C:/x", false}, {"\\x", false},
  };
  for (const auto& [path, expected] : absolute) EXPECT_EQ(IsAbsolutePath(path), expected) << path;
  EXPECT_TRUE(IsPathSeparator('/'));
  EXPECT_FALSE(IsPathSeparator('\\'));
}

TEST(Env, PathKindAndListDirectory) {
  Env* env = Env::Default();
  TempDir d;
  WriteFile(d / "file", "x");
  std::filesystem::create_directory(d / "sub");
  ASSERT_EQ(::symlink("file", (d / "link").c_str()), 0);

  EXPECT_EQ(env->PathKind(d / "link", true), FileKind::Regular);
  EXPECT_EQ(env->PathKind(d / "link", false), FileKind::SymbolicLink);
  EXPECT_EQ(env->PathKind(d / "sub", false), FileKind::Directory);
  EXPECT_EQ(env->PathKind("/dev/null", true), FileKind::Device);
  EXPECT_EQ(env->PathKind(d / "none", true).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(env->PathKind(d / "file/x", true).error(), std::errc::not_a_directory);

  SystemResult<std::vector<std::string>> names = env->ListDirectory(d.path());
  ASSERT_TRUE(names.has_value());
  std::ranges::sort(*names);
  EXPECT_EQ(*names, (std::vector<std::string>{"file", "link", "sub"}));
  EXPECT_EQ(env->ListDirectory(d / "none").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(env->ListDirectory(d / "file").error(), std::errc::not_a_directory);
}

TEST(Env, DirectoryHandleNeverFollowsLinks) {
  TempDir d;
  std::filesystem::create_directory(d / "out");
  std::filesystem::create_directory(d / "elsewhere");
  ASSERT_EQ(::symlink((d / "elsewhere").c_str(), (d / "out/dir-link").c_str()), 0);
  ASSERT_EQ(::symlink((d / "elsewhere/new").c_str(), (d / "out/file-link").c_str()), 0);
  auto out = Env::Default()->OpenDirectory(d / "out");
  ASSERT_TRUE(out.has_value());
  const DirectoryHandle& dir = **out;

  EXPECT_EQ(dir.EntryKind("dir-link"), FileKind::SymbolicLink);
  EXPECT_EQ(dir.EntryKind("none").error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(dir.OpenDirectory("dir-link").has_value());
  EXPECT_EQ(dir.CreateNewFile("file-link", 0644).error(), std::errc::file_exists);
  EXPECT_FALSE(std::filesystem::exists(d / "elsewhere/new"));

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
  EXPECT_FALSE(std::filesystem::exists(d / "elsewhere/new"));
  EXPECT_FALSE(dir.RemoveFile("file-link"));
  EXPECT_EQ(dir.RemoveFile("file-link"), std::errc::no_such_file_or_directory);
}

TEST(Env, RandomBytesDiffer) {
  std::array<std::byte, 16> a{}, b{};
  ASSERT_TRUE(Env::Default()->RandomBytes(a));
  ASSERT_TRUE(Env::Default()->RandomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::byte, 16>{}));
}

}  // namespace
}  // namespace azd
