/*
 * Exercises the operating-system layer on a real file system: textual path rules, path queries,
 * whole-file reads, replacing a file inside an opened Directory, and the process's own path and
 * environment. Most tests plant entries in a fresh TempDir, act through the layer, and then judge
 * the outcome with std::filesystem and the support helpers, so that the layer does not vouch for
 * itself. A file is replaced either by ReplaceFile or by Prepare followed by Commit, and the two
 * are held to the same results. Faults that a disk does not produce on demand come from FaultyEnv,
 * which is passed to Directory::Open and wraps the handles and files below it. _WIN32 picks the
 * platform tests, while the fault test is built for both.
 */
#include "os/os_services.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#ifndef _WIN32
#include "tests/support/child_process.h"
#endif
#include "tests/support/env_wrapper.h"
#include "tests/support/temp_dir.h"

namespace azd {
namespace {

using testing::MakeSymbolicLink;
using testing::ReadFile;
using testing::TempDir;
using testing::U8Path;
using testing::WindowsErrorText;
using testing::WriteFile;

// The names in a directory, in UTF-8.
std::set<std::string> Entries(const std::string& dir) {
  // A set, because directory_iterator promises no order: callers compare the whole listing at
  // once, and a leftover temporary file shows up as an extra name. The iterator leaves out "." and
  // "..".
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(U8Path(dir))) {
    // u8string gives char8_t, which does not convert to std::string, so the bytes are copied one
    // by one below. Plain string() on Windows would go through the narrow code page instead of
    // UTF-8.
    const std::u8string name = entry.path().filename().u8string();
    names.emplace(name.begin(), name.end());
  }
  return names;
}

#ifdef _WIN32

// Windows reads both separators and writes the backslash; a drive or a
// share at the start is kept as it is, and ".." never climbs above it.
TEST(PathRules, CleanJoinDirAndBaseOfWindowsPaths) {
  // In C:\a\..\..\b the first ".." cancels a and the second stops at the root, which leaves C:\b.
  // C:..\x is relative to the current directory of drive C, so its ".." has nothing to cancel and
  // must stay. For the same reason a bare C: becomes C:. and not C:\, which would name another
  // directory.
  const std::pair<const char*, const char*> clean[] = {
      {"", "."},
      {"a/b/", "a\\b"},
      {"a\\\\b\\.\\c", "a\\b\\c"},
      {"C:\\a\\..\\..\\b", "C:\\b"},
      {"C:..\\x", "C:..\\x"},
      {"C:", "C:."},
      {"c:/", "c:\\"},
      {"\\\\srv\\share\\a\\..\\..", "\\\\srv\\share\\"},
      {"//srv/share/x", "\\\\srv\\share\\x"},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"\\x\\..\\y", "\\y"},
  };
  for (const auto& [in, out] : clean) EXPECT_EQ(CleanPath(in), out) << in;

  // A bare drive takes the name without a separator: C: and x give C:x, in the drive's current
  // directory, while C:\x would lie in its root.
  const std::tuple<const char*, const char*, const char*> join[] = {
      {"out", "vm.json", "out\\vm.json"},
      {"Z:\\inst", "cache.db", "Z:\\inst\\cache.db"},
      {"\\\\srv\\tools", "cache.db", "\\\\srv\\tools\\cache.db"},
      {"C:", "x", "C:x"},
  };
  for (const auto& [dir, name, out] : join) EXPECT_EQ(JoinPath(dir, name), out) << dir << " + " << name;

  const std::pair<const char*, const char*> dir[] = {
      {"C:\\tools\\azure-discovery.exe", "C:\\tools"},
      {"C:\\azure-discovery.exe", "C:\\"},
      {"\\\\srv\\tools\\azure-discovery.exe", "\\\\srv\\tools\\"},
      {"\\\\srv\\tools", "\\\\srv\\tools"},
      {"C:x.log", "C:."},
      {"logs/x.log", "logs"},
  };
  for (const auto& [in, out] : dir) EXPECT_EQ(DirName(in), out) << in;

  // The volume is taken off before the last element is looked for. A path that is nothing but a
  // drive or a share has no element left and yields a single backslash.
  const std::pair<const char*, const char*> base[] = {
      {"C:\\tools\\awsprobe.exe", "awsprobe.exe"}, {"C:/tools/x.exe", "x.exe"}, {"C:", "\\"},
      {"\\\\srv\\share", "\\"},
  };
  for (const auto& [in, out] : base) EXPECT_EQ(BaseName(in), out) << in;
  // The semicolon separates entries, since a colon is part of a drive. The empty entry between the
  // two semicolons is dropped, not turned into the current directory.
  EXPECT_EQ(SplitPathList("C:\\a;;D:\\b"), (std::vector<std::string>{"C:\\a", "D:\\b"}));
}

#else

TEST(PathRules, CleanJoinDirAndBase) {
  // The rules work on the text alone, so nothing here has to exist: out_1_2/../x.json becomes
  // x.json without a look at the disk. In a/b/../../c the two ".." cancel b and then a, leaving c.
  // A ".." with nothing before it stays in a relative path (a/../.. gives ..) but vanishes at the
  // root (/../a gives /a).
  const std::pair<const char*, const char*> clean[] = {
      {"", "."},           {".", "."},          {"a/b/", "a/b"},     {"a//b", "a/b"},     {"a/./b", "a/b"},
      {"a/b/..", "a"},     {"a/../..", ".."},   {"../../a", "../../a"}, {"/../a", "/a"},  {"/", "/"},
      {"//x//", "/x"},     {"a/b/../../c", "c"}, {"out_1_2/../x.json", "x.json"}, {"./a", "a"},
  };
  for (const auto& [in, out] : clean) EXPECT_EQ(CleanPath(in), out) << in;

  // An empty part is left out before joining. Otherwise an empty directory and vm.json would
  // become /vm.json, a file in the root. Two empty parts give an empty string, not the "." that
  // CleanPath gives for empty input. The joined path is cleaned too, so ./out//a/.. shrinks to
  // out.
  const std::tuple<const char*, const char*, const char*> join[] = {
      {"out", "vm.json", "out/vm.json"}, {"out/", "vm.json", "out/vm.json"}, {"./out//a/..", "vm.json", "out/vm.json"},
      {"", "vm.json", "vm.json"},        {"out", "", "out"},                 {"", "", ""},
      {"/", "x", "/x"},
  };
  for (const auto& [dir, name, out] : join) EXPECT_EQ(JoinPath(dir, name), out) << dir << " + " << name;

  // The directory is what stands before the last slash, cleaned. For a/b/ nothing follows that
  // slash, so the result is a/b and not a.
  const std::pair<const char*, const char*> dir[] = {
      {"logs/x.log", "logs"}, {"x.log", "."}, {"/x.log", "/"}, {"a/b/", "a/b"}, {"", "."}, {"a//b", "a"},
  };
  for (const auto& [in, out] : dir) EXPECT_EQ(DirName(in), out) << in;

  // Trailing slashes go first here, unlike in DirName: a/b/ has the base b although its directory
  // is a/b. Joining the two results therefore does not give back a path that ended in a slash.
  const std::pair<const char*, const char*> base[] = {
      {"/usr/bin/azure-discovery", "azure-discovery"}, {"./awsprobe.exe", "awsprobe.exe"}, {"prog", "prog"},
      {"a/b/", "b"}, {"", "."}, {"///", "/"},
  };
  for (const auto& [in, out] : base) EXPECT_EQ(BaseName(in), out) << in;
}

#endif

#ifndef _WIN32

using testing::FileMode;

TEST(QueryPath, ExistsMissingOrFailed) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  // The link's target is its own name, resolved in the directory that holds the link, so following
  // it never ends and stat gives up with an error.
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  EXPECT_EQ(QueryPath(dir.path()).state, PathQuery::State::Exists);
  EXPECT_EQ(QueryPath(dir / "file").state, PathQuery::State::Exists);

  // Missing carries an error text as well, so a caller for whom absence is a failure can report it
  // without asking again.
  const PathQuery missing = QueryPath(dir / "none");
  EXPECT_EQ(missing.state, PathQuery::State::Missing);
  EXPECT_EQ(missing.error, "stat " + (dir / "none") + ": no such file or directory");
  // A file used as a directory: the path cannot exist.
  EXPECT_EQ(QueryPath(dir / "file/x").state, PathQuery::State::Missing);

  // A loop does not settle whether anything is there. It is kept apart from Missing so that
  // callers do not take the path for free.
  const PathQuery loop = QueryPath(dir / "loop");
  EXPECT_EQ(loop.state, PathQuery::State::Failed);
  EXPECT_EQ(loop.error, "stat " + (dir / "loop") + ": too many levels of symbolic links");
}

TEST(Files, ReadWriteAndMakeDirectories) {
  TempDir dir;
  // The mask belongs to the whole process and may differ from one machine to the next. Fixed at
  // 022 it turns the requested 0777 into 0755, the mode checked below, and it is put back for the
  // tests that follow.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(MakeDirectoryAll(dir / "a/b/c", 0777).ok());
  EXPECT_EQ(FileMode(dir / "a/b/c"), 0755u);
  EXPECT_TRUE(MakeDirectoryAll(dir / "a/b/c", 0777).ok()) << "an existing directory is no error";
  ::umask(old);
  WriteFile(dir / "a/f", "3");
  EXPECT_EQ(ReadWholeFile(dir / "a/f").value(), "3");

  // The path asked for is a/f/g, but the message names a/f, the element that is a file and blocks
  // the way.
  const Status inTheWay = MakeDirectoryAll(dir / "a/f/g", 0777);
  ASSERT_FALSE(inTheWay.ok());
  EXPECT_EQ(inTheWay.error().message, "mkdir " + (dir / "a/f") + ": not a directory");
  EXPECT_EQ(ReadWholeFile(dir / "none").error().message, "open " + (dir / "none") + ": no such file or directory");

  // The length is meant to outgrow a single small read buffer, and the zero byte in the middle
  // catches code that treats the content as a C string. The comparison covers all 200000 bytes.
  std::string big(200000, 'q');
  big[123456] = '\0';
  WriteFile(dir / "big", big);
  EXPECT_EQ(ReadWholeFile(dir / "big").value(), big);
}

// Files a user names are read only when they are regular files of bounded
// size: a device never ends, a FIFO waits for a writer, and both are refused
// before the first read.
TEST(ReadRegularFile, BoundedAndRegularOnly) {
  TempDir dir;
  // Ten and eleven bytes sit on either side of the limit of 10: the limit itself is still allowed,
  // and one byte more is refused instead of being cut off.
  WriteFile(dir / "ten", "0123456789");
  WriteFile(dir / "eleven", "0123456789a");
  // Nothing ever opens this pipe for writing, so an ordinary blocking open for reading would hang
  // the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir / "ten").c_str(), (dir / "link").c_str()), 0);
  struct Case {
    std::string path;
    size_t limit;
    // Holds the content or the error, so a single comparison in the loop covers both outcomes.
    Result<std::string> expected;
  };
  const auto failure = [](std::string text) -> Result<std::string> { return std::unexpected(Error(std::move(text))); };
  // The size that the system reports is not enough to enforce the limit. /proc/self/maps is a
  // regular file that reports size 0 and still yields more than ten bytes, so the bytes must be
  // counted while they are read.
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
  // A limit of 0 is a real limit and does not mean unlimited; an empty file fits it exactly.
  EXPECT_EQ(ReadRegularFile(dir / "empty", 0), "");
}


// One row of the replacement test. plant runs after out and elsewhere have been made and before
// the Directory is opened, and error is compared with the whole message, not a part of it.
struct ReplaceCase {
  const char* name;
  std::function<void(const TempDir&)> plant;  // what stands at dir/out/x.json before
  std::string error;                          // empty: replaced
};

TEST(Directory, ReplaceFileReplacesFilesAndLinksAndLeavesOtherEntriesAlone) {
  // The 500 bytes of the longer file would leave a tail behind the 11 bytes of "new content" if
  // the file were overwritten in place without being cut. Both links point into elsewhere, where
  // the loop can see whether a write went through them. An ASSERT inside a lambda leaves only the
  // lambda: the row still runs on, but the test is marked as failed.
  const ReplaceCase cases[] = {
      {"nothing there", [](const TempDir&) {}, ""},
      {"a longer file", [](const TempDir& d) { WriteFile(d / "out/x.json", std::string(500, 'z')); }, ""},
      {"a read-only file",
       [](const TempDir& d) {
         // The file's own mode must not matter, because a rename over it needs the right to write
         // in the directory, not in the file.
         WriteFile(d / "out/x.json", "old");
         ASSERT_TRUE(testing::MakeReadOnly(d / "out/x.json"));
       },
       ""},
      {"a link to a file elsewhere",
       [](const TempDir& d) { ASSERT_EQ(::symlink((d / "elsewhere/target").c_str(), (d / "out/x.json").c_str()), 0); },
       ""},
      {"a dangling link",
       [](const TempDir& d) { ASSERT_EQ(::symlink((d / "elsewhere/new").c_str(), (d / "out/x.json").c_str()), 0); },
       ""},
      {"a directory", [](const TempDir& d) { std::filesystem::create_directory(d / "out/x.json"); },
       "a directory is in the way"},
      {"a named pipe", [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "out/x.json").c_str(), 0644), 0); },
       "a named pipe is in the way"},
      {"a socket",
       [](const TempDir& d) {
         // Binding is what creates the entry in the file system. The entry stays after the
         // descriptor is closed, so no server has to be running during the check.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{.sun_family = AF_UNIX};
         const std::string path = d / "out/x.json";
         // sun_path is a short fixed array and copy adds no terminator. Being strictly shorter
         // leaves at least one of the zero bytes from the initializer to end the path.
         ASSERT_LT(path.size(), sizeof address.sun_path);
         path.copy(address.sun_path, path.size());
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       "a socket is in the way"},
  };
  // The file written at once, and written ahead then put in place: the same
  // checks and the same outcome.
  const std::pair<const char*, std::function<Status(const Directory&)>> ways[] = {
      {"ReplaceFile", [](const Directory& dir) { return dir.ReplaceFile("x.json", "new content", 0644); }},
      {"Prepare and Commit",
       [](const Directory& dir) {
         // A failure of Prepare is passed on as the Status, so the caller can compare one message
         // whichever step refused. The PreparedFile is gone when the lambda returns, before the
         // directory is listed.
         Result<PreparedFile> prepared = dir.Prepare("x.json", "new content", 0644);
         if (!prepared) return Status(prepared.error());
         return prepared->Commit("x.json");
       }},
  };
  for (const auto& [way, write] : ways)
  for (const auto& c : cases) {
    // Names the way in every failure message of this round. Each pairing of a way and a case also
    // gets a new TempDir, so nothing planted earlier can leak into the next.
    SCOPED_TRACE(way);
    TempDir d;
    std::filesystem::create_directory(d / "out");
    std::filesystem::create_directory(d / "elsewhere");
    WriteFile(d / "elsewhere/target", "keep");
    c.plant(d);
    // symlink_status looks at the entry itself and not at what a link leads to. With nothing
    // planted it gives not_found and does not throw.
    const auto before = std::filesystem::symlink_status(d / "out/x.json").type();
    Result<Directory> dir = Directory::Open(d / "out");
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    // Under 022 the requested 0644 survives whole. A stricter mask inherited from the shell could
    // take bits away and upset the mode check below.
    const mode_t old = ::umask(022);
    const Status error = write(*dir);
    ::umask(old);

    // The target still says "keep", so the link was replaced and not written through. The listing
    // on the next line covers the dangling link: a write through it would have created
    // elsewhere/new.
    EXPECT_EQ(ReadFile(d / "elsewhere/target"), "keep") << c.name;
    EXPECT_EQ(Entries(d / "elsewhere"), std::set<std::string>{"target"}) << c.name;
    EXPECT_EQ(Entries(d / "out"), std::set<std::string>{"x.json"}) << c.name << ": no temporary file left";
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // Status that is ok.
      EXPECT_TRUE(error.ok()) << c.name << ": " << error.error().message;
      // is_regular_file on the path alone would follow a link and pass although the link was still
      // there.
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(d / "out/x.json"))) << c.name;
      EXPECT_EQ(ReadFile(d / "out/x.json"), "new content") << c.name;
      EXPECT_EQ(FileMode(d / "out/x.json"), 0644u) << c.name;
    } else {
      ASSERT_FALSE(error.ok()) << c.name;
      EXPECT_EQ(error.error().message, c.error) << c.name;
      // A refusal must leave the obstacle standing: the directory, pipe or socket still has the
      // type noted before the write.
      EXPECT_EQ(std::filesystem::symlink_status(d / "out/x.json").type(), before) << c.name;
    }
  }
}

// A file written ahead stays out of sight under its temporary name, the old
// file untouched, until it is committed; one never committed goes without a
// trace, and one that was moved leaves that to its new owner.
TEST(Directory, PreparedFileAppearsOnlyWhenCommitted) {
  TempDir d;
  WriteFile(d / "x.json", "old record");
  Result<Directory> dir = Directory::Open(d.path());
  ASSERT_TRUE(dir.has_value());

  Result<PreparedFile> first = dir->Prepare("x.json", "new record", 0644);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // Copied now because first is about to be moved from and then overwritten, while the name is
  // needed again afterwards.
  const std::string temporary = first->TemporaryName();
  // The temporary file lies beside its target, so putting it in place is a rename within one
  // directory and never a copy between file systems.
  EXPECT_EQ(Entries(d.path()), (std::set<std::string>{"x.json", temporary}));
  // The leading dot hides the file from plain listings, and an ending other than .json keeps it
  // away from readers that pick records by that ending.
  EXPECT_TRUE(temporary.starts_with(".x.json.")) << temporary;
  EXPECT_FALSE(temporary.ends_with(".json")) << temporary;
  EXPECT_EQ(ReadFile(d / temporary), "new record");
  EXPECT_EQ(ReadFile(d / "x.json"), "old record");

  PreparedFile moved = std::move(*first);
  first = Fail("gone");  // the moved-from file is destroyed here and must not take the temporary file along
  EXPECT_EQ(Entries(d.path()), (std::set<std::string>{"x.json", temporary}));
  ASSERT_TRUE(moved.Commit("x.json").ok());
  EXPECT_EQ(ReadFile(d / "x.json"), "new record");
  EXPECT_EQ(Entries(d.path()), std::set<std::string>{"x.json"});
  // The first Commit used up the temporary file, so a second has nothing to put in place. It must
  // say so and leave the record alone.
  const Status again = moved.Commit("x.json");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(ReadFile(d / "x.json"), "new record");

  {
    // Two files are pending in this scope. Move assignment has to delete the one that dropped
    // already holds before it takes over other's, or the first would stay behind with no owner.
    // The closing brace then destroys both objects, and only the one that still owns a file has
    // something to remove.
    Result<PreparedFile> dropped = dir->Prepare("x.json", "never shown", 0644);
    ASSERT_TRUE(dropped.has_value());
    Result<PreparedFile> other = dir->Prepare("y.json", "never shown either", 0644);
    ASSERT_TRUE(other.has_value());
    *dropped = std::move(*other);  // the file it held goes now
    EXPECT_EQ(Entries(d.path()), (std::set<std::string>{"x.json", dropped->TemporaryName()}));
  }
  EXPECT_EQ(Entries(d.path()), std::set<std::string>{"x.json"});
  EXPECT_EQ(ReadFile(d / "x.json"), "new record");
}

// What stands at the name is looked at when the file is committed: a file
// put there after Prepare is replaced like any earlier record, and a
// directory or a named pipe is refused, with nothing left behind.
TEST(Directory, CommitLooksAtWhatAppearedAfterPrepare) {
  TempDir d;
  Result<Directory> dir = Directory::Open(d.path());
  ASSERT_TRUE(dir.has_value());

  Result<PreparedFile> file = dir->Prepare("x.json", "new record", 0644);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  // Written behind the Directory's back, after Prepare. If Commit relied on what Prepare had seen,
  // it would take the name for free.
  WriteFile(d / "x.json", "appeared meanwhile");
  ASSERT_TRUE(file->Commit("x.json").ok());
  EXPECT_EQ(ReadFile(d / "x.json"), "new record");

  Result<PreparedFile> blocked = dir->Prepare("y.json", "new record", 0644);
  ASSERT_TRUE(blocked.has_value()) << blocked.error().message;
  std::filesystem::create_directory(d / "y.json");
  // With a file inside, the test can tell a directory left alone from one that was removed and
  // made again.
  WriteFile(d / "y.json/inside", "kept");
  const Status refused = blocked->Commit("y.json");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "a directory is in the way");
  EXPECT_EQ(ReadFile(d / "y.json/inside"), "kept");

  Result<PreparedFile> piped = dir->Prepare("z.json", "new record", 0644);
  ASSERT_TRUE(piped.has_value()) << piped.error().message;
  ASSERT_EQ(::mkfifo((d / "z.json").c_str(), 0644), 0);
  const Status pipeRefused = piped->Commit("z.json");
  ASSERT_FALSE(pipeRefused.ok());
  EXPECT_EQ(pipeRefused.error().message, "a named pipe is in the way");
  EXPECT_EQ(std::filesystem::symlink_status(d / "z.json").type(), std::filesystem::file_type::fifo);
  // blocked and piped are still alive here, so their destructors cannot have done the cleaning: a
  // refused Commit removes its temporary file itself.
  EXPECT_EQ(Entries(d.path()), (std::set<std::string>{"x.json", "y.json", "z.json"})) << "no temporary file left";
}

// Failures of the write itself: the old file stays byte for byte, and no
// temporary file is left.
TEST(Directory, ReplaceFileThatFailsKeepsTheOldFile) {
  TempDir d;
  WriteFile(d / "x.json", "old record");
  const std::string tooLong(300, 'n');

  // A file-size limit fails the write part-way for any user, root included.
  // It is lifted again before the child reports on standard error, a file too.
  const testing::ChildResult limited = testing::RunInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft limit 4, hard limit unlimited: the hard one must stay high, or a process without
    // privileges could not raise the soft one again below. SIGXFSZ is ignored because its default
    // action would kill the child before write could return an error. Both settings apply to a
    // whole process, hence the child.
    rlimit limit{4, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Result<Directory> dir = Directory::Open(d.path());
    // The first four bytes fit under the limit and what follows is refused, so a partly written
    // temporary file exists when the error comes back and has to be removed.
    const Status error = dir->ReplaceFile("x.json", "a new record, longer than four bytes", 0644);
    limit.rlim_cur = RLIM_INFINITY;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    WriteStandardError(!error.ok() ? error.error().message : "replaced");
  });
  // Standard error is how the child hands back its result. "replaced" would appear here if the
  // write had wrongly succeeded.
  EXPECT_EQ(limited.stderrText, "write: file too large");
  EXPECT_EQ(ReadFile(d / "x.json"), "old record");
  EXPECT_EQ(Entries(d.path()), std::set<std::string>{"x.json"});

  Result<Directory> dir = Directory::Open(d.path());
  ASSERT_TRUE(dir.has_value());
  // The name has 305 bytes, more than the 255 that common file systems allow. The message speaks
  // of stat, so the look at the target comes before a temporary file is created.
  const Status longName = dir->ReplaceFile(tooLong + ".json", "x", 0644);
  ASSERT_FALSE(longName.ok());
  EXPECT_EQ(longName.error().message, "stat: file name too long");
  EXPECT_EQ(Entries(d.path()), std::set<std::string>{"x.json"});

}

#endif  // !_WIN32

// Faults a real file system does not produce on demand, made by an Env
// that passes everything else on to the system's.
struct Faults {
  // The defaults inject nothing, since SIZE_MAX never limits a real write. A case therefore names
  // just the fault it wants and leaves the rest alone.
  size_t writeChunk = SIZE_MAX;           // the most bytes one write takes
  size_t writeFailsAfter = SIZE_MAX;      // bytes written before writes fail: the disk is full
  bool closeFails = false;                // the file system reports the failed write at close
  bool renameFails = false;               // the rename is refused after the bytes are written
  int takenNames = 0;                     // exclusive creations that find their name taken
  bool noRandomBytes = false;             // the system's generator is not ready
};

// The faults reach the write path in layers: OpenDirectory wraps the real handle in a
// FaultyDirectory, whose CreateNewFile wraps the real file in a FaultyFile. Both wrappers refer
// back to this object for the faults and the counters, so it must outlive whatever was opened
// through it.
class FaultyEnv : public testing::EnvWrapper {
 public:
  explicit FaultyEnv(Faults faults) : faults(faults) {}

  SystemResult<std::unique_ptr<DirectoryHandle>> OpenDirectory(const std::string& path) const override {
    auto handle = EnvWrapper::OpenDirectory(path);
    if (!handle) return handle;
    return std::make_unique<FaultyDirectory>(std::move(*handle), *this);
  }
  bool RandomBytes(std::span<std::byte> bytes) const override {
    // With the fault set the buffer is left untouched and false is returned, so the caller has to
    // build its temporary name from something else.
    return !faults.noRandomBytes && EnvWrapper::RandomBytes(bytes);
  }

  const Faults faults;
  // Mutable because the overridden methods that record here are const. Names that are then refused
  // count too.
  mutable std::vector<std::string> triedNames;  // every temporary name asked for
  mutable size_t bytesWritten = 0;              // what reached the temporary file

 private:
  class FaultyFile : public WritableFile {
   public:
    FaultyFile(std::unique_ptr<WritableFile> file, const FaultyEnv& env) : file_(std::move(file)), env_(env) {}
    SystemResult<size_t> Write(std::string_view bytes) override {
      const Faults& f = env_.faults;
      // Tested before the subtraction below, which therefore cannot wrap: past this point
      // bytesWritten is less than writeFailsAfter.
      if (env_.bytesWritten >= f.writeFailsAfter) {
        return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
      }
      // Shortens the request so that the limit is hit exactly. With writeFailsAfter at 10, a first
      // write of 35 bytes is cut to 10 and succeeds as a short write; the caller comes back with
      // the rest and is told that the disk is full. With writeChunk at 3 the same 35 bytes take
      // eleven writes of 3 and one of 2.
      bytes = bytes.substr(0, std::min(f.writeChunk, f.writeFailsAfter - env_.bytesWritten));
      auto written = file_->Write(bytes);
      // Counts what the file below accepted, which may be less than what was offered.
      if (written) env_.bytesWritten += *written;
      return written;
    }
    std::error_code Close() override {
      // The real file is closed first even when a failure is to be reported. Otherwise the handle
      // would stay open, and Windows may refuse to delete a file that is still open. A real error
      // takes precedence over the made-up one.
      const std::error_code closed = file_->Close();
      if (!closed && env_.faults.closeFails) return std::make_error_code(std::errc::io_error);
      return closed;
    }

   private:
    std::unique_ptr<WritableFile> file_;
    const FaultyEnv& env_;
  };

  class FaultyDirectory : public testing::DirectoryHandleWrapper {
   public:
    FaultyDirectory(std::unique_ptr<DirectoryHandle> handle, const FaultyEnv& env)
        : DirectoryHandleWrapper(std::move(handle)), env_(env) {}
    SystemResult<std::unique_ptr<WritableFile>> CreateNewFile(std::string_view name, azd::FileMode mode) const override {
      // Recorded before the test, so the count includes the current try. With takenNames at 3 the
      // counts 1, 2 and 3 are refused and the fourth name goes through to the system.
      env_.triedNames.emplace_back(name);
      if (std::ssize(env_.triedNames) <= env_.faults.takenNames) {
        return std::unexpected(std::make_error_code(std::errc::file_exists));
      }
      auto file = DirectoryHandleWrapper::CreateNewFile(name, mode);
      if (!file) return file;
      return std::make_unique<FaultyFile>(std::move(*file), env_);
    }
    std::error_code Rename(std::string_view from, std::string_view to) const override {
      // Fails without calling the system, so the complete temporary file is still there under its
      // own name and the code under test has to remove it.
      if (env_.faults.renameFails) return std::make_error_code(std::errc::io_error);
      return DirectoryHandleWrapper::Rename(from, to);
    }
    // Takes the same fault as Rename, so the case holds whichever of the two calls puts the file
    // in place.
    std::error_code RenameIfAbsent(std::string_view from, std::string_view to) const override {
      if (env_.faults.renameFails) return std::make_error_code(std::errc::io_error);
      return DirectoryHandleWrapper::RenameIfAbsent(from, to);
    }

   private:
    const FaultyEnv& env_;
  };
};

// Whatever fails on the way, the old record stays byte for byte and no
// temporary file is left, even one that holds part of the new record.
TEST(Directory, ReplaceFileSurvivesFaultsOfTheSystem) {
  // 35 bytes long, so the disk that fills after 10 fails in the middle of the record and not at
  // its end.
  const std::string record = "a new record, longer than ten bytes";
  struct Case {
    const char* name;
    Faults faults;
    std::string error;  // empty: replaced
    size_t namesTried;
    size_t bytesWritten;  // into the temporary file
  };
  // Taken names lead to new tries, but not without end: three refusals are overcome by the fourth
  // name, while a hundred make it give up after nine, before a byte is written. Missing random
  // bytes are no error, and the first name made without them serves.
  const Case cases[] = {
      {"writes that take three bytes at a time", {.writeChunk = 3}, "", 1, record.size()},
      {"a disk that fills half-way", {.writeFailsAfter = 10}, "write: no space left on device", 1, 10},
      {"a write failure reported at close", {.closeFails = true}, "close: input/output error", 1, record.size()},
      {"a rename refused after the bytes were written", {.renameFails = true}, "rename: input/output error", 1,
       record.size()},
      {"temporary names already taken", {.takenNames = 3}, "", 4, record.size()},
      {"every temporary name taken", {.takenNames = 100}, "create a temporary file: file exists", 9, 0},
      {"no random bytes for the temporary name", {.noRandomBytes = true}, "", 1, record.size()},
  };
  for (const bool ahead : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(ahead ? "Prepare and Commit" : "ReplaceFile");
    TempDir d;
    WriteFile(d / "x.json", "old record");
    // Declared before dir, so it is destroyed after it; the Directory and the handles below it
    // keep using this object until then.
    FaultyEnv env(c.faults);
    Result<Directory> dir = Directory::Open(d.path(), &env);
    ASSERT_TRUE(dir.has_value()) << c.name;
    Status error;
    // Creating, writing and closing fail in Prepare, the rename in Commit. Both errors end up in
    // the same variable, so one table serves both ways.
    if (!ahead) {
      error = dir->ReplaceFile("x.json", record, 0644);
    } else if (Result<PreparedFile> prepared = dir->Prepare("x.json", record, 0644)) {
      error = prepared->Commit("x.json");
    } else {
      // A variable declared in the condition of an if is still in scope in its else branch, so the
      // failed result can be read here. It is destroyed after this branch, before the directory is
      // listed.
      error = prepared.error();
    }

    EXPECT_EQ(Entries(d.path()), std::set<std::string>{"x.json"}) << c.name << ": no temporary file left";
    EXPECT_EQ(env.triedNames.size(), c.namesTried) << c.name;
    EXPECT_EQ(env.bytesWritten, c.bytesWritten) << c.name;
    // Putting the names in a set merges duplicates, so equal sizes mean that no name was tried
    // twice. Trying a taken name again would waste one of the limited tries.
    EXPECT_EQ(std::set<std::string>(env.triedNames.begin(), env.triedNames.end()).size(), env.triedNames.size())
        << c.name << ": each try has a name of its own";
    for (const std::string& name : env.triedNames) {
      EXPECT_TRUE(name.starts_with(".x.json.") && name.ends_with(".tmp")) << c.name << ": " << name;
    }
    if (c.error.empty()) {
      EXPECT_TRUE(error.ok()) << c.name << ": " << error.error().message;
      EXPECT_EQ(ReadFile(d / "x.json"), record) << c.name;
    } else {
      ASSERT_FALSE(error.ok()) << c.name;
      EXPECT_EQ(error.error().message, c.error) << c.name;
      EXPECT_EQ(ReadFile(d / "x.json"), "old record") << c.name;
    }
  }
}

#ifndef _WIN32

TEST(Directory, ReplaceFileInAReadOnlyDirectoryKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory; the size limit covers root";
  TempDir d;
  WriteFile(d / "x.json", "old record");
  Result<Directory> dir = Directory::Open(d.path());
  ASSERT_TRUE(dir.has_value());
  // Done after Open, so the refusal comes from creating the temporary file and not from opening
  // the directory. That step fails before the old record is touched. The mode is put back before
  // the first check that could leave the test, so that TempDir can empty the directory.
  ASSERT_EQ(::chmod(d.path().c_str(), 0555), 0);
  const Status readOnly = dir->ReplaceFile("x.json", "new", 0644);
  ::chmod(d.path().c_str(), 0755);
  ASSERT_FALSE(readOnly.ok());
  EXPECT_EQ(readOnly.error().message, "create a temporary file: permission denied");
  EXPECT_EQ(ReadFile(d / "x.json"), "old record");
}

// Writing a file into a directory needs the right to write there, not to
// list it.
TEST(Directory, ADirectoryThatCannotBeListedIsWrittenInto) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every directory";
  TempDir d;
  std::filesystem::create_directory(d / "out");
  // 0300 gives the owner the right to write and to search but not to read, so opening the
  // directory in the ordinary way, for reading, would be refused.
  ASSERT_EQ(::chmod((d / "out").c_str(), 0300), 0);
  Result<Directory> dir = Directory::Open(d / "out");
  // A failed Open is folded into the Status instead of being asserted at once, because the mode
  // must be restored before the test can end or read the result.
  const Status error = dir ? dir->ReplaceFile("x.json", "content", 0644) : Status(dir.error());
  ::chmod((d / "out").c_str(), 0755);
  EXPECT_TRUE(error.ok()) << error.error().message;
  EXPECT_EQ(ReadFile(d / "out/x.json"), "content");
}

// A directory renamed away after it was opened still gets the writes: the
// path is not looked up again.
TEST(Directory, WritesFollowTheOpenedDirectoryNotItsPath) {
  TempDir d;
  std::filesystem::create_directory(d / "out");
  Result<Directory> dir = Directory::Open(d / "out");
  ASSERT_TRUE(dir.has_value());
  std::filesystem::rename(d / "out", d / "moved");
  std::filesystem::create_directory(d / "elsewhere");
  // The old path now leads somewhere else that can be written to. Code that looked the path up
  // again would succeed without complaint and put the file in elsewhere, which is what the last
  // two checks tell apart.
  ASSERT_EQ(::symlink((d / "elsewhere").c_str(), (d / "out").c_str()), 0);
  ASSERT_TRUE(dir->ReplaceFile("x.json", "content", 0644).ok());
  EXPECT_EQ(ReadFile(d / "moved/x.json"), "content");
  EXPECT_EQ(Entries(d / "elsewhere"), std::set<std::string>{});
}

TEST(Directory, MakeOwnCreatesOrTakesOnlyTheUsersRealDirectory) {
  TempDir d;
  const mode_t old = ::umask(022);
  // a and a/b do not exist yet, so MakeOwn has to create the parents as well. Under the mask 022
  // the requested 0777 becomes 0755.
  Result<Directory> made = Directory::MakeOwn(d / "a/b/run_1_0", 0777);
  ::umask(old);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(FileMode(d / "a/b/run_1_0"), 0755u);
  ASSERT_TRUE(made->ReplaceFile("x.json", "one", 0644).ok());
  EXPECT_EQ(ReadFile(d / "a/b/run_1_0/x.json"), "one");
  EXPECT_TRUE(Directory::MakeOwn(d / "a/b/run_1_0", 0777).has_value()) << "the user's own existing directory";

  std::filesystem::create_directory(d / "elsewhere");
  // This link leads to a real directory that the user owns, so checking only what lies behind it
  // would accept it. The link itself has to be looked at. The next one leads nowhere, and nothing
  // may be created at its target.
  ASSERT_EQ(::symlink((d / "elsewhere").c_str(), (d / "run_1_1").c_str()), 0);
  ASSERT_EQ(::symlink((d / "none").c_str(), (d / "run_1_2").c_str()), 0);
  WriteFile(d / "run_1_3", "a file");
  const std::pair<std::string, std::string> refused[] = {
      {d / "run_1_1", d / "run_1_1" + " is a symbolic link"},
      {d / "run_1_2", d / "run_1_2" + " is a symbolic link"},
      {d / "run_1_3", "open " + (d / "run_1_3") + ": not a directory"},
  };
  for (const auto& [path, error] : refused) {
    Result<Directory> dir = Directory::MakeOwn(path, 0777);
    ASSERT_FALSE(dir.has_value()) << path;
    EXPECT_EQ(dir.error().message, error);
  }
  EXPECT_EQ(Entries(d / "elsewhere"), std::set<std::string>{});
  // exists follows links, but none is the target itself, so this shows directly that run_1_2 was
  // not used to create it.
  EXPECT_FALSE(std::filesystem::exists(d / "none"));

  // Another user's directory: made here as root, or found as /tmp otherwise.
  std::string foreign = "/tmp";
  if (::geteuid() == 0) {
    foreign = d / "run_1_4";
    std::filesystem::create_directory(foreign);
    // Giving a directory away takes root's rights. Root could not use /tmp for this check, since
    // /tmp normally belongs to root.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  Result<Directory> other = Directory::MakeOwn(foreign, 0777);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message, foreign + " is owned by another user");
}

TEST(ExecutablePath, NamesThisTestProgram) {
  const std::string path = ExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  // This is the file name of the built test program, so renaming the test target means changing it
  // here and in the Windows test.
  EXPECT_EQ(BaseName(path), "os_os_services_test");
}

TEST(Environment, SetAndGet) {
  // The value contains an equals sign, so the test also shows that only the first one in an entry
  // separates name from value.
  ASSERT_TRUE(SetEnvironmentVariable("AZD_OS_SERVICES_TEST", "v=1").ok());
  EXPECT_EQ(GetEnvironmentVariable("AZD_OS_SERVICES_TEST"), "v=1");
  ::unsetenv("AZD_OS_SERVICES_TEST");
  // An unset variable has no value at all, which keeps it apart from one that is set to an empty
  // string.
  EXPECT_FALSE(GetEnvironmentVariable("AZD_OS_SERVICES_TEST").has_value());
}

#else  // _WIN32

// The system's texts of Windows for the conditions callers act on, in the
// lines a user reads.
TEST(QueryPath, ExistsMissingOrFailedOnWindows) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  EXPECT_EQ(QueryPath(dir.path()).state, PathQuery::State::Exists);
  EXPECT_EQ(QueryPath(dir / "file").state, PathQuery::State::Exists);
  const PathQuery missing = QueryPath(dir / "none");
  EXPECT_EQ(missing.state, PathQuery::State::Missing);
  // The expected text is made from the system's error code and not spelled out, so the test does
  // not depend on the wording Windows uses.
  EXPECT_EQ(missing.error, "stat " + (dir / "none") + ": " + WindowsErrorText(testing::kWindowsFileNotFound));
  // Windows uses a different code when an element before the last is the trouble. Both codes have
  // to count as Missing, while each keeps its own text.
  const PathQuery below = QueryPath(dir / "file/x");
  EXPECT_EQ(below.state, PathQuery::State::Missing);
  EXPECT_EQ(below.error, "stat " + (dir / "file/x") + ": " + WindowsErrorText(testing::kWindowsPathNotFound));
}

TEST(Files, ReadWriteAndMakeDirectoriesOnWindows) {
  TempDir dir;
  // The name mixes both separators and holds UTF-8 bytes, so a conversion through the narrow code
  // page would create a directory with another name. Each hex escape ends at the t or the slash
  // after it; a following letter from a to f would be read as part of the number.
  const std::string nested = dir / "a\\\xC3\xA9t\xC3\xA9/c";  // a\été/c
  ASSERT_TRUE(MakeDirectoryAll(nested, 0777).ok());
  EXPECT_TRUE(std::filesystem::is_directory(U8Path(nested)));
  EXPECT_TRUE(MakeDirectoryAll(nested, 0777).ok()) << "an existing directory is no error";
  WriteFile(dir / "a/f", "3\n4\r\n");
  EXPECT_EQ(ReadWholeFile(dir / "a/f").value(), "3\n4\r\n") << "bytes as they are, no text mode";
  const Status inTheWay = MakeDirectoryAll(dir / "a/f/g", 0777);
  ASSERT_FALSE(inTheWay.ok());
  EXPECT_EQ(inTheWay.error().message, "mkdir " + (dir / "a/f") + ": not a directory");
  EXPECT_EQ(ReadWholeFile(dir / "none").error().message,
            "open " + (dir / "none") + ": " + WindowsErrorText(testing::kWindowsFileNotFound));
}

TEST(ReadRegularFile, BoundedAndRegularOnlyOnWindows) {
  TempDir dir;
  WriteFile(dir / "ten", "0123456789");
  WriteFile(dir / "eleven", "0123456789a");
  // Windows may refuse to create links without a special right, so the case that needs one is
  // added below only when this worked.
  const bool linked = MakeSymbolicLink(dir / "ten", dir / "link");
  struct Case {
    std::string path;
    size_t limit;
    Result<std::string> expected;
  };
  const auto failure = [](std::string text) -> Result<std::string> { return std::unexpected(Error(std::move(text))); };
  // NUL is a device name that Windows recognizes without any such file in the directory. It plays
  // the part that /dev/zero has on POSIX.
  std::vector<Case> cases = {
      {dir / "ten", 10, "0123456789"},
      {dir / "ten", 100, "0123456789"},
      {dir / "eleven", 10, failure("read " + (dir / "eleven") + ": file too large (more than 10 bytes)")},
      {"NUL", 10, failure("read NUL: not a regular file")},
      {dir.path(), 10, failure("read " + dir.path() + ": is a directory")},
      {dir / "none", 10, failure("open " + (dir / "none") + ": " + WindowsErrorText(testing::kWindowsFileNotFound))},
  };
  if (linked) cases.push_back({dir / "link", 10, "0123456789"});  // a link to a regular file is that file
  for (const auto& c : cases) {
    const Result<std::string> read = ReadRegularFile(c.path, c.limit);
    EXPECT_EQ(read, c.expected) << c.path << ": " << (read ? *read : read.error().message);
  }
}

TEST(Directory, ReplaceFileReplacesFilesAndLinksAndLeavesDirectoriesAloneOnWindows) {
  struct Case {
    const char* name;
    std::function<bool(const TempDir&)> plant;  // what stands at dir/out/x.json before; false: cannot be made
    std::string error;                          // empty: replaced
  };
  // Pipes and sockets are left out, and plant returns a bool because links cannot be made on each
  // machine. Apart from the file mode, the checks are the same as in the POSIX test.
  const Case cases[] = {
      {"nothing there", [](const TempDir&) { return true; }, ""},
      {"a longer file", [](const TempDir& d) { WriteFile(d / "out/x.json", std::string(500, 'z')); return true; }, ""},
      // Replaced as on POSIX, where a rename needs no right to the file.
      {"a read-only file",
       [](const TempDir& d) {
         WriteFile(d / "out/x.json", "old");
         return testing::MakeReadOnly(d / "out/x.json");
       },
       ""},
      {"a link to a file elsewhere",
       [](const TempDir& d) { return MakeSymbolicLink(d / "elsewhere/target", d / "out/x.json"); }, ""},
      {"a dangling link", [](const TempDir& d) { return MakeSymbolicLink(d / "elsewhere/new", d / "out/x.json"); },
       ""},
      {"a directory",
       [](const TempDir& d) { return std::filesystem::create_directory(U8Path(d / "out/x.json")); },
       "a directory is in the way"},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::filesystem::create_directory(U8Path(d / "out"));
    std::filesystem::create_directory(U8Path(d / "elsewhere"));
    WriteFile(d / "elsewhere/target", "keep");
    // A setup that this machine does not allow is reported and skipped; it says nothing about
    // ReplaceFile and must not fail the test.
    if (!c.plant(d)) {
      std::cout << c.name << ": cannot be made here, not tried\n";
      continue;
    }
    const auto before = std::filesystem::symlink_status(U8Path(d / "out/x.json")).type();
    Result<Directory> dir = Directory::Open(d / "out");
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    const Status error = dir->ReplaceFile("x.json", "new content", 0644);

    EXPECT_EQ(ReadFile(d / "elsewhere/target"), "keep") << c.name;
    EXPECT_EQ(Entries(d / "elsewhere"), std::set<std::string>{"target"}) << c.name;
    EXPECT_EQ(Entries(d / "out"), std::set<std::string>{"x.json"}) << c.name << ": no temporary file left";
    if (c.error.empty()) {
      EXPECT_TRUE(error.ok()) << c.name << ": " << error.error().message;
      // Looks at the entry itself, so a link that was written through instead of replaced does not
      // pass.
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(U8Path(d / "out/x.json"))))
          << c.name;
      EXPECT_EQ(ReadFile(d / "out/x.json"), "new content") << c.name;
    } else {
      ASSERT_FALSE(error.ok()) << c.name;
      EXPECT_EQ(error.error().message, c.error) << c.name;
      EXPECT_EQ(std::filesystem::symlink_status(U8Path(d / "out/x.json")).type(), before) << c.name;
    }
  }
}

// The opened directory cannot be renamed away while it is open, so the path
// it was opened by keeps naming it and the writes land there.
TEST(Directory, AnOpenDirectoryStaysWhereItIs) {
  TempDir d;
  std::filesystem::create_directory(U8Path(d / "out"));
  Result<Directory> dir = Directory::Open(d / "out");
  ASSERT_TRUE(dir.has_value());
  std::error_code renamed;
  // The overload with an error_code is used because the refusal is the expected result and must
  // not throw. The next check is true when the rename failed.
  std::filesystem::rename(U8Path(d / "out"), U8Path(d / "moved"), renamed);
  EXPECT_TRUE(renamed) << "the directory was renamed while open";
  ASSERT_TRUE(dir->ReplaceFile("x.json", "content", 0644).ok());
  EXPECT_EQ(ReadFile(d / "out/x.json"), "content");
}

TEST(Directory, MakeOwnCreatesOrTakesOnlyTheUsersRealDirectoryOnWindows) {
  TempDir d;
  Result<Directory> made = Directory::MakeOwn(d / "a/b/run_1_0", 0777);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  ASSERT_TRUE(made->ReplaceFile("x.json", "one", 0644).ok());
  EXPECT_EQ(ReadFile(d / "a/b/run_1_0/x.json"), "one");
  EXPECT_TRUE(Directory::MakeOwn(d / "a/b/run_1_0", 0777).has_value()) << "the user's own existing directory";

  WriteFile(d / "run_1_3", "a file");
  // A vector and not an array, since the two link rows are added only where links can be made. The
  // plain file is refused when it is opened as a directory.
  std::vector<std::pair<std::string, std::string>> refused = {
      {d / "run_1_3", "open " + (d / "run_1_3") + ": " + WindowsErrorText(testing::kWindowsDirectoryNameInvalid)},
  };
  std::filesystem::create_directory(U8Path(d / "elsewhere"));
  if (MakeSymbolicLink(d / "elsewhere", d / "run_1_1", true)) {
    refused.push_back({d / "run_1_1", d / "run_1_1" + " is a symbolic link"});
  }
  // The target does not exist, so the kind of link that Windows wants to know at creation cannot
  // be read from it and has to be stated.
  if (MakeSymbolicLink(d / "none", d / "run_1_2", true)) {
    refused.push_back({d / "run_1_2", d / "run_1_2" + " is a symbolic link"});
  }
  for (const auto& [path, error] : refused) {
    Result<Directory> dir = Directory::MakeOwn(path, 0777);
    ASSERT_FALSE(dir.has_value()) << path;
    EXPECT_EQ(dir.error().message, error);
  }
  // An empty listing shows that refusing the link left no file in the directory behind it.
  EXPECT_EQ(Entries(d / "elsewhere"), std::set<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(U8Path(d / "none")));
}

TEST(ExecutablePath, NamesThisTestProgramOnWindows) {
  const std::string path = ExecutablePath();
  ASSERT_FALSE(path.empty());
  // An absolute path here starts with a drive or a share, so the check for a leading slash in the
  // POSIX test would not do.
  EXPECT_TRUE(IsAbsolutePath(path)) << path;
  EXPECT_EQ(BaseName(path), "os_os_services_test.exe");
  // A path cut short or converted wrongly could still end in the right name, so the file is also
  // looked up on the disk.
  EXPECT_TRUE(std::filesystem::is_regular_file(U8Path(path))) << path;
}

TEST(Environment, SetAndGetOnWindows) {
  ASSERT_TRUE(SetEnvironmentVariable("AZD_OS_SERVICES_TEST", "v=1").ok());
  EXPECT_EQ(GetEnvironmentVariable("AZD_OS_SERVICES_TEST"), "v=1");
  // Removes the variable through the layer itself, where the POSIX test calls the system's
  // unsetenv, so this run covers that function as well.
  ASSERT_TRUE(UnsetEnvironmentVariable("AZD_OS_SERVICES_TEST").ok());
  EXPECT_FALSE(GetEnvironmentVariable("AZD_OS_SERVICES_TEST").has_value());
}

#endif  // _WIN32

}  // namespace
}  // namespace azd
