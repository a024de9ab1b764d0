// The token draw against a scripted random source: which bytes it reads, in which order, and
// how each byte becomes a character.
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "store/random.h"

namespace shortener::store {
namespace {

// Hands out the bytes of its script in order and records every request; asking for more than
// is left fails, so a draw that reads ahead shows up as an error.
class ScriptedSource {
 public:
  explicit ScriptedSource(std::vector<unsigned char> script) : script_(std::move(script)) {}

  RandomSource AsSource() {
    return [this](std::span<unsigned char> out) -> std::expected<void, std::string> {
      requests_.push_back(out.size());
      if (out.size() > script_.size() - next_) {
        return std::unexpected(std::string("script exhausted"));
      }
      for (unsigned char& b : out) b = script_[next_++];
      return {};
    };
  }
  std::size_t consumed() const { return next_; }
  const std::vector<std::size_t>& requests() const { return requests_; }

 private:
  std::vector<unsigned char> script_;
  std::size_t next_ = 0;
  std::vector<std::size_t> requests_;
};

TEST(ScriptedDraw, SecondDrawStartsAtTheFifthByte) {
  ScriptedSource src({0, 1, 2, 3, 4, 5, 6, 7});
  auto first = GenerateRandomString(4, src.AsSource());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, "0123");
  EXPECT_EQ(src.consumed(), 4u);
  auto second = GenerateRandomString(4, src.AsSource());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, "4567");
  EXPECT_EQ(src.consumed(), 8u);
}

struct DrawCase {
  const char* name;
  int length;
  std::vector<unsigned char> script;
  std::string want;
  std::size_t consumed;  // bytes the draw reads; the rest of the script stays unread
};

void PrintTo(const DrawCase& c, std::ostream* os) { *os << c.name; }

class ScriptedDrawTable : public ::testing::TestWithParam<DrawCase> {};

TEST_P(ScriptedDrawTable, ReadsOneBytePerPositionInOrder) {
  const DrawCase& c = GetParam();
  ScriptedSource src(c.script);
  auto token = GenerateRandomString(c.length, src.AsSource());
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(*token, c.want);
  EXPECT_EQ(src.consumed(), c.consumed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScriptedDrawTable,
    ::testing::Values(
        // Only the low six bits count: 0x40, 0x80 and 0xC0 all give index 0.
        DrawCase{"HighBitsCleared", 4, {0x40, 0x81, 0xC2, 0xFE, 9}, "012-", 4},
        DrawCase{"AlphabetEnds", 4, {10, 35, 36, 61}, "AZaz", 4},
        // 63 (0x3F, 0x7F, 0xBF, 0xFF) is discarded and the same position takes the next byte.
        DrawCase{"DiscardedAtFirstPosition", 4, {0x3F, 1, 2, 3, 4, 5}, "1234", 5},
        DrawCase{"DiscardedInTheMiddle", 4, {1, 0x7F, 0xBF, 2, 3, 4, 5}, "1234", 6},
        DrawCase{"DiscardedAtLastPosition", 4, {1, 2, 3, 0xFF, 62, 7}, "123-", 5},
        DrawCase{"EmptyDraw", 0, {1}, "", 0},
        DrawCase{"LongerThanOneBatch",
                 20,
                 {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 63, 16, 17, 18, 19, 20},
                 "0123456789ABCDEFGHIJ",
                 21}),
    [](const auto& info) { return std::string(info.param.name); });

// Every byte value: 63 in the low six bits is discarded, anything else indexes the alphabet.
TEST(ScriptedDraw, MapsEveryByteByItsLowSixBits) {
  for (int b = 0; b < 256; ++b) {
    ScriptedSource src({static_cast<unsigned char>(b), 5});
    auto token = GenerateRandomString(1, src.AsSource());
    ASSERT_TRUE(token.has_value()) << b;
    if ((b & 0x3F) == 63) {
      EXPECT_EQ(*token, "5") << b;
      EXPECT_EQ(src.consumed(), 2u) << b;
    } else {
      EXPECT_EQ(*token, std::string(1, kTokenAlphabet[b & 0x3F])) << b;
      EXPECT_EQ(src.consumed(), 1u) << b;
    }
  }
}

// The source is never asked for more bytes than there are open positions.
TEST(ScriptedDraw, AsksOnlyForTheOpenPositions) {
  ScriptedSource src({0x3F, 1, 0x3F, 2, 3, 4});
  auto token = GenerateRandomString(4, src.AsSource());
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(*token, "1234");
  std::size_t total = 0;
  for (std::size_t n : src.requests()) {
    EXPECT_LE(n, 4u);
    total += n;
  }
  EXPECT_EQ(total, 6u);
}

TEST(ScriptedDraw, SourceFailureEndsTheDrawWithItsError) {
  ScriptedSource src({1, 0x3F});  // runs dry while the last position is still open
  auto token = GenerateRandomString(2, src.AsSource());
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error(), "script exhausted");

  RandomSource failing = [](std::span<unsigned char>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("getrandom: function not implemented"));
  };
  auto none = GenerateRandomString(4, failing);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "getrandom: function not implemented");
}

}  // namespace
}  // namespace shortener::store
