/*
 * These tests cover copying texts, endpoints and array elements out of records that a host lays
 * out in memory. Each test builds records over local buffers, calls an accessor and compares the
 * owned copy it returns. Refused input shows up in two ways: the direct copies return an empty
 * value and log a line, while the array accessors return an error carrying the message. LogCapture
 * makes the logged lines readable by pointing the process-wide log output at a file for its
 * lifetime.
 */
#include "host_records/host_records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "log/log.h"
#include "tests/support/temp_dir.h"

namespace azd {
namespace {

// The record only points into s, so s must be a named string that outlives the record and keeps
// its buffer.
UTF8String textOf(const std::string& s) { return UTF8String{s.data(), s.size()}; }

TEST(TextCopy, LengthDecidesAndBytesStayAsTheyAre) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The second row passes its length, 3, because a std::string built from the bare literal would
  // stop at the zero byte and hold just "a".
  const Case cases[] = {
      {"plain", "abc"},
      {"zero byte inside", std::string("a\0b", 3)},
      {"not utf-8", "\xff\xfe\xc3"},
      {"blanks kept", " \t abc \n"},
      {"one byte", "x"},
  };
  for (const auto& c : cases) {
    // A buffer of exactly the text's length: nothing past it may be read.
    std::vector<char> buffer(c.bytes.begin(), c.bytes.end());
    const UTF8String record{buffer.data(), buffer.size()};
    EXPECT_EQ(GetStringFromUTF8String(&record), c.bytes) << c.name;
  }
  // Only the first length bytes count.
  const char longer[] = "abcdef";
  const UTF8String prefix{longer, 3};
  EXPECT_EQ(GetStringFromUTF8String(&prefix), "abc");
}

TEST(TextCopy, EmptyWithoutReadingThePointer) {
  const UTF8String nullEmpty{nullptr, 0};
  EXPECT_EQ(GetStringFromUTF8String(&nullEmpty), "");
  // Address 8 is not null, so a null check alone would let it through; the zero length has to
  // decide before the pointer is read.
  const UTF8String danglingEmpty{reinterpret_cast<const char*>(uintptr_t{8}), 0};
  EXPECT_EQ(GetStringFromUTF8String(&danglingEmpty), "");
}

// Captures the library's log lines in a temporary file.
class LogCapture {
 public:
  LogCapture() : path_(dir_ / "log.txt") { EXPECT_TRUE(SetLogOutputFile(path_).ok()); }
  // The destructor body runs before the members are destroyed, so logging is back on standard
  // error before dir_ goes away.
  ~LogCapture() { SetLogOutputFd(STDERR_FILENO); }
  std::string Text() const { return azd::testing::ReadFile(path_); }

 private:
  // Declared before path_ because path_ is initialised from it; members are built in declaration
  // order.
  azd::testing::TempDir dir_;
  std::string path_;
};

TEST(TextCopy, RefusesRecordsTheHostMustNotSendWithoutReadingThem) {
  // A 4-byte buffer: reading it with any of these lengths would overrun it.
  static const char small[4] = {'a', 'b', 'c', 'd'};
  struct Case {
    const char* name;
    const UTF8String* record;
    std::string logged;
  };
  const UTF8String nullWithLength{nullptr, 5};
  // 2147483648 is one more than the largest accepted length, so this is the smallest length
  // refused for its size.
  const UTF8String tooLong{small, 2147483648ULL};
  const UTF8String maxWord{small, UINT64_MAX};
  const Case cases[] = {
      {"null record", nullptr, "Refused a text from the host: null text record"},
      {"null pointer, length 5", &nullWithLength, "Refused a text from the host: null text pointer with length 5"},
      {"2^31", &tooLong, "Refused a text from the host: text length 2147483648 above 2147483647"},
      {"2^64-1", &maxWord, "Refused a text from the host: text length 18446744073709551615 above 2147483647"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(GetStringFromUTF8String(c.record), "") << c.name;
    // The closing quote and line feed belong to the search, so a message with extra text at its
    // end would not match. The varying time in front rules out comparing the whole line.
    EXPECT_NE(log.Text().find("level=error msg=\"" + c.logged + "\"\n"), std::string::npos) << c.name << log.Text();
  }
}

TEST(EndpointCopy, CopiesSizeAndBothTextsUntrimmed) {
  std::string plugin = "plugin-1";
  std::string device = " \tdev 1\r\n";
  const UTF8String pluginText = textOf(plugin);
  const UTF8String deviceText = textOf(device);
  const HostEndpoint endpoint{0xFFFFFFFFFFFFFFFFULL, &pluginText, &deviceText};
  const EndpointID id = GetEndpointID(&endpoint);
  // The copy owns its bytes: changing the host's buffers afterwards leaves it.
  plugin.assign(plugin.size(), '#');
  // Assigning the same number of characters reuses the existing buffer, so a result still pointing
  // into it would now read as '#' characters.
  device.assign(device.size(), '#');
  EXPECT_EQ(id, (EndpointID{0xFFFFFFFFFFFFFFFFULL, "plugin-1", " \tdev 1\r\n"}));
}

TEST(EndpointCopy, NullPointersGiveEmptyFields) {
  LogCapture log;
  EXPECT_EQ(GetEndpointID(nullptr), EndpointID{});
  const UTF8String device{"d", 1};
  const HostEndpoint noPlugin{7, nullptr, &device};
  // A null text empties its own field only: size 7 and device "d" still come through.
  EXPECT_EQ(GetEndpointID(&noPlugin), (EndpointID{7, "", "d"}));
  const std::string text = log.Text();
  EXPECT_NE(text.find("msg=\"Refused a null endpoint from the host\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("msg=\"Refused a text from the host: null text record\"\n"), std::string::npos) << text;
}

TEST(ArrayAccess, IndexCheckedBeforeTheArrayIsTouched) {
  const std::string a = "first", b = " last ";
  const UTF8String texts[] = {textOf(a), textOf(b)};
  const uint64_t words[] = {0, 2, 0xFFFFFFFFFFFFFFFFULL};
  // This is what -1 becomes as an unsigned 64-bit number. Adding 1 to it wraps to 0, so a check
  // written as index + 1 > count would accept it.
  constexpr uint64_t kMinusOne = 18446744073709551615ULL;

  struct Case {
    const char* name;
    uint64_t count;
    uint64_t index;
    bool ok;
  };
  // The counts need not match the real array, since a refused index reads nothing. Count 0 matters
  // because count - 1 would wrap to the largest number and let index 0 pass.
  const Case cases[] = {
      {"first", 2, 0, true},    {"last", 2, 1, true},          {"index equal to count", 2, 2, false},
      {"far beyond", 2, 1000, false}, {"count 0", 0, 0, false}, {"minus one", 2, kMinusOne, false},
      {"minus one, count max", kMinusOne, kMinusOne, false},
  };
  for (const auto& c : cases) {
    Result<std::string> text = GetStringFromArrayAtIndex(texts, c.count, c.index);
    // Fatal on a mismatch, because the branches below read the value or the error according to
    // c.ok.
    ASSERT_EQ(text.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*text, c.index == 0 ? a : b) << c.name;
    } else {
      EXPECT_EQ(text.error().message, "Out of boundary index") << c.name;
    }
  }
  // The same index check for words; the array pointer is never dereferenced
  // when the check fails, so null is fine there.
  EXPECT_EQ(GetBoolFromArrayAtIndex(nullptr, 0, 0).error().message, "Out of boundary index");
  EXPECT_EQ(GetUint64FromArrayAtIndex(nullptr, 3, 3).error().message, "Out of boundary index");
  EXPECT_EQ(GetUint64FromArrayAtIndex(words, 3, kMinusOne).error().message, "Out of boundary index");
  // The message names the index and not the null array, which shows that the index check comes
  // first.
  EXPECT_EQ(GetStringFromArrayAtIndex(nullptr, 0, kMinusOne).error().message, "Out of boundary index");
}

TEST(ArrayAccess, WordsAsBooleansAndNumbers) {
  const uint64_t words[] = {0, 1, 2, 0xFFFFFFFFFFFFFFFFULL};
  // Only zero is false. The value 2 has its lowest bit clear and must still read as true, so
  // testing that one bit would not do.
  const bool asBool[] = {false, true, true, true};
  for (uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(GetBoolFromArrayAtIndex(words, 4, i).value(), asBool[i]) << i;
    EXPECT_EQ(GetUint64FromArrayAtIndex(words, 4, i).value(), words[i]) << i;
  }
  // This accessor takes no count and returns the bare value, so keeping the index in range is up
  // to the caller.
  EXPECT_EQ(GetSizeTAt(words, 3), 0xFFFFFFFFFFFFFFFFULL);
}

TEST(ArrayAccess, NullArrayOrBadElementIsAnError) {
  const UTF8String texts[] = {UTF8String{nullptr, 3}};
  // The reason that the direct copy logs after "Refused a text from the host: " is returned here
  // as the error itself.
  EXPECT_EQ(GetStringFromArrayAtIndex(texts, 1, 0).error().message, "null text pointer with length 3");
  // Index 0 is inside count 1, so the index check passes and the null array is what gets reported.
  EXPECT_EQ(GetStringFromArrayAtIndex(nullptr, 1, 0).error().message, "null array of texts");
  EXPECT_EQ(GetBoolFromArrayAtIndex(nullptr, 1, 0).error().message, "null array of words");
  EXPECT_EQ(GetUint64FromArrayAtIndex(nullptr, 1, 0).error().message, "null array of words");
}

TEST(ArrayAccess, ElementsSitSixteenAndEightBytesApart) {
  // Built as raw bytes, the way a host in another language lays them out.
  alignas(8) unsigned char texts[32];
  const char* first = "one";
  const char* second = "three";
  const uint64_t len1 = 3, len2 = 5;
  // Copies the pointer itself, not the characters. Each text takes 16 bytes, pointer at 0 and
  // length at 8, so the second one starts at 16; the fixed sizes assume 8-byte pointers.
  std::memcpy(texts, &first, 8);
  std::memcpy(texts + 8, &len1, 8);
  std::memcpy(texts + 16, &second, 8);
  std::memcpy(texts + 24, &len2, 8);
  const auto* array = reinterpret_cast<const UTF8String*>(texts);
  EXPECT_EQ(GetStringAt(array, 1), reinterpret_cast<const UTF8String*>(texts + 16));
  EXPECT_EQ(GetStringFromArrayAtIndex(array, 2, 1).value(), "three");

  alignas(8) unsigned char endpoint[24];
  const uint64_t size = 24;
  const UTF8String plugin{"p", 1}, device{"d", 1};
  const UTF8String* pluginPtr = &plugin;
  const UTF8String* devicePtr = &device;
  // The size sits at offset 0, the plugin pointer at 8 and the device pointer at 16. The pointers
  // lead to the records above, which must stay alive until the copy is made.
  std::memcpy(endpoint, &size, 8);
  std::memcpy(endpoint + 8, &pluginPtr, 8);
  std::memcpy(endpoint + 16, &devicePtr, 8);
  EXPECT_EQ(GetEndpointID(reinterpret_cast<const HostEndpoint*>(endpoint)), (EndpointID{24, "p", "d"}));
}

}  // namespace
}  // namespace azd
