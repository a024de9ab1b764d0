/*
 * Formats a Unix time as UTC text with English names of its own, so the locale cannot alter it.
 */
#include "http/date.h"

namespace http {

std::string FormatHttpDate(std::time_t t) {
  struct tm utc {};
  gmtime_r(&t, &utc);
  // Sunday comes first because tm_wday is 0 for Sunday.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  // tm_year counts from 1900, so 94 prints as 1994.
  int n = snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                   utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                   utc.tm_sec);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace http
