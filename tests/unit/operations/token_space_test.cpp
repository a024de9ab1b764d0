// The share of the token space in use per length, and the log line that says the drawn
// length's space is half full: at most once a day, only for the length new tokens are drawn
// with, naming the length, the share and the setting.
#include "operations/token_space.h"

#include <gtest/gtest.h>

namespace shortener::operations {
namespace {

using namespace std::chrono_literals;
using Stored = std::array<std::uint64_t, kCountedLengths>;

TEST(TokenSpace, SharesAreStoredTokensOverTheTokensOfThatLength) {
  EXPECT_EQ(TokenSpaceSize(4), 15'752'961.0);
  TokenSpace space(4);
  EXPECT_EQ(space.Shares(), std::vector<double>(kCountedLengths, 0.0));
  Stored stored{};
  stored[0] = 3'938'240;  // a quarter of the four-character tokens, rounded down
  stored[1] = 63 * 63 * 63 * 63 * 63;
  EXPECT_FALSE(space.Record(stored, std::chrono::steady_clock::time_point{}));
  auto shares = space.Shares();
  ASSERT_EQ(shares.size(), kCountedLengths);
  EXPECT_DOUBLE_EQ(shares[0], 3'938'240 / 15'752'961.0);
  EXPECT_DOUBLE_EQ(shares[1], 1.0);
  EXPECT_EQ(shares[2], 0.0);
}

TEST(TokenSpace, AHalfFullDrawnSpaceIsLoggedOnceADay) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  Stored half{};
  half[0] = 7'876'481;  // just over half of 63^4
  Stored below{};
  below[0] = 7'876'480;
  struct Case {
    const char* name;
    int drawn;
    Stored stored;
    std::vector<std::chrono::hours> at;  // counts after t0
    std::vector<bool> logged;
  };
  const Case cases[] = {
      {"below half: never", 4, below, {0h, 25h}, {false, false}},
      {"half full: once, again a day later",
       4,
       half,
       {0h, 1h, 23h, 24h, 30h, 48h},
       {true, false, false, true, false, true}},
      {"another length is drawn: the full four are not its space",
       5,
       half,
       {0h, 25h},
       {false, false}},
  };
  for (const Case& c : cases) {
    TokenSpace space(c.drawn);
    for (std::size_t i = 0; i < c.at.size(); ++i) {
      auto line = space.Record(c.stored, t0 + c.at[i]);
      EXPECT_EQ(line.has_value(), c.logged[i]) << c.name << ", count " << i;
      if (line) {
        EXPECT_EQ(*line,
                  "Token space: 50.0% of the 4-character tokens are in use (7876481 of 15752961); "
                  "new links draw longer tokens with SHORTENER_TOKEN_LENGTH=5 or more")
            << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace shortener::operations
