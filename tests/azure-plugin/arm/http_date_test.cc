// The dates Retry-After may carry: the three forms HTTP allows, the year
// rule of the two-digit form, and what is not a date.
#include "azure-plugin/arm/http_date.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace azd::arm {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The dates below are read as if on 17 December 2026.
const system_clock::time_point kNow = sys_days{2026y / December / 17} + 5h;

system_clock::time_point At(year_month_day date, hours h, minutes m, seconds s) {
  return sys_days{date} + h + m + s;
}

TEST(ParseHttpDate, ReadsTheThreeFormsAndRefusesTheRest) {
  const auto rfcExample = At(1994y / November / 6, 8h, 49min, 37s);
  struct Case {
    std::string text;
    std::optional<system_clock::time_point> expected;
  };
  const Case cases[] = {
      // The three forms of RFC 9110's example, one instant.
      {"Sun, 06 Nov 1994 08:49:37 GMT", rfcExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", rfcExample},
      {"Sun Nov  6 08:49:37 1994", rfcExample},
      {"Sun Nov 16 08:49:37 1994", At(1994y / November / 16, 8h, 49min, 37s)},
      // Letter case, blanks around the value, a weekday that does not match.
      {"sun, 06 NOV 1994 08:49:37 gmt", rfcExample},
      {"  Sun, 06 Nov 1994 08:49:37 GMT\t", rfcExample},
      {"Mon, 06 Nov 1994 08:49:37 GMT", rfcExample},
      // Calendar edges: a leap day, the end of a year, a leap second.
      {"Thu, 29 Feb 2024 00:00:00 GMT", At(2024y / February / 29, 0h, 0min, 0s)},
      {"Thu, 31 Dec 2026 23:59:59 GMT", At(2026y / December / 31, 23h, 59min, 59s)},
      {"Thu, 31 Dec 2026 23:59:60 GMT", At(2027y / January / 1, 0h, 0min, 0s)},
      // Two-digit years: the latest year that is at most 50 years ahead.
      {"Thursday, 17-Dec-26 00:00:00 GMT", At(2026y / December / 17, 0h, 0min, 0s)},
      {"Monday, 01-Jan-76 00:00:00 GMT", At(2076y / January / 1, 0h, 0min, 0s)},
      {"Friday, 01-Jan-77 00:00:00 GMT", At(1977y / January / 1, 0h, 0min, 0s)},
      {"Saturday, 01-Jan-00 00:00:00 GMT", At(2000y / January / 1, 0h, 0min, 0s)},
      // Dates and times that do not exist.
      {"Fri, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Mon, 31 Apr 2026 00:00:00 GMT", std::nullopt},
      {"Mon, 00 Apr 2026 00:00:00 GMT", std::nullopt},
      {"Mon, 06 Apr 2026 24:00:00 GMT", std::nullopt},
      {"Mon, 06 Apr 2026 23:60:00 GMT", std::nullopt},
      {"Mon, 06 Apr 2026 23:59:61 GMT", std::nullopt},
      // Malformed: each breaks one rule of its form.
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"120", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 +0000", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"Sun 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Novem 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT and more", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseHttpDate(c.text, kNow), c.expected) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace azd::arm
