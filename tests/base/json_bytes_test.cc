#include "base/json_bytes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace azd {
namespace {

const char* SkipOneByOne(const char* p, const char* end) {
  while (p < end && IsPlainJSONStringByte(*p)) ++p;
  return p;
}

TEST(JSONBytes, PlainBytesAreExactlyThePrintableASCIIBesidesQuoteAndBackslash) {
  for (int b = 0; b < 256; ++b) {
    const bool plain = b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
    EXPECT_EQ(IsPlainJSONStringByte(static_cast<char>(b)), plain) << b;
  }
}

// Every byte value, at every place of a word and at every offset from the
// start, among plain bytes: the first byte that is not plain is found, never
// one before it and never one after it.
TEST(JSONBytes, FindsEveryStoppingByteWhereverItStands) {
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < 24; ++at) {
      for (size_t offset = 0; offset < 8; ++offset) {
        std::string text(offset + 24, 'a');
        text[offset + at] = static_cast<char>(b);
        const char* start = text.data() + offset;
        const char* end = text.data() + text.size();
        ASSERT_EQ(SkipPlainJSONStringBytes(start, end), SkipOneByOne(start, end))
            << "byte " << b << " at " << at << " offset " << offset;
      }
    }
  }
}

// Bytes next to each other that could carry a borrow from one to the next
// in a word (0x00 beside 0x01, 0x1F beside 0x20, 0x21 beside 0x22, ...),
// and random texts mostly of plain bytes, cut at every length.
TEST(JSONBytes, AgreesWithAByteByByteScanOnRandomTexts) {
  std::mt19937 random(7);
  const std::string tricky = std::string("\x00\x01\x1f\x20\x21\x22\x23\x5b\x5c\x5d\x7f\x80\xff", 13);
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 40, 'x');
    for (char& c : text) {
      const unsigned pick = random() % 16;
      if (pick < 10) {
        c = static_cast<char>(0x20 + random() % 0x60);
      } else {
        c = tricky[random() % tricky.size()];
      }
    }
    for (size_t from = 0; from <= text.size(); ++from) {
      const char* start = text.data() + from;
      const char* end = text.data() + text.size();
      ASSERT_EQ(SkipPlainJSONStringBytes(start, end), SkipOneByOne(start, end)) << "round " << round;
    }
  }
}

TEST(JSONBytes, AnEmptyRangeStaysPut) {
  const char text[] = "abc";
  EXPECT_EQ(SkipPlainJSONStringBytes(text + 3, text + 3), text + 3);
}

}  // namespace
}  // namespace azd
