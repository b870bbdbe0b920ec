#include "azure-plugin/discovery/folded_table.h"

#include <gtest/gtest.h>

#include <string>

namespace azd {
namespace {

TEST(FoldedTable, ExactFirstThenLastInsertedSpelling) {
  FoldedTable table;
  table.Insert("/g/RG/nic", "upper");
  table.Insert("/g/rg/nic", "lower");
  table.Insert("/g/other", "");
  struct Case {
    const char* key;
    std::optional<std::string> get;        // exact
    std::optional<std::string> lookupKey;  // the spelling Lookup answers with
    std::optional<std::string> lookup;
  };
  const Case cases[] = {
      {"/g/RG/nic", "upper", "/g/RG/nic", "upper"},
      {"/g/rg/nic", "lower", "/g/rg/nic", "lower"},
      {"/G/Rg/NIC", std::nullopt, "/g/rg/nic", "lower"},
      {"/g/other", "", "/g/other", ""},
      {"/g/OTHER", std::nullopt, "/g/other", ""},
      {"/g/rg/nic2", std::nullopt, std::nullopt, std::nullopt},
      {"/g/rg/ni", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(table.Get(c.key), c.get);
    const auto found = table.Lookup(c.key);
    ASSERT_EQ(found.has_value(), c.lookup.has_value());
    if (found) {
      EXPECT_EQ(found->key, c.lookupKey);
      EXPECT_EQ(found->value, c.lookup);
    }
  }
}

TEST(FoldedTable, InsertingAKeyAgainReplacesItsValueAndMakesItTheLastSpelling) {
  FoldedTable table;
  table.Insert("/a/X", "1");
  table.Insert("/a/x", "2");
  table.Insert("/A/X", "3");
  EXPECT_EQ(table.Lookup("/a/X")->value, "1");  // exact still wins
  EXPECT_EQ(table.Lookup("/A/x")->value, "3");
  table.Insert("/a/X", "4");  // the group's first entry comes again
  EXPECT_EQ(table.Get("/a/X"), "4");
  EXPECT_EQ(table.Lookup("/A/x")->key, "/a/X");
  table.Insert("/a/x", "5");  // one in the middle of the group
  EXPECT_EQ(table.Lookup("/A/x")->value, "5");
  EXPECT_EQ(table.Get("/A/X"), "3");
  EXPECT_EQ(table.Get("/a/X"), "4");
}

TEST(FoldedTable, OnlyASCIILettersFold) {
  FoldedTable table;
  table.Insert("/x/\xc3\x89t\xc3\xa9", "e");
  table.Insert("/x/[@]", "brackets");
  EXPECT_EQ(table.Lookup("/X/\xc3\x89T\xc3\xa9")->value, "e");
  EXPECT_FALSE(table.Lookup("/x/\xc3\xa9t\xc3\xa9"));
  // '[' and '{', '@' and '`' differ by the bit that case flips in letters.
  EXPECT_FALSE(table.Lookup("/x/{`}"));
  EXPECT_EQ(table.Lookup("/X/[@]")->value, "brackets");
}

// Enough entries for the index to grow several times; every one is still
// found by both spellings, and the values are the last inserted.
TEST(FoldedTable, ManyEntries) {
  FoldedTable table;
  const int n = 20000;
  auto key = [](int i) {
    return "/subscriptions/s/resourceGroups/rg-" + std::to_string(i % 97) + "/nic-" + std::to_string(i);
  };
  for (int i = 0; i < n; ++i) table.Insert(key(i), std::to_string(i));
  for (int i = 0; i < n; i += 3) table.Insert(key(i), "again-" + std::to_string(i));
  for (int i = 0; i < n; ++i) {
    const std::string expected = i % 3 == 0 ? "again-" + std::to_string(i) : std::to_string(i);
    ASSERT_EQ(table.Get(key(i)), expected) << i;
    std::string upper = key(i);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_EQ(table.Lookup(upper)->value, expected) << i;
  }
}

}  // namespace
}  // namespace azd
