#include "common/os_services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace azd {
namespace {

using testing::FileMode;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(PathRules, CleanJoinDirAndBase) {
  const std::pair<const char*, const char*> clean[] = {
      {"", "."},           {".", "."},          {"a/b/", "a/b"},     {"a//b", "a/b"},     {"a/./b", "a/b"},
      {"a/b/..", "a"},     {"a/../..", ".."},   {"../../a", "../../a"}, {"/../a", "/a"},  {"/", "/"},
      {"//x//", "/x"},     {"a/b/../../c", "c"}, {"out_1_2/../x.json", "x.json"}, {"./a", "a"},
  };
  for (const auto& [in, out] : clean) EXPECT_EQ(CleanPath(in), out) << in;

  const std::tuple<const char*, const char*, const char*> join[] = {
      {"out", "vm.json", "out/vm.json"}, {"out/", "vm.json", "out/vm.json"}, {"./out//a/..", "vm.json", "out/vm.json"},
      {"", "vm.json", "vm.json"},        {"out", "", "out"},                 {"", "", ""},
      {"/", "x", "/x"},
  };
  for (const auto& [dir, name, out] : join) EXPECT_EQ(JoinPath(dir, name), out) << dir << " + " << name;

  const std::pair<const char*, const char*> dir[] = {
      {"logs/x.log", "logs"}, {"x.log", "."}, {"/x.log", "/"}, {"a/b/", "a/b"}, {"", "."}, {"a//b", "a"},
  };
  for (const auto& [in, out] : dir) EXPECT_EQ(DirName(in), out) << in;

  const std::pair<const char*, const char*> base[] = {
      {"/usr/bin/azure-discovery", "azure-discovery"}, {"./awsprobe.exe", "awsprobe.exe"}, {"prog", "prog"},
      {"a/b/", "b"}, {"", "."}, {"///", "/"},
  };
  for (const auto& [in, out] : base) EXPECT_EQ(BaseName(in), out) << in;
}

TEST(QueryPath, ExistsMissingOrFailed) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  EXPECT_EQ(QueryPath(dir.path()).state, PathQuery::State::Exists);
  EXPECT_EQ(QueryPath(dir / "file").state, PathQuery::State::Exists);

  const PathQuery missing = QueryPath(dir / "none");
  EXPECT_EQ(missing.state, PathQuery::State::Missing);
  EXPECT_EQ(missing.error, "stat " + (dir / "none") + ": no such file or directory");
  // A file used as a directory: the path cannot exist.
  EXPECT_EQ(QueryPath(dir / "file/x").state, PathQuery::State::Missing);

  const PathQuery loop = QueryPath(dir / "loop");
  EXPECT_EQ(loop.state, PathQuery::State::Failed);
  EXPECT_EQ(loop.error, "stat " + (dir / "loop") + ": too many levels of symbolic links");
}

TEST(Files, ReadWriteAndMakeDirectories) {
  TempDir dir;
  const mode_t old = ::umask(022);
  ASSERT_FALSE(MakeDirectoryAll(dir / "a/b/c", 0777).has_value());
  EXPECT_EQ(FileMode(dir / "a/b/c"), 0755u);
  EXPECT_FALSE(MakeDirectoryAll(dir / "a/b/c", 0777).has_value()) << "an existing directory is no error";
  ASSERT_FALSE(WriteWholeFile(dir / "a/f", "one two", 0644).has_value());
  ::umask(old);
  EXPECT_EQ(FileMode(dir / "a/f"), 0644u);
  ASSERT_FALSE(WriteWholeFile(dir / "a/f", "3", 0644).has_value());
  EXPECT_EQ(ReadWholeFile(dir / "a/f").value(), "3");

  const Status inTheWay = MakeDirectoryAll(dir / "a/f/g", 0777);
  ASSERT_TRUE(inTheWay.has_value());
  EXPECT_EQ(inTheWay->message, "mkdir " + (dir / "a/f") + ": not a directory");
  EXPECT_EQ(ReadWholeFile(dir / "none").error().message, "open " + (dir / "none") + ": no such file or directory");

  std::string big(200000, 'q');
  big[123456] = '\0';
  ASSERT_FALSE(WriteWholeFile(dir / "big", big, 0600).has_value());
  EXPECT_EQ(ReadWholeFile(dir / "big").value(), big);
}

// Files a user names are read only when they are regular files of bounded
// size: a device never ends, a FIFO waits for a writer, and both are refused
// before the first read.
TEST(ReadRegularFile, BoundedAndRegularOnly) {
  TempDir dir;
  WriteFile(dir / "ten", "0123456789");
  WriteFile(dir / "eleven", "0123456789a");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir / "ten").c_str(), (dir / "link").c_str()), 0);
  struct Case {
    std::string path;
    size_t limit;
    Result<std::string> expected;
  };
  const auto failure = [](std::string text) -> Result<std::string> { return std::unexpected(Error(std::move(text))); };
  const Case cases[] = {
      {dir / "ten", 10, "0123456789"},
      {dir / "link", 10, "0123456789"},  // a link to a regular file is that file
      {dir / "ten", 100, "0123456789"},
      {dir / "eleven", 10, failure("read " + (dir / "eleven") + ": file too large (more than 10 bytes)")},
      {dir / "fifo", 10, failure("read " + (dir / "fifo") + ": not a regular file")},
      {"/dev/zero", 10, failure("read /dev/zero: not a regular file")},
      {"/dev/urandom", 10, failure("read /dev/urandom: not a regular file")},
      {dir.path(), 10, failure("read " + dir.path() + ": is a directory")},
      {dir / "none", 10, failure("open " + (dir / "none") + ": no such file or directory")},
      // A regular file whose size the system only learns by reading it.
      {"/proc/self/maps", 10, failure("read /proc/self/maps: file too large (more than 10 bytes)")},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadRegularFile(c.path, c.limit), c.expected) << c.path;
  WriteFile(dir / "empty", "");
  EXPECT_EQ(ReadRegularFile(dir / "empty", 0), "");
}

TEST(ExecutablePath, NamesThisTestProgram) {
  const std::string path = ExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_EQ(BaseName(path), "common_os_services_test");
}

TEST(Environment, SetAndGet) {
  ASSERT_FALSE(SetEnvironmentVariable("AZD_OS_SERVICES_TEST", "v=1").has_value());
  EXPECT_EQ(GetEnvironmentVariable("AZD_OS_SERVICES_TEST"), "v=1");
  ::unsetenv("AZD_OS_SERVICES_TEST");
  EXPECT_FALSE(GetEnvironmentVariable("AZD_OS_SERVICES_TEST").has_value());
}

}  // namespace
}  // namespace azd
