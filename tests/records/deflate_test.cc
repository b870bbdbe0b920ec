/*
 * Packs short JSON records, alone and against a dictionary, and checks that unpacking gives the
 * text back. Pack and Inflate must be handed the same dictionary, and Inflate also the exact
 * unpacked size. Each test makes its own Deflater, while Inflate is a free function that needs
 * none.
 */
#include "records/deflate.h"

#include <gtest/gtest.h>

namespace azd {
namespace {

std::string Record(int i) {
  // Consecutive records differ only in a few digits: Record(6) has id 1006, size D6 and team-2
  // (222 % 11), Record(7) has 1007, D7 and team-6 (259 % 11).
  return "{\n\t\"device id\": \"" + std::to_string(1000 + i) + "\",\n\t\"region\": \"westus2\",\n\t\"size\": \"Standard_D" +
         std::to_string(i % 8) + "\",\n\t\"tags\": {\n\t\t\"owner\": \"team-" + std::to_string(i * 37 % 11) + "\"\n\t}\n}";
}

TEST(Deflate, RoundTrips) {
  std::string noise;
  // The product wraps modulo 2^32 and its top byte is kept, which gives the same scattered bytes
  // on every run.
  for (int i = 0; i < 20000; ++i) noise += static_cast<char>((i * 2654435761u) >> 24);
  struct Case {
    const char* name;
    std::string text, dictionary;
  };
  const Case cases[] = {
      {"empty text", "", Record(0)},
      {"no dictionary", Record(1), ""},
      {"similar dictionary", Record(2), Record(1)},
      {"the dictionary itself", Record(3), Record(3)},
      {"binary larger than the window", noise, Record(1)},
      {"dictionary larger than the window", Record(4), noise + Record(5)},
  };
  Result<Deflater> deflater = Deflater::Make();
  ASSERT_TRUE(deflater.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> packed = deflater->Pack(c.text, c.dictionary);
    ASSERT_TRUE(packed.has_value()) << packed.error().message;
    EXPECT_EQ(Inflate(*packed, c.dictionary, c.text.size()), c.text);
  }
}

// The point of the dictionary: a text like it packs to a fraction of what
// the text packs to alone.
TEST(Deflate, SimilarDictionaryPacksSmaller) {
  Result<Deflater> deflater = Deflater::Make();
  ASSERT_TRUE(deflater.has_value());
  const std::string text = Record(7);
  const size_t alone = deflater->Pack(text, "").value().size();
  const size_t against = deflater->Pack(text, Record(6)).value().size();
  // Doubling the smaller side asks for less than half the size without a rounding division.
  EXPECT_LT(against * 2, alone) << alone << " " << against;
}

TEST(Deflate, DamagedInputFails) {
  Result<Deflater> deflater = Deflater::Make();
  ASSERT_TRUE(deflater.has_value());
  const std::string text = Record(1), dictionary = Record(0);
  const std::string packed = deflater->Pack(text, dictionary).value();
  struct Case {
    const char* name;
    std::string packed, dictionary;
    size_t size;
  };
  // The first two cases keep the packed bytes whole and misstate the size by one; the others state
  // the right size and change the bytes.
  const Case cases[] = {
      {"size too small", packed, dictionary, text.size() - 1},
      {"size too large", packed, dictionary, text.size() + 1},
      {"cut short", packed.substr(0, packed.size() - 2), dictionary, text.size()},
      {"trailing bytes", packed + "x", dictionary, text.size()},
      {"no bytes", "", dictionary, text.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Inflate(c.packed, c.dictionary, c.size).has_value());
  }
}

}  // namespace
}  // namespace azd
