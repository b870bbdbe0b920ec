#include "base/json_shape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_parse.h"
#include "base/json_quick_parse.h"
#include "tests/support/damaged_json.h"
#include "tests/support/same_json.h"

namespace azd {
namespace {

using azd::testing::SameJSON;
using nlohmann::json;

// {"keep": whole, "inner": {"a", "list": {"id"}}}
const JSONShape kList{{"id"}};
const JSONShape kInner{{"a"}, {"list", &kList}};
const JSONShape kShape{{"keep"}, {"inner", &kInner}};

TEST(PruneJSON, KeepsOnlyWhatTheShapeNamesAtEveryLevel) {
  struct Case {
    const char* name;
    const char* document;
    const char* pruned;
  };
  const std::vector<Case> cases = {
      {"members left out", R"({"keep": 1, "drop": 2})", R"({"keep": 1})"},
      {"a member without a shape is kept whole", R"({"keep": {"x": {"y": [1]}}, "z": 0})",
       R"({"keep": {"x": {"y": [1]}}})"},
      {"nested shapes", R"({"inner": {"a": 1, "b": 2, "list": {"id": 3, "name": 4}}})",
       R"({"inner": {"a": 1, "list": {"id": 3}}})"},
      {"each element of an array", R"({"inner": {"list": [{"id": 1, "x": 2}, {"y": 3}, 7, [{"id": 4, "z": 5}]]}})",
       R"({"inner": {"list": [{"id": 1}, {}, 7, [{"id": 4}]]}})"},
      {"an array at the top", R"([{"keep": 1, "drop": 2}, "text"])", R"([{"keep": 1}, "text"])"},
      {"a member of another type is kept as it is", R"({"inner": "text", "keep": null})",
       R"({"inner": "text", "keep": null})"},
      {"a scalar document", "5", "5"},
      {"names compare exactly", R"({"Keep": 1, "keep ": 2, "inner": {"A": 3}})", R"({"inner": {}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json document = json::parse(c.document);
    PruneJSON(document, kShape);
    EXPECT_TRUE(SameJSON(document, json::parse(c.pruned))) << document.dump();
  }
}

// A parse given a shape must give what the whole parse gives, pruned: the
// same document for every text the parser takes, the same error (or none)
// for every other, whether the quick parser or nlohmann's took it.
void ExpectShapedParseIsPrunedParse(const std::string& text) {
  const Result<json> whole = ParseJSON(text);
  const Result<json> shaped = ParseJSON(text, &kShape);
  ASSERT_EQ(shaped.has_value(), whole.has_value()) << text;
  if (!whole) {
    EXPECT_EQ(shaped.error().message, whole.error().message) << text;
    return;
  }
  json pruned = *whole;
  PruneJSON(pruned, kShape);
  EXPECT_TRUE(SameJSON(*shaped, pruned)) << text << "\nshaped: " << shaped->dump() << "\npruned: " << pruned.dump();
  // Leaving a value out never moves a text between the two parsers.
  EXPECT_EQ(QuickParseJSON(text, kMaxJSONDepth, &kShape).has_value(), QuickParseJSON(text, kMaxJSONDepth).has_value())
      << text;
}

TEST(ParseJSONWithShape, LeavesOutOnlyWhatTheShapeDoes) {
  const std::string deep = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
  const std::vector<std::string> texts = {
      R"({"keep": {"a": [1, -2, 18446744073709551615]}, "drop": {"b": "\u00e9\n"}, "inner": {"list": [{"id": "x", "n": 1}]}})",
      // A name given twice keeps its last value, kept or left out.
      R"({"keep": 1, "drop": 2, "keep": {"x": 3}, "drop": [4]})",
      R"({"inner": {"list": [{"id": 1}]}, "inner": {"a": 2}})",
      // Left to nlohmann's parser, inside a value left out and inside one kept.
      R"({"drop": 1.5, "keep": 1})", R"({"keep": 1e3})", R"({"drop": ["\ud83d\ude00"], "inner": {"a": 1}})",
      R"({"drop": 18446744073709551616})",
      // Errors inside a value left out are errors all the same.
      R"({"drop": [1,], "keep": 1})", "{\"drop\": \"\xC0\xAF\"}", R"({"drop": "\q"})", R"({"drop": tru})",
      "{\"drop\": \"a\tb\"}", R"({"drop": {"x" 1}})",
      // Too deep, where it is left out and where it is kept.
      "{\"drop\": " + deep + "}", "{\"keep\": " + deep + "}",
      "{\"drop\": " + deep.substr(1, deep.size() - 2) + "}",
      "[]", "null", "", "{} x",
  };
  for (const std::string& text : texts) ExpectShapedParseIsPrunedParse(text);
}

// Damaged copies of a document that uses every part of the shape: each
// byte changed, dropped or doubled at random.
TEST(ParseJSONWithShape, AgreesWithPruningOnDamagedDocuments) {
  const std::string seed =
      R"({"keep": [1, {"a": "b"}], "drop": {"x": [true, null, -7, "\u00e9\\\""]},
          "inner": {"a": false, "b": {"c": 1}, "list": [{"id": "n1", "z": [2]}, {"id": 3}]}, "drop": 0})";
  azd::testing::ForEachDamagedCopy({seed}, 20000, [&](const std::string& text) {
    ExpectShapedParseIsPrunedParse(text);
    return !HasFailure();
  });
}

}  // namespace
}  // namespace azd
