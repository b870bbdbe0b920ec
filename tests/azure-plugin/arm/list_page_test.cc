/*
 * Checks `ReadListPage` by comparison: a body is read once by it and once by nlohmann's document
 * parser, and both must say the same. The expected results of the page table and of the Azure
 * examples are therefore derived at run time, not written down, so a new case needs only its body.
 * `ReadAll` collects what the callback receives, and `ExpectSameAsDocument` works out the expected
 * fault, kind of value, entries and link from the parsed document. The test with thousands of
 * entries states its expectations directly instead.
 */
#include "azure-plugin/arm/list_page.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace azd::arm {
namespace {

using nlohmann::json;
using Value = ListPageLayout::Value;

// Joins the outcome of a read with the entries its callback received, in the order of the calls.
struct Read {
  ListPageRead read;
  std::vector<json> entries;
};

// The callback gets each entry by reference, so it is copied here to be compared after the read
// has ended.
Read ReadAll(std::string_view body) {
  Read out;
  out.read = ReadListPage(body, [&](json& entry) { out.entries.push_back(entry); });
  return out;
}

// What a parsed document of the page says, for comparison.
void ExpectSameAsDocument(const std::string& body) {
  SCOPED_TRACE(body.size() > 300 ? body.substr(0, 300) + "..." : body);
  const Read got = ReadAll(body);
  // With exceptions off, a broken body gives a discarded value instead of a throw, so the reader's
  // refusal can be compared too.
  const json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  // Must come before the object test: a discarded value is not an object either, and a broken body
  // would then be expected to give `NotObject`.
  if (doc.is_discarded()) {
    EXPECT_FALSE(got.read.ok);
    EXPECT_EQ(got.read.fault, ListPageFault::NotJSON);
    return;
  }
  if (!doc.is_object()) {
    EXPECT_FALSE(got.read.ok);
    EXPECT_EQ(got.read.fault, ListPageFault::NotObject);
    return;
  }
  // A failed ASSERT leaves only this helper, so the caller's loop still goes on to its next body.
  ASSERT_TRUE(got.read.ok);
  const auto value = doc.find("value");
  // The parser keeps the last of repeated names. For `{"value":[1],"value":[2,3]}` the expected
  // entries are 2 and 3, so the callback must not have been given the 1 of the replaced array.
  if (value != doc.end() && value->is_array()) {
    EXPECT_EQ(got.read.value, Value::Array);
    EXPECT_EQ(got.entries, value->get<std::vector<json>>());
  } else {
    // A null `value` counts as absent, like a missing one; a number, text, boolean or object is
    // `Other`.
    EXPECT_EQ(got.read.value, value == doc.end() || value->is_null() ? Value::Absent : Value::Other);
    EXPECT_TRUE(got.entries.empty());
  }
  const auto link = doc.find("nextLink");
  // A link that is not a text, such as null or 5, reads as the empty string, the same as no link.
  EXPECT_EQ(got.read.nextLink, link != doc.end() && link->is_string() ? link->get<std::string>() : "");
}

TEST(ReadListPage, AgreesWithTheDocumentParser) {
  // The elements are `std::string`, since a page may hold a NUL byte. Those cases give their
  // length, because a literal alone would be cut at the NUL: `{"value":[1`, the NUL and `]}` make
  // 14 bytes.
  const std::string pages[] = {
      // Good pages of every shape the structure allows.
      R"({"value":[{"id":"a"},{"id":"b"}],"nextLink":"https://next?%24skiptoken=x"})",
      " \r\n\t{ \"value\" : [ { \"id\" : \"a\" } , 7 , \"s\" , null , [ ] , true ] , \"nextLink\" : null } \n",
      R"({})",
      R"({"value":[]})",
      R"({"value":null,"nextLink":""})",
      R"({"value":{"id":"x"}})",
      R"({"value":"x"})",
      R"({"value":-1.5e3})",
      R"({"nextLink":5,"count":3,"other":{"value":[1]}})",
      R"({"value":[{"s":"]}\"[{","t":"\\"}],"x":"}"})",  // brackets and quotes inside texts
      R"({"value":[{"a":[[{}]]},{"b":{"c":[1,{"d":2}]}}]})",
      R"({"value":[1],"value":[2,3]})",                   // repeated: the last counts
      R"({"value":[1],"value":null})",
      R"({"value":"x","value":[4]})",
      R"({"nextLink":"a","nextLink":"b"})",
      R"({"\u0076alue":[{"id":"escaped name"}],"next\u004cink":"l"})",
      "\xEF\xBB\xBF{\"value\":[1]}",                      // byte-order mark
      "{\"value\":[\"caf\xC3\xA9\"],\"caf\xC3\xA9\":1}",
      R"([{"value":[1]}])",
      R"("value")",
      R"(42)",
      // Bodies that are not JSON, wherever the fault lies.
      "",
      "   ",
      R"({)",
      R"({"value":[{"id":"a"},{"id":}]})",
      R"({"value":[{"id":"a"}] "nextLink":"x"})",
      R"({"value":[{"id":"a"},]})",
      R"({"value":[1 2]})",
      R"({"value":[1x]})",
      R"({"value":[{"id":"a"]]})",
      R"({"value":[1],})",
      R"({,"value":[1]})",
      R"({"value" [1]})",
      R"({value:[1]})",
      R"({"value":[1]}})",
      R"({"value":[1]} x)",
      R"({"value":[1],"nextLink":"unterminated})",
      R"({"value":[1],"count":tru})",
      R"({"value":[1],"count":01})",
      R"({"value":"x","value":[1}})",                    // a replaced value that is broken
      R"({"value":[{]},"value":[1]})",
      "{\"value\":[\"a\tb\"]}",                           // raw control character in a text
      "{\"va\tlue\":[1]}",
      R"({"value":[1],"nextLink":"\x"})",
      "{\"value\":[1]}\xEF\xBB\xBF",
      // A NUL byte ends the input for the parser: what follows is ignored.
      std::string("{\"value\":[1]} \0 trailing bytes", 30),
      std::string("{\"value\":[1\0]}", 14),
      std::string("{\"value\":[1],\0\"x\":2}", 20),
  };
  for (const std::string& page : pages) ExpectSameAsDocument(page);
}

// Every example answer of Azure's REST specifications, compact and indented.
TEST(ReadListPage, AgreesWithTheDocumentParserOnAzureExamples) {
  const char* root = std::getenv("AZD_SOURCE_DIR");
  const std::filesystem::path dir = std::filesystem::path(root ? root : ".") / "tests" / "data" / "azure-examples";
  // Stops here when the directory is missing, since the iterator below would throw.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  size_t lists = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    const json example = json::parse(in, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(example.is_discarded()) << entry.path();
    for (const auto& [status, response] : example["responses"].items()) {
      if (!response.contains("body")) continue;
      const json& body = response["body"];
      // Adds one for a body that has a `value` member and nothing for another, so the final check
      // shows that lists were really compared.
      lists += body.contains("value");
      // The same document twice: without blanks between its tokens, then with line breaks and
      // indentation.
      ExpectSameAsDocument(body.dump());
      ExpectSameAsDocument(body.dump(2));
    }
  }
  EXPECT_GE(lists, 10u);  // the list operations' examples were among them
}

// A page can be large; its entries are found in one pass over the bytes.
TEST(ReadListPage, ThousandsOfEntries) {
  std::string body = R"({"value":[)";
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) body += ',';
    // Each entry holds a nested object and array, so its end is not the first closing brace.
    body += R"({"id":"/n/)" + std::to_string(i) + R"(","properties":{"ipConfigurations":[{"id":"c"}]}})";
  }
  body += R"(],"nextLink":"https://next"})";
  size_t count = 0;
  std::string last;
  const ListPageRead read = ReadListPage(body, [&](json& entry) {
    ++count;
    // Overwritten by each entry, so "/n/4999" at the end also shows that the last one in the body
    // was delivered last.
    last = entry["id"];
  });
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(count, 5000u);
  EXPECT_EQ(last, "/n/4999");
  EXPECT_EQ(read.nextLink, "https://next");
}

}  // namespace
}  // namespace azd::arm
