// HTTP dates, as Retry-After may carry them: the three forms HTTP allows
// (RFC 9110, section 5.6.7), always in GMT.
//
//   IMF-fixdate  Sun, 06 Nov 1994 08:49:37 GMT   (what servers send)
//   RFC 850      Sunday, 06-Nov-94 08:49:37 GMT  (obsolete)
//   asctime      Sun Nov  6 08:49:37 1994        (obsolete)
//
// Letters are read without regard to case (names of days and months, GMT);
// the day name is not checked against the date. Anything else, a date that does not
// exist (30 February, 25:00) included, is not a date.
//
// Thread-safety: a pure function.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace azd::arm {

// The instant text names, or nothing. now places the two-digit year of the
// RFC 850 form: a year more than 50 years after now's is taken as the most
// recent past year with the same last two digits, as HTTP asks.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text,
                                                                   std::chrono::system_clock::time_point now);

}  // namespace azd::arm
