// ParseHttpDate: the three HTTP-date forms of RFC 7231 section 7.1.1.1, matched field by field
// against fixed layouts. The whole text must match; weekday names are checked for spelling
// only (a wrong weekday for the date is accepted, as most servers do).
#include <array>
#include <string_view>

#include "http/date.h"
#include "text/ascii.h"

namespace http {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text; every step consumes on success and reports failure otherwise.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool Literal(std::string_view lit) {
    if (s_.substr(0, lit.size()) != lit) return false;
    s_.remove_prefix(lit.size());
    return true;
  }

  // Exactly `n` digits.
  bool Fixed(int n, int& out) {
    if (s_.size() < static_cast<size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (!text::IsDigit(s_[i])) return false;
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    out = v;
    return true;
  }

  // One or two digits.
  bool Short(int& out) {
    if (s_.empty() || !text::IsDigit(s_[0])) return false;
    int n = s_.size() > 1 && text::IsDigit(s_[1]) ? 2 : 1;
    return Fixed(n, out);
  }

  // One of `names` (ASCII case-insensitive); `out` is its index.
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& out) {
    for (size_t i = 0; i < N; ++i) {
      if (text::EqualFold(s_.substr(0, names[i].size()), names[i])) {
        s_.remove_prefix(names[i].size());
        out = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  bool Done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 1 && IsLeap(year) ? 29 : kDays[month];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian), month 1-12.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::time_t> ToTime(const Fields& f) {
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  if (f.day < 1 || f.day > DaysIn(f.month, f.year)) return std::nullopt;
  std::int64_t days =
      DaysFromCivil(f.year, static_cast<unsigned>(f.month + 1), static_cast<unsigned>(f.day));
  return static_cast<std::time_t>(days * 86400 + f.hour * 3600 + f.minute * 60 + f.second);
}

// "hh:mm:ss", the hour with one or two digits.
bool Clock(Scanner& s, Fields& f) {
  return s.Short(f.hour) && s.Literal(":") && s.Fixed(2, f.minute) && s.Literal(":") &&
         s.Fixed(2, f.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::time_t> ParseImfFixdate(std::string_view text) {
  Scanner s(text);
  Fields f;
  int wday = 0;
  if (s.Name(kShortDays, wday) && s.Literal(", ") && s.Fixed(2, f.day) && s.Literal(" ") &&
      s.Name(kMonths, f.month) && s.Literal(" ") && s.Fixed(4, f.year) && s.Literal(" ") &&
      Clock(s, f) && s.Literal(" GMT") && s.Done()) {
    return ToTime(f);
  }
  return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years 69-99 are 19xx, 00-68 are 20xx.
std::optional<std::time_t> ParseRfc850(std::string_view text) {
  Scanner s(text);
  Fields f;
  int wday = 0;
  if (s.Name(kLongDays, wday) && s.Literal(", ") && s.Fixed(2, f.day) && s.Literal("-") &&
      s.Name(kMonths, f.month) && s.Literal("-") && s.Fixed(2, f.year) && s.Literal(" ") &&
      Clock(s, f) && s.Literal(" GMT") && s.Done()) {
    f.year += f.year >= 69 ? 1900 : 2000;
    return ToTime(f);
  }
  return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994": the day padded with a blank, or two digits.
std::optional<std::time_t> ParseAsctime(std::string_view text) {
  Scanner s(text);
  Fields f;
  int wday = 0;
  if (s.Name(kShortDays, wday) && s.Literal(" ") && s.Name(kMonths, f.month) && s.Literal(" ")) {
    s.Literal(" ");
    if (s.Short(f.day) && s.Literal(" ") && Clock(s, f) && s.Literal(" ") && s.Fixed(4, f.year) &&
        s.Done()) {
      return ToTime(f);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  if (auto t = ParseImfFixdate(text)) return t;
  if (auto t = ParseRfc850(text)) return t;
  return ParseAsctime(text);
}

}  // namespace http
