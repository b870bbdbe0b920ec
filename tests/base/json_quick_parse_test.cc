#include "base/json_quick_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_parse.h"
#include "tests/support/damaged_json.h"
#include "tests/support/same_json.h"

namespace azd {
namespace {

using nlohmann::json;

using azd::testing::SameJSON;

// What the quick parser makes of text must be nlohmann's document, or
// nothing: then ParseJSON asks nlohmann, which decides alone.
void ExpectAgreesWithNlohmann(const std::string& text) {
  const std::optional<json> quick = QuickParseJSON(text, kMaxJSONDepth);
  if (!quick) return;
  const json reference = json::parse(text, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(reference.is_discarded()) << "the quick parser accepted what nlohmann refuses: " << text;
  EXPECT_TRUE(SameJSON(*quick, reference)) << text << "\nquick: " << quick->dump() << "\nnlohmann: " << reference.dump();
}

const char* const kAzureLike = R"({
  "name": "vm-1", "id": "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Compute/virtualMachines/vm-1",
  "tags": {"owner": "équipe \"réseau\"", "empty": ""},
  "properties": {"vmId": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "priority": null, "ultraSSDEnabled": false,
    "storageProfile": {"osDisk": {"diskSizeGB": 30, "caching": "ReadWrite"}},
    "networkProfile": {"networkInterfaces": [{"id": "nic-1", "properties": {"primary": true}}, {"id": "nic-2"}]},
    "offsets": [-1, 0, -0, 18446744073709551615, -9223372036854775808, 9223372036854775807]},
  "path": "a\/b\\c\n\t\r\b\f \u00e9\u20ac\u0000 日本"
})";

TEST(QuickParseJSON, ParsesWhatAzureSendsExactlyAsNlohmannDoes) {
  const std::optional<json> quick = QuickParseJSON(kAzureLike, kMaxJSONDepth);
  ASSERT_TRUE(quick.has_value());
  EXPECT_TRUE(SameJSON(*quick, json::parse(kAzureLike)));
  EXPECT_TRUE((*quick)["properties"]["offsets"][3].is_number_unsigned());
  EXPECT_TRUE((*quick)["properties"]["offsets"][2].is_number_integer());
  const std::string path = std::string("a/b\\c\n\t\r\b\f \xC3\xA9\xE2\x82\xAC") + '\0' + " 日本";
  EXPECT_EQ((*quick)["path"].get<std::string>(), path);
}

// The quick parser's share: what it must take, and what it must leave to
// nlohmann's parser whether nlohmann accepts it or not.
TEST(QuickParseJSON, LeavesEverythingOutsideItsSubsetToNlohmann) {
  struct Case {
    const char* name;
    std::string text;
    bool quick;
  };
  const std::vector<Case> cases = {
      {"empty containers", R"({"a": {}, "b": [], "c": [[]]})", true},
      {"scalar document", "  \"text\"\r\n", true},
      {"a name given twice keeps the last value", R"({"a": 1, "b": 2, "a": {"x": [3]}})", true},
      {"fraction", R"({"a": 1.5})", false},
      {"exponent", R"({"a": 1e3})", false},
      {"beyond 64 bits", R"([18446744073709551616, -9223372036854775809])", false},
      {"paired surrogates", R"(["\ud83d\ude00"])", false},
      {"lone surrogate", R"(["\udc00"])", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"leading zero", "[01]", false},
      {"bare minus", "[-]", false},
      {"raw control character", "[\"a\tb\"]", false},
      {"overlong UTF-8", "[\"\xC0\xAF\"]", false},
      {"UTF-8 surrogate", "[\"\xED\xA0\x80\"]", false},
      {"beyond U+10FFFF", "[\"\xF4\x90\x80\x80\"]", false},
      {"truncated UTF-8", "[\"\xE2\x82\"]", false},
      {"NUL after the document", std::string("{}\0x", 4), false},
      {"trailing comma", "[1,]", false},
      {"trailing text", "{} {}", false},
      {"unknown escape", R"(["\q"])", false},
      {"short \\u escape", R"(["\u12"])", false},
      {"literal cut short", "[tru]", false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuickParseJSON(c.text, kMaxJSONDepth).has_value(), c.quick);
    ExpectAgreesWithNlohmann(c.text);
    // ParseJSON answers as nlohmann's parser does, whichever parser ran.
    const Result<json> parsed = ParseJSON(c.text);
    const json reference = json::parse(c.text, nullptr, /*allow_exceptions=*/false);
    EXPECT_EQ(parsed.has_value(), !reference.is_discarded());
    if (parsed) {
      EXPECT_TRUE(SameJSON(*parsed, reference));
    }
  }
}

// Every lead byte above ASCII with every second byte and a few third and
// fourth bytes, inside a string: the quick parser must accept exactly the
// well-formed UTF-8 that nlohmann accepts, or leave it to nlohmann.
TEST(QuickParseJSON, AcceptsOnlyWellFormedUTF8) {
  const unsigned char tails[] = {0x80, 0xBF, 0x41};
  int quickAccepted = 0;
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int second = 0; second <= 0xFF; ++second) {
      for (unsigned char third : tails) {
        for (unsigned char fourth : tails) {
          std::string text = "[\"";
          text += static_cast<char>(lead);
          text += static_cast<char>(second);
          text += static_cast<char>(third);
          text += static_cast<char>(fourth);
          text += "\"]";
          const std::optional<json> quick = QuickParseJSON(text, kMaxJSONDepth);
          if (!quick) continue;
          ++quickAccepted;
          const json reference = json::parse(text, nullptr, /*allow_exceptions=*/false);
          ASSERT_FALSE(reference.is_discarded()) << std::hex << lead << ' ' << second << ' ' << int(third) << ' '
                                                 << int(fourth);
          ASSERT_TRUE(SameJSON(*quick, reference));
        }
      }
    }
  }
  // The quick path is taken for text that is not ASCII, not only left alone.
  EXPECT_GT(quickAccepted, 0);
}

TEST(QuickParseJSON, LeavesTheDepthLimitToNlohmann) {
  const auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(QuickParseJSON(nested(kMaxJSONDepth - 1), kMaxJSONDepth).has_value());
  EXPECT_FALSE(QuickParseJSON(nested(kMaxJSONDepth), kMaxJSONDepth).has_value());
  EXPECT_TRUE(ParseJSON(nested(kMaxJSONDepth)).has_value());
  const Result<json> tooDeep = ParseJSON(nested(kMaxJSONDepth + 1));
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_TRUE(IsTooDeep(tooDeep.error()));
}

// Damaged copies of real-looking documents: each byte changed, dropped or
// doubled at random. Whatever the quick parser accepts, nlohmann must accept
// as the same document.
TEST(QuickParseJSON, AgreesWithNlohmannOnDamagedDocuments) {
  const std::vector<std::string> seeds = {
      kAzureLike,
      R"({"value": [{"name": "a", "n": -12}, {"name": "b\u00e9", "ok": true}], "nextLink": null})",
      R"([{"x": [1, [2, [3, {"y": "z"}]]]}, "\\\"", 0, -0, false])",
  };
  azd::testing::ForEachDamagedCopy(seeds, 20000, [&](const std::string& text) {
    ExpectAgreesWithNlohmann(text);
    return !HasFailure();
  });
}

}  // namespace
}  // namespace azd
