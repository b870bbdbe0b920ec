/*
 * These tests check how log messages are quoted, stamped with local time, filtered by level,
 * batched and masked. The quoting, line and time tests compare returned strings directly, while
 * the others log through the public calls into a file and read it back with the fixture's Lines().
 * Output, threshold and performance mode are shared by the whole process, so the fixture resets
 * them after each test. Registered secrets cannot be reset that way, so the tests that need them
 * use texts of their own.
 */
#include "log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/perf_log.h"
#include "tests/support/environment.h"
#include "tests/support/system_files.h"
#include "tests/support/temp_dir.h"

namespace azd {

// A value that counts how often it is turned into text, to prove that a line
// below the threshold formats nothing.
struct CountedValue {
  // A pointer, so that conversions made through a const value or a copy of it still add up in the
  // test's one counter.
  int* conversions;
};
inline std::string ToText(const CountedValue& value) {
  ++*value.conversions;
  return "counted";
}

namespace {

using testing::NotFoundText;
using testing::ReadFile;
using testing::TempDir;

struct QuoteCase {
  const char* name;
  std::string message;
  std::string expected;
};

TEST(LogQuoting, BareOrQuotedWithEscapes) {
  const QuoteCase cases[] = {
      {"every bare character", "AZaz09+-./@^_", "AZaz09+-./@^_"},
      {"blank needs quotes", "Discovery done", "\"Discovery done\""},
      {"other ASCII punctuation needs quotes", "a%b", "\"a%b\""},
      {"colon needs quotes", "a:b", "\"a:b\""},
      {"windows path doubles backslashes", "Log file: C:\\out\\x.log", "\"Log file: C:\\\\out\\\\x.log\""},
      {"trailing line feed", "Credential file must be specified\n", "\"Credential file must be specified\\n\""},
      {"double quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"named control escapes", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other control bytes", std::string("a\x00\x01\x1b\x7f", 5), "\"a\\x00\\x01\\x1b\\x7f\""},
      {"invalid byte", "a\xff", "\"a\\xff\""},
      {"overlong encoding", "\xc0\x80", "\"\\xc0\\x80\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"truncated sequence", "\xe2\x82", "\"\\xe2\\x82\""},
      {"printable non-ASCII unchanged", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"replacement character is printable", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"C1 control", "\xc2\x85", "\"\\u0085\""},
      {"no-break space", "a\xc2\xa0", "\"a\\u00a0\""},
      {"soft hyphen (format)", "\xc2\xad", "\"\\u00ad\""},
      {"line separator", "\xe2\x80\xa8", "\"\\u2028\""},
      {"unassigned code point", "\xcd\xb8", "\"\\u0378\""},
      {"private use", "\xee\x80\x80", "\"\\ue000\""},
      {"above U+FFFF, not printable", "\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
      {"tag character", "\xf3\xa0\x80\x81", "\"\\U000e0001\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteLogMessage(c.message), c.expected) << c.name;
}

TEST(LogLine, PairsAndTheEmptyMessage) {
  EXPECT_EQ(FormatLogLine("2024-06-10T06:13:20Z", LogLevel::Info, "azure-discovery starts"),
            "time=\"2024-06-10T06:13:20Z\" level=info msg=\"azure-discovery starts\"\n");
  // The time is quoted even when it is a plain "T", while the message is quoted only if it holds a
  // character outside the bare set.
  EXPECT_EQ(FormatLogLine("T", LogLevel::Error, "Discovery-done"), "time=\"T\" level=error msg=Discovery-done\n");
  EXPECT_EQ(FormatLogLine("T", LogLevel::Debug, "x y"), "time=\"T\" level=debug msg=\"x y\"\n");
  // An empty message leaves out the whole msg pair; a lone line feed is a message.
  EXPECT_EQ(FormatLogLine("T", LogLevel::Info, ""), "time=\"T\" level=info\n");
  // The line feed in the message is escaped, so the one real line feed still marks the end of the
  // entry.
  EXPECT_EQ(FormatLogLine("T", LogLevel::Info, "\n"), "time=\"T\" level=info msg=\"\\n\"\n");
}

class LogTimeZone : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "Windows takes local time from the system's time zone (GetDynamicTimeZoneInformation), "
                    "never from TZ, and a test cannot change that zone for its own process";
#endif
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    // A variable that was not set is removed again instead of being set to empty, since the two
    // can select different zones. The tzset call after it makes the C library take up the restored
    // value.
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Changes TZ for the whole process and leaves it changed; TearDown puts it back. tzset has to
  // come before the formatting so that the new zone is in force.
  static std::string At(const char* zone, std::time_t when) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    return FormatLogTime(when);
  }

 private:
  // Empty when TZ was not set before the test, which differs from TZ set to an empty text.
  std::optional<std::string> saved_;
};

TEST_F(LogTimeZone, LocalTimeInRFC3339WithZOrOffset) {
  const std::time_t when = 1718000000;  // 2024-06-10T06:13:20Z
  EXPECT_EQ(At("UTC0", when), "2024-06-10T06:13:20Z");
  // POSIX zone strings count hours west of UTC as positive, so -5:30 means 5:30 east: 06:13:20
  // plus 5:30 is 11:43:20.
  EXPECT_EQ(At("<+0530>-5:30", when), "2024-06-10T11:43:20+05:30");
  EXPECT_EQ(At("<-0330>3:30", when), "2024-06-10T02:43:20-03:30");
  // Ten hours west of 06:13:20 falls on the evening before, so the date has to change along with
  // the hour.
  EXPECT_EQ(At("<-10>10", when), "2024-06-09T20:13:20-10:00");
  EXPECT_EQ(At("<+14>-14", when), "2024-06-10T20:13:20+14:00");
  EXPECT_EQ(At("UTC0", 0), "1970-01-01T00:00:00Z");
}

// Sends the log to a file for one test, restoring standard error and the
// threshold afterwards.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "log.txt";
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with its lines
    // landing elsewhere.
    ASSERT_TRUE(SetLogOutputFile(path_).ok());
  }
  void TearDown() override {
    // TearDown runs before the fixture's members are destroyed, so the log leaves the file before
    // dir_ goes.
    SetLogOutputFd(STDERR_FILENO);
    SetLogLevel(LogLevel::Info);
    perfLogEnabled = false;
  }
  // The lines written so far, each without its time pair, which is checked.
  std::vector<std::string> Lines() const {
    static const std::regex kTime(R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" )re");
    std::vector<std::string> lines;
    std::string content = ReadFile(path_);
    size_t start = 0;
    // Each pass takes the text up to the next line feed and moves start just past it. When the
    // loop ends, start equals the file's size only if the last line was complete; an empty file
    // passes too and gives no lines.
    for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = content.substr(start, end - start);
      std::smatch m;
      EXPECT_TRUE(std::regex_search(line, m, kTime)) << line;
      // The suffix is what follows the matched time pair, so callers compare texts that begin with
      // "level=".
      lines.push_back(m.suffix());
    }
    EXPECT_EQ(start, content.size()) << "the last line has no line feed";
    return lines;
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(LogCapture, ThresholdDecidesWhichLinesAreWritten) {
  SetLogLevel(LogLevel::Info);
  LogErrorf("%v must be specified\n", "Credential file");
  LogInfo("Log file:", "/tmp/x.log");
  LogDebug("hidden");
  LogDebugf("hidden %v", 1);
  // The threshold applies at the moment of each call: lowering it lets the next debug line through
  // but does not bring back the two dropped above.
  SetLogLevel(LogLevel::Debug);
  LogDebugf("Got '%v' instance IDs from input file '%v'", 3, "ids.txt");
  LogError("plain", 7, "words");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "level=error msg=\"Credential file must be specified\\n\"",
                         "level=info msg=\"Log file: /tmp/x.log\"",
                         "level=debug msg=\"Got '3' instance IDs from input file 'ids.txt'\"",
                         "level=error msg=\"plain 7 words\"",
                     }));
}

TEST_F(LogCapture, PerformanceLinesFollowTheModeAndThreshold) {
  // With the mode on, performance lines are logged at info with a "PerfLog - " prefix, so they
  // pass the info threshold.
  perfLogEnabled = true;
  PerfDebugf("%v of %v", 2, 5);
  PerfLog("Scan", "took", 12);
  // With the mode off, the same calls log at debug without the prefix and need the debug
  // threshold.
  perfLogEnabled = false;
  SetLogLevel(LogLevel::Debug);
  PerfDebugf("%v of %v", 2, 5);
  PerfLog("Scan", "took", 12);
  SetLogLevel(LogLevel::Info);
  // Mode off and threshold at info: this line is dropped, which is why four lines are expected
  // from five calls.
  PerfDebugf("%v of %v", 2, 5);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "level=info msg=\"PerfLog - 2 of 5\"",
                         "level=info msg=\"PerfLog - Scan took 12\"",
                         "level=debug msg=\"2 of 5\"",
                         "level=debug msg=\"Scan took 12\"",
                     }));
}

TEST_F(LogCapture, NothingIsFormattedBelowTheThreshold) {
  int conversions = 0;
  const CountedValue value{&conversions};
  SetLogLevel(LogLevel::Info);
  // The performance mode is off here, so these two calls count as debug lines and fall below the
  // threshold like the two after them.
  PerfDebugf("%v", value);
  PerfLog(value);
  LogDebugf("%v", value);
  LogDebug(value);
  EXPECT_EQ(conversions, 0);
  // The control case: a line that is written converts its value, and does so exactly once.
  LogInfof("%v", value);
  EXPECT_EQ(conversions, 1);
}

TEST_F(LogCapture, FileIsAppendedToAndCreatedWith0644) {
  LogInfo("first");
  // Moving the output away and back opens the same file a second time; "first" survives only if
  // opening appends instead of truncating.
  SetLogOutputFd(STDERR_FILENO);
  ASSERT_TRUE(SetLogOutputFile(path_).ok());
  LogInfo("second");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"level=info msg=first", "level=info msg=second"}));

  // The umask is fixed so that the result does not depend on the caller's: 0644 under 022 stays
  // 0644, while 077 would leave 0600. It applies to the whole process, so it is restored as soon
  // as the file exists.
  const mode_t old = ::umask(022);
  const std::string fresh = dir_ / "fresh.log";
  ASSERT_TRUE(SetLogOutputFile(fresh).ok());
  ::umask(old);
  EXPECT_TRUE(testing::HasFileMode(fresh, 0644u));
}

TEST_F(LogCapture, UnopenableFileLeavesTheOutputUnchanged) {
  // The directory "missing" was not created, so the open fails, and the log must keep writing to
  // the file set up by the fixture.
  const Status error = SetLogOutputFile(dir_ / "missing/x.log");
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().message, "open " + (dir_ / "missing/x.log") + ": " + NotFoundText(true));
  LogInfo("still here");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"level=info msg=\"still here\""}));
}

TEST_F(LogCapture, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 200;
  const std::string payload(3000, 'x');  // long enough that a split write would show
  {
    // The inner scope matters: leaving it destroys the vector, which joins each jthread, so the
    // lines are all logged before the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it; payload can be a reference
      // because it outlives the threads.
      threads.emplace_back([t, &payload] {
        for (int i = 0; i < kLinesEach; ++i) LogInfof("%v-%v-%v", t, i, payload);
      });
    }
  }
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
  const std::regex kWhole("level=info msg=\\d+-\\d+-x{3000}");
  for (const std::string& line : lines) ASSERT_TRUE(std::regex_match(line, kWhole)) << line.substr(0, 80);
}

// Lines logged under a batch reach the output later, together, and exactly
// as they would have without it: every thread's lines in the order logged.
TEST_F(LogCapture, BatchedLinesAreWrittenInOrderWhenTheLastBatchEnds) {
  LogInfo("before");
  {
    // While this batch lives, lines from the whole process are held back, not just those of the
    // thread that made it.
    LogBatch outer;
    LogInfo("one");
    {
      // The inner batch ends first, and its end must not write anything, because the outer one is
      // still alive.
      LogBatch inner;
      // Joined at once, so this line is certain to be logged between "one" and "two" and the
      // expected order is fixed.
      std::jthread([] { LogError("from another thread"); }).join();
      LogInfo("two");
    }
    EXPECT_EQ(Lines(), (std::vector<std::string>{"level=info msg=before"})) << "held while a batch lives";
    LogDebug("below the threshold");
  }
  LogInfo("after");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"level=info msg=before", "level=info msg=one",
                                               "level=error msg=\"from another thread\"", "level=info msg=two",
                                               "level=info msg=after"}));
}

// A long batch does not hold its lines without bound, and switching the
// output sends what was held to the output it was logged for.
TEST_F(LogCapture, BatchWritesWhatItHoldsAtItsSizeAndWhenTheOutputChanges) {
  const std::string payload(1000, 'x');
  const std::string second = dir_ / "second.log";
  {
    LogBatch batch;
    size_t logged = 0;
    while (Lines().empty()) {
      // Keeps the loop finite: if nothing has reached the file after twice the batch size in
      // payload, the test fails here.
      ASSERT_LT(logged * payload.size(), 2 * kLogBatchBytes) << "nothing written yet";
      LogInfof("%v-%v", logged++, payload);
    }
    // The opposite bound: the first write must not come much before a full batch has gathered,
    // with one payload of slack.
    EXPECT_GE(logged * payload.size(), kLogBatchBytes - payload.size());
    // Logged after the write that ended the loop, so it is held again and is still pending when
    // the output changes.
    LogInfo("held");
    ASSERT_TRUE(SetLogOutputFile(second).ok());
    LogInfo("to the second file");
    const std::vector<std::string> first = Lines();
    // The loop's lines plus "held": the write that ended the loop left none of them behind, and
    // the switch brought the last one.
    ASSERT_EQ(first.size(), logged + 1);
    EXPECT_EQ(first.back(), "level=info msg=held");
    // The second file's line is still held, since the batch lives on across the switch; it is
    // written when the scope closes.
    EXPECT_EQ(ReadFile(second), "");
  }
  const std::string content = ReadFile(second);
  EXPECT_TRUE(content.ends_with("level=info msg=\"to the second file\"\n")) << content;
}

// Secrets registered with the logger are masked in every line that would
// carry them, however the message was made. Each test registers secrets of
// its own: they stay registered for the rest of the process.
TEST_F(LogCapture, RegisteredSecretsAreMaskedInEveryLine) {
  RegisterLogSecret("Tok3n-AAAA");
  RegisterLogSecret("Tok3n-AAAA-longer");  // holds the first: masked whole, not as "***-longer"
  // Quoting turns the quote, backslash and line feed into escapes, so a search for the raw secret
  // would no longer find it afterwards.
  RegisterLogSecret("q\"uo\\te\nd");          // masked before the message is quoted
  RegisterLogSecret("ab1");                // too short to mask without garbling innocent text
  RegisterLogSecret("");
  // The secret comes in through an error's text and occurs twice; both places must be masked.
  LogErrorf("sign-in failed: %v", Error("bad Tok3n-AAAA and Tok3n-AAAA again"));
  LogInfo("header", "Bearer Tok3n-AAAA-longer");
  // "ab1" occurs inside "tab1" and "cab1", and both words must come out unchanged.
  LogInfof("tab1 cab1 %v", "q\"uo\\te\nd");
  LogInfo("Tok3n-AAAA");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "level=error msg=\"sign-in failed: bad *** and *** again\"",
                         "level=info msg=\"header Bearer ***\"",
                         "level=info msg=\"tab1 cab1 ***\"",
                         "level=info msg=\"***\"",
                     }));
}

// Tokens arrive while other threads log: a secret registered before a line
// is logged is masked in it, and concurrent registration breaks no line.
TEST_F(LogCapture, SecretsRegisteredWhileOtherThreadsLog) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 300;
  constexpr int kSecrets = 40;
  // The "-end" closes each number, so that no secret is the beginning of another: without it,
  // secret 1 would also match the start of secret 10.
  const auto secret = [](int n) { return "concurrent-secret-" + std::to_string(n) + "-end"; };
  std::atomic<int> registered{0};  // secrets 0..registered-1 are registered
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLinesEach; ++i) {
          // With 300 lines over 40 secrets, each thread goes through the set more than seven
          // times, so the same secret can be logged both before and after its registration.
          const int n = i % kSecrets;
          // "before" is 1 when the secret was registered before the line was logged.
          const bool before = n < registered.load();
          LogInfof("%v %v %v %v", t, i, before ? 1 : 0, secret(n));
        }
      });
    }
    for (int n = 0; n < kSecrets; ++n) {
      RegisterLogSecret(secret(n));
      registered.store(n + 1);
    }
  }
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
  // Group 1 is the flag and group 2 the masked or raw secret; matching the whole line also catches
  // a half-masked text.
  const std::regex kWhole(R"re(level=info msg="\d+ \d+ ([01]) (\*\*\*|concurrent-secret-\d+-end)")re");
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kWhole)) << line;
    // Only flag 1 demands the mask. With flag 0 the secret may have been registered between
    // reading the counter and logging, so either text is correct.
    if (m[1] == "1") {
      EXPECT_EQ(m[2], "***") << line;
    }
  }
}

}  // namespace
}  // namespace azd
