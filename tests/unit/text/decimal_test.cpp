/*
 * Checks that parsing accepts nothing but a non-empty run of digits whose value lies within the
 * caller's bounds, both inclusive.
 */
#include "text/decimal.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseDecimal, PlainDigitsWithinTheRangeOnly) {
  struct Case {
    const char* text;
    std::optional<long long> want;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"0042", 42},
      {"100", 100},
      {"101", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"999999999999999999", std::nullopt},
      {"9999999999999999999", std::nullopt},
  };
  // The longest row is beyond a signed 64-bit integer, so it must be refused rather than wrap
  // round into the range.
  for (const auto& c : cases) EXPECT_EQ(text::ParseDecimal(c.text, 0, 100), c.want) << c.text;
  EXPECT_EQ(text::ParseDecimal("0", 1, 100), std::nullopt);
}

}  // namespace
