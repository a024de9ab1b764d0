// ParseHttpDate: the three accepted forms, their field limits, and what is refused.
#include "http/date.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

constexpr std::time_t kNov6 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// An empty `want` means the text must be refused. A time of -1 is a real result, one second before
// the epoch, so it cannot double as an error mark.
struct DateCase {
  const char* text;
  std::optional<std::time_t> want;
};

class ParseHttpDateTest : public ::testing::TestWithParam<DateCase> {};

TEST_P(ParseHttpDateTest, Parses) {
  const DateCase& c = GetParam();
  // Compares two optionals, which are equal when both are empty or both hold the same time. That
  // lets the accepted and the refused tables share this test.
  EXPECT_EQ(http::ParseHttpDate(c.text), c.want) << c.text;
}

// The expected values can be worked out by hand: 16 Nov is ten days of 86400 seconds after kNov6.
// From the start of 1966 to the epoch there are 1461 days, or 126230400 seconds, so the last
// second of 1965 is -126230401.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseHttpDateTest,
    ::testing::Values(
        // The three forms of one instant.
        DateCase{"Sun, 06 Nov 1994 08:49:37 GMT", kNov6},
        DateCase{"Sunday, 06-Nov-94 08:49:37 GMT", kNov6},
        DateCase{"Sun Nov  6 08:49:37 1994", kNov6}, DateCase{"Sun Nov 6 08:49:37 1994", kNov6},
        DateCase{"Sun Nov 16 08:49:37 1994", kNov6 + 10 * 86400},
        // Names compare without regard to case; the weekday is not checked against the date.
        DateCase{"SUN, 06 nov 1994 08:49:37 GMT", kNov6},
        DateCase{"Mon, 06 Nov 1994 08:49:37 GMT", kNov6},
        // One-digit hours are read as hours.
        DateCase{"Sun, 06 Nov 1994 8:49:37 GMT", kNov6},
        // Two-digit years: 69..99 are 19xx, 00..68 are 20xx.
        DateCase{"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        DateCase{"Sunday, 01-Jan-30 00:00:00 GMT", 1893456000},
        DateCase{"Wednesday, 31-Dec-69 23:59:59 GMT", -1},
        // Calendar edges.
        DateCase{"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        DateCase{"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
        DateCase{"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        DateCase{"Fri, 31 Dec 1965 23:59:59 GMT", -126230401},
        DateCase{"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799}));

// Many of these texts are one step away from an accepted form. A one-digit day is refused in the
// comma form although a one-digit hour is read, and a weekday must be a real name even if it need
// not fit the date. Second 60 is refused, so leap seconds have no reading. 1900 has no 29 Feb,
// being divisible by 100 but not by 400, while 2000 does.
INSTANTIATE_TEST_SUITE_P(Refused, ParseHttpDateTest,
                         ::testing::Values(DateCase{"", std::nullopt},
                                           DateCase{"Sun, 06 Nov 1994 08:49:37 PST", std::nullopt},
                                           DateCase{"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
                                           DateCase{" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
                                           DateCase{"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
                                           DateCase{"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
                                           DateCase{"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
                                           DateCase{"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
                                           DateCase{"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
                                           DateCase{"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
                                           DateCase{"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
                                           DateCase{"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
                                           DateCase{"Wed, 29 Feb 2023 00:00:00 GMT", std::nullopt},
                                           DateCase{"Mon, 29 Feb 1900 00:00:00 GMT", std::nullopt},
                                           DateCase{"Sun, 31 Apr 1994 00:00:00 GMT", std::nullopt},
                                           DateCase{"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
                                           DateCase{"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
                                           DateCase{"Sunday, 06-Nov-1994 08:49:37 GMT",
                                                    std::nullopt},
                                           DateCase{"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
                                           DateCase{"Sun Nov  6 08:49:37 94", std::nullopt},
                                           DateCase{"1994-11-06T08:49:37Z", std::nullopt}));

// What FormatHttpDate writes reads back as the same second, across eras.
TEST(ParseHttpDate, ReadsBackFormattedDates) {
  // 951868799 is the last second of 29 Feb 2000, 4102444800 is the start of 2100 and no longer
  // fits a signed 32-bit number, and -86400 lies a day before the epoch.
  for (std::time_t t : {std::time_t{0}, std::time_t{1}, kNov6, std::time_t{951868799},
                        std::time_t{1700000000}, std::time_t{4102444800}, std::time_t{-86400}}) {
    std::string text = http::FormatHttpDate(t);
    EXPECT_EQ(http::ParseHttpDate(text), t) << text;
  }
}

}  // namespace
