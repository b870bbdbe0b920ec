#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace azd {
namespace {

// White space is Unicode's, decoded: wide spaces count, their bytes alone or
// an invalid byte do not.
TEST(TrimSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
  const struct {
    std::string text, trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0" "a" "\xe3\x80\x80", "a"},        // no-break space, ideographic space
      {"\xe2\x80\xa8" "a\xc2\x85", "a"},            // line separator, next line
      {"\xe1\x9a\x80" "a" "\xe2\x80\x8a", "a"},     // ogham space mark, hair space
      {"a\xe2\x80\x8b", "a\xe2\x80\x8b"},           // zero-width space is not white space
      {"\xa0" "a" "\xa0", "\xa0" "a" "\xa0"},       // a continuation byte alone
      {"a\x80\x80\x80\x80 ", "a\x80\x80\x80\x80"},  // stray continuation bytes before a space
      {"\xe3\x80", "\xe3\x80"},                     // a truncated wide space
      {" \xff ", "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.text), c.trimmed) << c.text;
}

TEST(Fields, SplitsAtRunsOfWhiteSpace) {
  const struct {
    std::string text;
    std::vector<std::string> fields;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"-d  id-1", {"-d", "id-1"}},
      {"\t-a\n", {"-a"}},
      {"a\xc2\xa0" "b\xe2\x80\x83\xe2\x80\x83" "c", {"a", "b", "c"}},
      {"a\xff b", {"a\xff", "b"}},
      {"\xe2\x80", {"\xe2\x80"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Fields(c.text), c.fields) << c.text;
}

}  // namespace
}  // namespace azd
