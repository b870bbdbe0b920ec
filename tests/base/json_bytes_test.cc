#include "base/json_bytes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace azd {
namespace {

// Each scanner beside the byte test it must agree with.
struct Scanner {
  const char* name;
  const char* (*skip)(const char*, const char*);
  bool (*plain)(char);
};

const Scanner kScanners[] = {
    {"plain", &SkipPlainJSONStringBytes, [](char c) { return IsPlainJSONStringByte(c); }},
    {"plain outside markup", &SkipPlainJSONStringBytesOutsideMarkup,
     [](char c) { return IsPlainJSONStringByteOutsideMarkup(c); }},
};

const char* SkipOneByOne(const Scanner& scanner, const char* p, const char* end) {
  while (p < end && scanner.plain(*p)) ++p;
  return p;
}

TEST(JSONBytes, PlainBytesAreThePrintableASCIIBesidesQuoteAndBackslash) {
  for (int b = 0; b < 256; ++b) {
    const bool plain = b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
    const char c = static_cast<char>(b);
    EXPECT_EQ(IsPlainJSONStringByte(c), plain) << b;
    EXPECT_EQ(IsPlainJSONStringByteOutsideMarkup(c), plain && b != '<' && b != '>' && b != '&') << b;
  }
}

// Every byte value, at every place of a word and at every offset from the
// start, among plain bytes: the first byte that is not plain is found, never
// one before it and never one after it.
TEST(JSONBytes, FindsEveryStoppingByteWhereverItStands) {
  for (const Scanner& scanner : kScanners) {
    SCOPED_TRACE(scanner.name);
    for (int b = 0; b < 256; ++b) {
      for (size_t at = 0; at < 24; ++at) {
        for (size_t offset = 0; offset < 8; ++offset) {
          std::string text(offset + 24, 'a');
          text[offset + at] = static_cast<char>(b);
          const char* start = text.data() + offset;
          const char* end = text.data() + text.size();
          ASSERT_EQ(scanner.skip(start, end), SkipOneByOne(scanner, start, end))
              << "byte " << b << " at " << at << " offset " << offset;
        }
      }
    }
  }
}

// Bytes next to each other that could carry a borrow from one to the next
// in a word (0x00 beside 0x01, 0x1F beside 0x20, 0x21 beside 0x22, ...),
// and random texts mostly of plain bytes, cut at every length.
TEST(JSONBytes, AgreesWithAByteByByteScanOnRandomTexts) {
  const std::string tricky = std::string("\x00\x01\x1f\x20\x21\x22\x23\x25\x26\x27\x3b\x3c\x3d\x3e\x3f\x5b\x5c\x5d\x7f\x80\xff", 21);
  for (const Scanner& scanner : kScanners) {
    SCOPED_TRACE(scanner.name);
    std::mt19937 random(7);
    for (int round = 0; round < 20000; ++round) {
      std::string text(random() % 40, 'x');
      for (char& c : text) {
        if (random() % 16 < 10) {
          c = static_cast<char>(0x20 + random() % 0x60);
        } else {
          c = tricky[random() % tricky.size()];
        }
      }
      for (size_t from = 0; from <= text.size(); ++from) {
        const char* start = text.data() + from;
        const char* end = text.data() + text.size();
        ASSERT_EQ(scanner.skip(start, end), SkipOneByOne(scanner, start, end)) << "round " << round;
      }
    }
  }
}

// The pass over whole texts stops at each backslash and byte of a multibyte
// sequence and at nothing else, and counts the quotes it passes, whatever
// mix of quotes, '#' (a quote plus one, which a carry would mistake for
// one) and other bytes a word holds.
TEST(JSONBytes, CrossingATextCountsTheQuotesPassedOver) {
  const std::string tricky = std::string("\x00\x01\x21\x22\x23\x5b\x5c\x5d\x7f\x80\xc3\xff", 12);
  std::mt19937 random(11);
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 40, 'x');
    for (char& c : text) c = random() % 3 == 0 ? tricky[random() % tricky.size()] : '"';
    for (size_t from = 0; from <= text.size(); ++from) {
      for (const bool startInString : {false, true}) {
        const char* p = text.data() + from;
        const char* end = text.data() + text.size();
        bool expectedInString = startInString;
        const char* expected = p;
        for (; expected < end; ++expected) {
          const auto c = static_cast<unsigned char>(*expected);
          if (c == '\\' || c >= 0x80) break;
          if (c == '"') expectedInString = !expectedInString;
        }
        bool inString = startInString;
        ASSERT_EQ(SkipToBackslashOrMultibyte(p, end, inString), expected) << "round " << round << " from " << from;
        ASSERT_EQ(inString, expectedInString) << "round " << round << " from " << from;
      }
    }
  }
}

TEST(JSONBytes, AnEmptyRangeStaysPut) {
  const char text[] = "abc";
  for (const Scanner& scanner : kScanners) EXPECT_EQ(scanner.skip(text + 3, text + 3), text + 3) << scanner.name;
}

}  // namespace
}  // namespace azd
