// The dashboard form's expiry (an <input type="datetime-local">, read as UTC) and visit cap:
// what is taken, in the database's form, and what is refused.
#include "accounts/link_limits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace shortener::accounts;
using namespace std::chrono;
using ::testing::HasSubstr;

// 2026-05-01 12:00:00 UTC.
const SysMicros kNow = sys_days{year{2026} / 5 / 1} + hours{12};

// The stored form has a blank in place of the "T" and always six decimals, so ".5" is filled up on
// the right to ".500000". Missing seconds become zero. The last row is the latest moment a
// four-digit year can name.
TEST(DashboardLimits, ExpiriesTakenAreStoredAsTheUtcTimeTheFormNamed) {
  struct Case {
    const char* sent;
    const char* stored;
  };
  for (const Case& c : {
           Case{"2026-05-01T12:01", "2026-05-01 12:01:00.000000"},
           Case{"2026-05-01T12:00:01", "2026-05-01 12:00:01.000000"},
           Case{"2026-05-01T12:00:00.5", "2026-05-01 12:00:00.500000"},
           Case{"2026-05-01 12:00:00.123456", "2026-05-01 12:00:00.123456"},
           Case{"2028-02-29T23:59:59", "2028-02-29 23:59:59.000000"},
           Case{"9999-12-31T23:59:59.999999", "9999-12-31 23:59:59.999999"},
       }) {
    auto at = ParseExpiry(c.sent, kNow);
    ASSERT_TRUE(at.has_value()) << c.sent << ": " << at.error();
    EXPECT_EQ(*at, c.stored) << c.sent;
  }
}

// The "not a date" rows all name times later than kNow, or none at all, so they fail for their
// form and not for their age. An expiry equal to kNow is already refused; the first one taken
// above is a second later.
TEST(DashboardLimits, ExpiriesRefused) {
  struct Case {
    const char* sent;
    const char* reason;
  };
  for (const Case& c : {
           Case{"2026-05-01T12:00", "has passed"},  // now is not after now
           Case{"2026-05-01T11:59:59.999999", "has passed"},
           Case{"1999-01-01T00:00", "has passed"},
           Case{"2027-02-29T00:00", "not a date"},  // no such day
           Case{"2027-01-01T24:00", "not a date"},
           Case{"2027-01-01T00:60", "not a date"},
           Case{"2027-01-01T23:59:60", "not a date"},  // no leap seconds in a form
           Case{"2027-01-01", "not a date"},
           Case{"2027-01-01T00:00Z", "not a date"},  // the form's times carry no zone
           Case{"2027-01-01T00:00+02:00", "not a date"},
           Case{"2027-01-01T00:00:00.", "not a date"},
           Case{"2027-01-01T00:00:00.1234567", "not a date"},
           Case{"12027-01-01T00:00", "not a date"},  // beyond what the database keeps
           Case{" 2027-01-01T00:00", "not a date"},
           Case{"2027-01-01T00:00 ", "not a date"},
           Case{"2027-1-01T00:00", "not a date"},
       }) {
    auto at = ParseExpiry(c.sent, kNow);
    // The streamed text is evaluated only when the assertion fails, which is just when there is a
    // value to read.
    ASSERT_FALSE(at.has_value()) << c.sent << " taken as " << *at;
    EXPECT_THAT(at.error(), HasSubstr(c.reason)) << c.sent;
  }
}

// The largest cap is 2^63 - 1. One more would still fit an unsigned 64-bit number, so the limit
// needs its own check.
TEST(DashboardLimits, CapsAreWholeNumbersFromOneToTheLargestSignedOne) {
  EXPECT_EQ(ParseMaxVisits("1"), 1u);
  EXPECT_EQ(ParseMaxVisits("9223372036854775807"), 9223372036854775807u);
  // Signs, leading blanks and exponents are refused, though common number parsers take some of
  // them. The last sample is a full-width digit one, not the ASCII character.
  for (const char* bad : {"0", "-1", "+1", "1.0", "1e3", " 1", "9223372036854775808", "x", "１"}) {
    EXPECT_FALSE(ParseMaxVisits(bad).has_value()) << bad;
  }
}

}  // namespace
