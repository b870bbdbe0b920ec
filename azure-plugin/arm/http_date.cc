#include "azure-plugin/arm/http_date.h"

#include <array>

#include "base/ascii.h"

namespace azd::arm {

namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday",   "Tuesday", "Wednesday", "Thursday",
                                                       "Friday",   "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the text left to right; every read either takes what it asks for or
// leaves the reader failed, so a parse is a chain of reads checked once.
class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  bool Ok() const { return ok_; }
  bool AtEnd() const { return ok_ && rest_.empty(); }

  // Letters compare without regard to case ("GMT", "gmt").
  void Literal(std::string_view expected) {
    if (ok_ && rest_.size() >= expected.size() && EqualsIgnoreCase(rest_.substr(0, expected.size()), expected)) {
      rest_.remove_prefix(expected.size());
    } else {
      ok_ = false;
    }
  }

  // Exactly `count` digits.
  int Digits(size_t count) {
    int value = 0;
    if (!ok_ || rest_.size() < count) return Fail();
    for (size_t i = 0; i < count; ++i) {
      if (rest_[i] < '0' || rest_[i] > '9') return Fail();
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(count);
    return value;
  }

  // One of names, by its index; letter case aside.
  template <size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    if (!ok_) return -1;
    for (size_t i = 0; i < N; ++i) {
      if (rest_.size() >= names[i].size() && EqualsIgnoreCase(rest_.substr(0, names[i].size()), names[i])) {
        rest_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    return Fail();
  }

  // Whether the next byte is c, without taking it.
  bool Peek(char c) const { return ok_ && !rest_.empty() && rest_.front() == c; }

 private:
  int Fail() {
    ok_ = false;
    return -1;
  }

  std::string_view rest_;
  bool ok_ = true;
};

struct TimeOfDay {
  int hour = 0, minute = 0, second = 0;
};

// "08:49:37"; a leap second (60) is allowed by HTTP's grammar and counts as
// the next second.
TimeOfDay ReadTimeOfDay(Reader& in) {
  TimeOfDay time;
  time.hour = in.Digits(2);
  in.Literal(":");
  time.minute = in.Digits(2);
  in.Literal(":");
  time.second = in.Digits(2);
  return time;
}

std::optional<system_clock::time_point> Assemble(int yearValue, int monthIndex, int dayValue, const TimeOfDay& time) {
  const year_month_day date{year(yearValue), month(static_cast<unsigned>(monthIndex + 1)),
                            day(static_cast<unsigned>(dayValue))};
  if (!date.ok() || time.hour > 23 || time.minute > 59 || time.second > 60) return std::nullopt;
  return system_clock::time_point(sys_days(date)) + hours(time.hour) + minutes(time.minute) + seconds(time.second);
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<system_clock::time_point> ParseImfFixdate(std::string_view text) {
  Reader in(text);
  in.Name(kDays);
  in.Literal(", ");
  const int dayValue = in.Digits(2);
  in.Literal(" ");
  const int monthIndex = in.Name(kMonths);
  in.Literal(" ");
  const int yearValue = in.Digits(4);
  in.Literal(" ");
  const TimeOfDay time = ReadTimeOfDay(in);
  in.Literal(" GMT");
  if (!in.AtEnd()) return std::nullopt;
  return Assemble(yearValue, monthIndex, dayValue, time);
}

// Sunday, 06-Nov-94 08:49:37 GMT
std::optional<system_clock::time_point> ParseRfc850(std::string_view text, system_clock::time_point now) {
  Reader in(text);
  in.Name(kLongDays);
  in.Literal(", ");
  const int dayValue = in.Digits(2);
  in.Literal("-");
  const int monthIndex = in.Name(kMonths);
  in.Literal("-");
  const int twoDigits = in.Digits(2);
  in.Literal(" ");
  const TimeOfDay time = ReadTimeOfDay(in);
  in.Literal(" GMT");
  if (!in.AtEnd()) return std::nullopt;
  const int currentYear = static_cast<int>(year_month_day(floor<days>(now)).year());
  int yearValue = currentYear - currentYear % 100 + twoDigits;
  if (yearValue > currentYear + 50) yearValue -= 100;
  return Assemble(yearValue, monthIndex, dayValue, time);
}

// Sun Nov  6 08:49:37 1994 (a day below 10 is padded with a blank)
std::optional<system_clock::time_point> ParseAsctime(std::string_view text) {
  Reader in(text);
  in.Name(kDays);
  in.Literal(" ");
  const int monthIndex = in.Name(kMonths);
  in.Literal(" ");
  int dayValue = 0;
  if (in.Peek(' ')) {
    in.Literal(" ");
    dayValue = in.Digits(1);
  } else {
    dayValue = in.Digits(2);
  }
  in.Literal(" ");
  const TimeOfDay time = ReadTimeOfDay(in);
  in.Literal(" ");
  const int yearValue = in.Digits(4);
  if (!in.AtEnd()) return std::nullopt;
  return Assemble(yearValue, monthIndex, dayValue, time);
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text,
                                                                   std::chrono::system_clock::time_point now) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // The forms differ by what follows the day's name: ", " and a digit pair
  // with blanks, ", " and one with dashes, or a blank.
  if (auto imf = ParseImfFixdate(text)) return imf;
  if (auto rfc850 = ParseRfc850(text, now)) return rfc850;
  return ParseAsctime(text);
}

}  // namespace azd::arm
