/*
 * Checks the repair of JSON text that a strict parser would refuse, first on the text alone and
 * then through ParseLenientJSON. RepairJSONText edits its argument in place and returns whether it
 * changed anything, so the tests check both the flag and the text. The last test carries a
 * repaired value on into MarshalIndent.
 */
#include "base/lenient_json.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"

namespace azd {
namespace {

TEST(RepairJSONText, ReplacesWhatAStrictParserRefusesAndNothingElse) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"lone high surrogate", R"({"t":"caf\ud83d"})", R"({"t":"caf\ufffd"})"},
      {"lone low surrogate", R"({"t":"\uDE00x"})", R"({"t":"\ufffdx"})"},
      {"high then high: the first is lone, the second pairs", R"(["\ud83d\ud83d\ude00"])",
       R"(["\ufffd\ud83d\ude00"])"},
      {"high then a non-surrogate escape", R"(["\ud83d\u0041"])", R"(["\ufffd\u0041"])"},
      {"high at the very end of a string", R"(["\ud800"])", R"(["\ufffd"])"},
      {"raw byte that is not UTF-8", "[\"x\xFFy\"]", "[\"x" + fffd + "y\"]"},
      {"truncated sequence before the quote", "[\"\xC3\"]", "[\"" + fffd + "\"]"},
      {"overlong form: each byte", "[\"\xC0\x80\"]", "[\"" + fffd + fffd + "\"]"},
      {"surrogate written as raw bytes: each byte", "[\"\xED\xA0\x80\"]", "[\"" + fffd + fffd + fffd + "\"]"},
      {"in a member name too", "{\"k\xFE\":1}", "{\"k" + fffd + "\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.in;
    EXPECT_TRUE(RepairJSONText(text));
    EXPECT_EQ(text, c.out);
    // Beyond matching the expected text, the result must satisfy the strict parser.
    EXPECT_TRUE(nlohmann::json::accept(text));
  }
}

TEST(RepairJSONText, LeavesGoodTextAlone) {
  const std::string good[] = {
      R"({"t":"caf\ud83d\ude00","u":"\u00e9\ufffd"})",
      "{\"t\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}",
      R"(["\\ud83d is an escaped backslash, not an escape"])",
      R"(["\"\ud83d\udE00\""])",
      R"({"a": [1, 2.5e3, true, null]})",
      "",
  };
  for (const std::string& text : good) {
    SCOPED_TRACE(text);
    std::string copy = text;
    EXPECT_FALSE(RepairJSONText(copy));
    EXPECT_EQ(copy, text);
  }
}

// A tag value with half a surrogate pair or a stray byte costs that value
// only: it is read as U+FFFD, a character like any other for the writer.
TEST(ParseLenientJSON, OddValuesBecomeReplacementCharacters) {
  const nlohmann::json doc = ParseLenientJSON("{\"tags\":{\"a\":\"caf\\ud83d\",\"b\":\"x\xFFy\"}}");
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["tags"]["a"], "caf\xEF\xBF\xBD");
  nlohmann::ordered_json out = {{"b", doc["tags"]["b"]}};
  // The replacement character is written as its raw UTF-8 bytes, not as an escape.
  EXPECT_EQ(MarshalIndent(out), "{\n\t\"b\": \"x\xEF\xBF\xBDy\"\n}");

  // Text that is still malformed yields a discarded value instead of an exception.
  EXPECT_TRUE(ParseLenientJSON("{\"a\": }").is_discarded());
  EXPECT_TRUE(ParseLenientJSON("[\"\x01\"]").is_discarded());  // a raw control character stays an error
}

}  // namespace
}  // namespace azd
