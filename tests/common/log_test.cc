#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "common/log.h"

namespace azd {
namespace {

struct QuoteCase {
  const char* name;
  std::string message;
  std::string expected;
};

TEST(LogQuoting, BareOrQuotedWithEscapes) {
  const QuoteCase cases[] = {
      {"bare", "Discovery-done_1.2/x@y^z+", "Discovery-done_1.2/x@y^z+"},
      {"blank needs quotes", "Discovery done", "\"Discovery done\""},
      {"windows path", "C:\\out\\x.json", "\"C:\\\\out\\\\x.json\""},
      {"trailing line feed", "Nil instance returned\n", "\"Nil instance returned\\n\""},
      {"double quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"control bytes", std::string("a\x01\x7f", 3), "\"a\\x01\\x7f\""},
      {"invalid utf-8", "a\xff", "\"a\\xff\""},
      {"printable non-ascii", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"non-printable non-ascii", "a\xc2\xa0", "\"a\\u00a0\""},
      {"tab and cr", "a\tb\r", "\"a\\tb\\r\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteLogMessage(c.message), c.expected) << c.name;
}

TEST(LogLine, EmptyMessageLeavesOutMsg) {
  EXPECT_EQ(FormatLogLine("2026-01-01T00:00:00Z", LogLevel::Info, ""), "time=\"2026-01-01T00:00:00Z\" level=info\n");
  EXPECT_EQ(FormatLogLine("T", LogLevel::Error, "x y"), "time=\"T\" level=error msg=\"x y\"\n");
}

TEST(JsonWriter, GoStyleIndentAndEscapes) {
  nlohmann::ordered_json doc;
  doc["b"] = "<a&b>";
  doc["a"] = nlohmann::ordered_json::array();
  doc["n"] = nullptr;
  doc["o"] = {{"k", 1}, {"t", true}};
  doc["s"] = "\xe2\x80\xa8\xff\x01";
  EXPECT_EQ(MarshalIndent(doc),
            "{\n\t\"b\": \"\\u003ca\\u0026b\\u003e\",\n\t\"a\": [],\n\t\"n\": null,\n\t\"o\": {\n\t\t\"k\": 1,\n\t\t\"t\": "
            "true\n\t},\n\t\"s\": \"\\u2028\\ufffd\\u0001\"\n}");
}

}  // namespace
}  // namespace azd
