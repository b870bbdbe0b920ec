/*
 * Builds ordered JSON values in memory, passes them through MarshalIndent and compares the
 * returned text byte for byte. Together the tests fix the layout of nested containers, the
 * escaping of strings and keys, and the spelling of numbers. They share no state. Because
 * ordered_json keeps members in insertion order, the expected text can list them as they were
 * added.
 */
#include "base/json_writer.h"

#include <limits>

#include <gtest/gtest.h>

namespace azd {
namespace {

using Json = nlohmann::ordered_json;

TEST(JsonWriter, NestedRecordsWithTabsNullsAndEmptyContainers) {
  Json doc;
  doc["device id"] = "vm-1";
  doc["tags"] = Json::array();
  doc["empty object"] = Json::object();
  doc["public address"] = nullptr;
  // A braced list made up of pairs that start with a string becomes an object, so each inner Json
  // is a record, while Json::array keeps the outer list an array.
  doc["ip interfaces"] = Json::array({Json{{"network", "net"}, {"subnet address", "10.0.0.0/24"}},
                                      Json{{"network", nullptr}, {"flags", Json::array({true, false})}}});
  doc["hardware"] = {{"virtual", true}, {"cores", 4}, {"offset", -7}};
  EXPECT_EQ(MarshalIndent(doc),
            "{\n"
            "\t\"device id\": \"vm-1\",\n"
            "\t\"tags\": [],\n"
            "\t\"empty object\": {},\n"
            "\t\"public address\": null,\n"
            "\t\"ip interfaces\": [\n"
            "\t\t{\n"
            "\t\t\t\"network\": \"net\",\n"
            "\t\t\t\"subnet address\": \"10.0.0.0/24\"\n"
            "\t\t},\n"
            "\t\t{\n"
            "\t\t\t\"network\": null,\n"
            "\t\t\t\"flags\": [\n"
            "\t\t\t\ttrue,\n"
            "\t\t\t\tfalse\n"
            "\t\t\t]\n"
            "\t\t}\n"
            "\t],\n"
            "\t\"hardware\": {\n"
            "\t\t\"virtual\": true,\n"
            "\t\t\"cores\": 4,\n"
            "\t\t\"offset\": -7\n"
            "\t}\n"
            "}");
  // An empty container stays on one line at the top level too, and no newline follows the value.
  EXPECT_EQ(MarshalIndent(Json::array()), "[]");
  EXPECT_EQ(MarshalIndent(Json("top")), "\"top\"");
}

struct EscapeCase {
  const char* name;
  std::string text;
  std::string expected;  // without the surrounding quotes
};

TEST(JsonWriter, StringEscapes) {
  // The text of control bytes starts with a NUL, so its length of 4 is given; as a plain C string
  // it would be empty. The literal before "b" is split because \xfeb would read as one hex escape.
  const EscapeCase cases[] = {
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"named controls", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"other controls", std::string("\x00\x01\x0b\x1f", 4), "\\u0000\\u0001\\u000b\\u001f"},
      {"delete stays", "\x7f", "\x7f"},
      {"html characters", "<a href='x'>&</a>", "\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e"},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
      {"invalid bytes", "a\xff\xfe" "b", "a\\ufffd\\ufffdb"},
      {"truncated sequence", "\xe2\x82", "\\ufffd\\ufffd"},
      {"non-ASCII unchanged", "caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"slash unchanged", "a/b", "a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MarshalIndent(Json(c.text)), "\"" + c.expected + "\"") << c.name;
    // Keys are escaped the same way.
    EXPECT_EQ(MarshalIndent(Json{{c.text, 1}}), "{\n\t\"" + c.expected + "\": 1\n}") << c.name;
  }
}

TEST(JsonWriter, NumbersInShortestForm) {
  // 1e20 and 1e21, like 1e-6 and 1e-7, lie on either side of the change from plain digits to an
  // exponent. The exponent has no padding zero: 1e-7, not 1e-07.
  const std::pair<double, const char*> cases[] = {
      {2.0, "2"},          {0.1, "0.1"},     {-0.5, "-0.5"},  {1e20, "100000000000000000000"},
      {1e21, "1e+21"},     {1e-6, "0.000001"}, {1e-7, "1e-7"}, {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},  {0.0, "0"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(MarshalIndent(Json(value)), expected) << value;
  // Integers must keep every digit: a double cannot hold 2^64 - 1 exactly, so a detour through one
  // would change the output.
  EXPECT_EQ(MarshalIndent(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(MarshalIndent(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
}

}  // namespace
}  // namespace azd
