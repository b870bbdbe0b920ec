#include "base/json_parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/lenient_json.h"

namespace azd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each document is broken right at or inside a secret; the error must say
// where and what, and hold no byte of the secret.
struct BrokenCase {
  const char* name;
  std::string document;
  std::string error;
};

constexpr const char* kSecret = "Sup3r-Secret~Value";

TEST(JSONParseErrorText, SaysWhereAndWhatButNeverWhatWasRead) {
  const std::string s = kSecret;
  const BrokenCase cases[] = {
      {"missing closing quote", "{\"ClientSecret\": \"" + s,
       "parse error at line 1, column 37: syntax error while parsing value - invalid string: missing closing quote"},
      {"raw tab pasted into a secret", "{\"ClientSecret\": \"Sup3r\t" + s + "\"}",
       "parse error at line 1, column 24: syntax error while parsing value - invalid string: control character U+0009 "
       "(HT) must be escaped to \\u0009 or \\t"},
      {"bad escape", "{\"ClientSecret\": \"" + s + "\\q\"}",
       "parse error at line 1, column 38: syntax error while parsing value - invalid string: forbidden character "
       "after backslash"},
      {"lone surrogate escape", "{\"Password\": \"\\ud83d" + s + "\"}",
       "parse error at line 1, column 21: syntax error while parsing value - invalid string: surrogate "
       "U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"unquoted secret", "{\"Password\": " + s + "}",
       "parse error at line 1, column 14: syntax error while parsing value - invalid literal"},
      {"secret after a minus", "{\"Password\": -" + s + "}",
       "parse error at line 1, column 15: syntax error while parsing value - invalid number; expected digit after '-'"},
      {"number too large for a double", "{\"Pin\": 31415926e99999}",
       "parse error at line 1, column 22: number overflow"},
      {"secret after the document", "{\"TenantID\":\"t\"} " + s,
       "parse error at line 1, column 18: syntax error while parsing value - invalid literal"},
      {"fault on a later line", "{\n\t\"TenantID\": \"t\",\n\t\"ClientSecret\": " + s + "\n}",
       "parse error at line 3, column 18: syntax error while parsing value - invalid literal"},
      {"no fault content to hide", "{\"a\" \"b\"}",
       "parse error at line 1, column 8: syntax error while parsing object separator - unexpected string literal; "
       "expected ':'"},
      {"line break inside a string", "{\"Password\": \"Sup3r\nValue\"}",
       "parse error at line 1, column 20: syntax error while parsing value - invalid string: control character U+000A "
       "(LF) must be escaped to \\u000A or \\n"},
      {"empty text", "", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
                         "expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    const Result<nlohmann::json> parsed = ParseJSON(c.document);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().message, c.error) << c.name;
    // Not even a piece of the secret.
    EXPECT_THAT(parsed.error().message, Not(HasSubstr("Sup3r"))) << c.name;
    EXPECT_THAT(parsed.error().message, Not(HasSubstr("Value"))) << c.name;
    EXPECT_THAT(parsed.error().message, Not(HasSubstr("31415"))) << c.name;
  }
}

TEST(JSONParseErrorText, PositionCountsLinesAndColumnsFromTheInput) {
  // The parser's byte count is one past the byte read last; the end of the
  // input counts as one more byte. A line feed read last is the last byte of
  // its line.
  const nlohmann::json::exception& error = nlohmann::json::parse_error::create(101, 0, "x", nullptr);
  EXPECT_THAT(JSONParseErrorText("ab\ncd\nef", 8, error), HasSubstr("line 3, column 2:"));
  EXPECT_THAT(JSONParseErrorText("ab\ncd\nef", 3, error), HasSubstr("line 1, column 3:"));
  EXPECT_THAT(JSONParseErrorText("ab\ncd\nef", 4, error), HasSubstr("line 2, column 1:"));
  EXPECT_THAT(JSONParseErrorText("abc", 4, error), HasSubstr("line 1, column 4:"));
  EXPECT_THAT(JSONParseErrorText("", 0, error), HasSubstr("line 1, column 0:"));
}

TEST(ParseJSON, GivesTheWholeDocument) {
  const Result<nlohmann::json> parsed = ParseJSON(" {\"a\": [1, \"x\", null], \"b\": {\"c\": 2.5}}\r\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(*parsed, nlohmann::json::parse(R"({"a":[1,"x",null],"b":{"c":2.5}})"));
  // Only one document: a second one is a fault, not ignored.
  EXPECT_FALSE(ParseJSON("{} {}").has_value());
  EXPECT_FALSE(ParseJSON("[1] x").has_value());
}

}  // namespace
}  // namespace azd

namespace azd {
namespace {

// Every later walk of a parsed document (a copy, a comparison, a dump)
// recurses once per level: the parse itself bounds the depth.
TEST(ParseJSON, NestingIsBoundedWhereverItIs) {
  auto nested = [](size_t levels, char open, char close, std::string_view inner) {
    std::string text;
    for (size_t i = 0; i < levels; ++i) text += open == '{' ? std::string("{\"a\":") : std::string(1, open);
    text += inner;
    text += std::string(levels, close);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"arrays at the bound", nested(kMaxJSONDepth, '[', ']', ""), true},
      {"arrays one past", nested(kMaxJSONDepth + 1, '[', ']', ""), false},
      {"objects at the bound", nested(kMaxJSONDepth, '{', '}', "1"), true},
      {"objects one past", nested(kMaxJSONDepth + 1, '{', '}', "1"), false},
      {"300,000 levels", nested(300'000, '[', ']', ""), false},
      {"deep inside a member", "{\"error\":{\"code\":" + nested(kMaxJSONDepth, '[', ']', "") + "}}", false},
      {"many siblings, each shallow", [] {
         std::string text = "[";
         for (int i = 0; i < 10'000; ++i) text += "[[]],";
         return text + "[]]";
       }(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = ParseJSON(c.text);
    EXPECT_EQ(document.has_value(), c.accepted);
    if (!document) {
      EXPECT_TRUE(IsTooDeep(document.error()));
      EXPECT_EQ(document.error().message, "nested deeper than 512 levels");
    }
  }
  // A syntax error is not taken for depth.
  auto broken = ParseJSON("[[1,]]");
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(IsTooDeep(broken.error()));
  // Nor does the lenient reading accept what is too deep.
  EXPECT_TRUE(ParseLenientJSON(nested(kMaxJSONDepth + 1, '[', ']', "")).is_discarded());
  EXPECT_FALSE(ParseLenientJSON(nested(kMaxJSONDepth, '[', ']', "")).is_discarded());
}

}  // namespace
}  // namespace azd
