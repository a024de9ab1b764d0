/*
 * Converts between RFC 3339 text and UTC microseconds. Parsing checks the fixed-width fields, then
 * the calendar, fraction and offset, and last the stored range, so a parsed time has a four-digit
 * year. Rfc3339 edits the text DatabaseTime makes, so the layout of one cannot change without the
 * other.
 */
#include "linkapi/time.h"

#include <cstdio>

namespace shortener::linkapi {

namespace {

// Takes exactly n digits, no sign or blank. On failure `out` may hold part of a number.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::expected<Micros, TimeFault> ParseRfc3339(std::string_view s) {
  const auto malformed = std::unexpected(TimeFault::kMalformed);
  int year, month, day, hour, minute, second;
  // The size test has to come before the fixed indexes such as s[4]; Digits checks its own bounds.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return malformed;
  }
  if (hour > 23 || minute > 59 || second > 60) return malformed;
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  if (!ymd.ok()) return malformed;
  std::size_t at = 19;
  long long micros = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t digits = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Later digits are counted but not added, so a long fraction is cut off, not rounded, and
      // cannot overflow.
      if (digits < 6) micros = micros * 10 + (s[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return malformed;
    // Scales to microseconds: ".25" gives 25, then four more tens make 250000.
    for (std::size_t i = digits; i < 6; ++i) micros *= 10;
  }
  if (at >= s.size()) return malformed;
  int offset_minutes = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh, om;
    if (!Digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !Digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return malformed;
    }
    // The sign is read before `at` moves past the offset. "+02:00" gives 120, which is subtracted
    // below, so 12:00 becomes 10:00 UTC.
    offset_minutes = (oh * 60 + om) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return malformed;
  }
  if (at != s.size()) return malformed;
  using namespace std::chrono;
  const bool leap = second == 60;
  // A leap second is computed as :59 first, so that the check below sees the minute it belongs to.
  Micros t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(leap ? 59 : second) +
             microseconds(micros) - minutes(offset_minutes);
  if (leap) {
    // A leap second ends a UTC day; in any other minute the time does not exist.
    hh_mm_ss<microseconds> utc(t - floor<days>(t));
    if (utc.hours() != hours(23) || utc.minutes() != minutes(59)) return malformed;
    t += seconds(1);
  }
  // Tested only now, because the offset or a leap second can carry a time across the boundary.
  if (t < kEarliestStored || t > kLatestStored) return std::unexpected(TimeFault::kOutOfRange);
  return t;
}

std::string DatabaseTime(Micros t) {
  using namespace std::chrono;
  // floor, unlike truncation, keeps the time of day non-negative before 1970.
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd(days);
  hh_mm_ss<microseconds> tod(t - days);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld.%06lld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(tod.hours().count()),
                static_cast<long long>(tod.minutes().count()),
                static_cast<long long>(tod.seconds().count()),
                static_cast<long long>(tod.subseconds().count()));
  return buf;
}

std::string Rfc3339(Micros t) {
  std::string db = DatabaseTime(t);  // "YYYY-MM-DD HH:MM:SS.ffffff"
  db[10] = 'T';
  while (db.back() == '0') db.pop_back();
  // The dot stops the stripping, so a whole second such as "12:00:00.000000" keeps its own zeros.
  if (db.back() == '.') db.pop_back();
  return db + "Z";
}

}  // namespace shortener::linkapi
