/*
 * Checks the expiry and the visit cap typed into the dashboard's form and turns them into what the
 * create request stores. The expiry is read at fixed positions, then checked as a calendar date,
 * then against the time the caller passes in. Both parsers must use up the whole text, so trailing
 * characters are refused, and the error they return is a sentence ready to be shown.
 */
#include "accounts/link_limits.h"

#include <charconv>
#include <cstdint>
#include <cstdio>

namespace shortener::accounts {

namespace {

constexpr std::string_view kNotATime =
    "The expiry is not a date and time like 2030-01-31T18:30 (UTC).";

// Reads exactly n digits from position at. On failure out may hold a part of the number, so it is
// to be used only after true.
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

std::expected<std::string, std::string> ParseExpiry(std::string_view s, SysMicros now) {
  using namespace std::chrono;
  const auto bad = std::unexpected(std::string(kNotATime));
  // A four-digit year keeps every time within what DATETIME(6) stores (1000 to 9999); an
  // earlier year has passed anyway.
  int y, mo, d, h, mi, sec = 0;
  // The order matters: the size test has to come before s[4] and the later positions are read, as
  // the first Digits call proves only four characters.
  if (!Digits(s, 0, 4, y) || s.size() < 16 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != ' ') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi)) {
    return bad;
  }
  std::size_t at = 16;
  long long micros = 0;
  if (at < s.size()) {
    if (s[at] != ':' || !Digits(s, at + 1, 2, sec)) return bad;
    at += 3;
    if (at < s.size()) {
      if (s[at] != '.') return bad;
      ++at;
      std::size_t digits = 0;
      // Takes up to six digits and then scales to microseconds: ".5" reads 5 and becomes 500000. A
      // seventh digit is left unread, and the end check refuses the text.
      while (at < s.size() && s[at] >= '0' && s[at] <= '9' && digits < 6) {
        micros = micros * 10 + (s[at] - '0');
        ++digits;
        ++at;
      }
      if (digits == 0 || at != s.size()) return bad;
      for (std::size_t i = digits; i < 6; ++i) micros *= 10;
    }
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // A date such as February 30 has the right shape but stops here, before it is turned into a
  // time. A 60th second is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad;
  const SysMicros t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + microseconds(micros);
  // An expiry equal to now has passed already.
  if (t <= now) return std::unexpected(std::string("The expiry has passed (times are UTC)."));
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", y, mo, d, h, mi, sec,
                micros);
  return std::string(out);
}

std::expected<std::uint64_t, std::string> ParseMaxVisits(std::string_view s) {
  const auto bad =
      std::unexpected(std::string("The visit cap is a whole number from 1 to 2^63 - 1."));
  // Plain digits only: from_chars alone would take a leading "-" for signed types and stop at
  // the first non-digit.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return bad;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Digits alone can still be too many: from_chars reports the overflow in ec.
  if (ec != std::errc() || end != s.data() + s.size()) return bad;
  // 2^63 fits the unsigned type but is one above the largest cap, so it needs this check.
  if (n < 1 || n > static_cast<std::uint64_t>(INT64_MAX)) return bad;
  return n;
}

}  // namespace shortener::accounts
