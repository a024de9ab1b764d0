/*
 * Checks random tokens by their statistics, since no byte source is passed and the characters
 * cannot be known beforehand. Many short draws feed one tally of characters and hyphen positions,
 * judged after the loop. Separate checks cover the length of a draw, zero included, and the
 * joining of base and token.
 */
#include "store/random.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "store/create.h"

namespace shortener::store {
namespace {

TEST(GenerateRandomString, TokensUseExactlyTheAlphabetAtEveryPosition) {
  ASSERT_EQ(kTokenAlphabet.size(), 63u);
  std::map<char, int> seen;
  std::set<char> hyphen_positions_seen;
  constexpr int kDraws = 20000;
  for (int i = 0; i < kDraws; ++i) {
    auto token = GenerateRandomString(4);
    ASSERT_TRUE(token.has_value());
    ASSERT_EQ(token->size(), 4u);
    for (size_t pos = 0; pos < token->size(); ++pos) {
      char c = (*token)[pos];
      ASSERT_NE(kTokenAlphabet.find(c), std::string_view::npos) << c;
      ++seen[c];
      if (c == '-') hyphen_positions_seen.insert(static_cast<char>('0' + pos));
    }
  }
  // Every character turns up, none is heavily favoured (expected ~1270 each), and the hyphen
  // stands at every position, first and last included.
  EXPECT_EQ(seen.size(), 63u);
  for (const auto& [c, n] : seen) {
    EXPECT_GT(n, 1000) << c;
    // Taking a byte modulo 63 would give the first four characters 5 of 256 values each, about
    // 1562 of the 80000 characters, above this limit.
    EXPECT_LT(n, 1550) << c;
  }
  EXPECT_EQ(hyphen_positions_seen.size(), 4u);
}

TEST(GenerateRandomString, HonoursTheLength) {
  for (int len : {0, 1, 7, 64}) {
    auto s = GenerateRandomString(len);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(static_cast<int>(s->size()), len);
  }
}

TEST(ShortLink, IsBaseSlashTokenWithoutScheme) {
  EXPECT_EQ(ShortLinkText("sho.rt", "Ab-9"), "sho.rt/Ab-9");
  EXPECT_EQ(ShortLinkText("127.0.0.1:5252", "0000"), "127.0.0.1:5252/0000");
}

}  // namespace
}  // namespace shortener::store
