// ParseRange and the multipart/byteranges pieces.
#include "http/range.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using http::ByteRange;
using http::RangeError;

// The size is the length of the content the header applies to. A ByteRange holds a start and a
// length, not a last byte, so bytes=5- of 10 bytes is {5, 5}.
struct RangeCase {
  const char* header;
  std::int64_t size;
  std::vector<ByteRange> want;  // when error is unset
  std::optional<RangeError> error;
};

class ParseRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ParseRangeTest, Parses) {
  const RangeCase& c = GetParam();
  auto got = http::ParseRange(c.header, c.size);
  // A row with an error ignores want. The ASSERT in each branch guards the line after it, which
  // may read error() only on failure and the ranges only on success.
  if (c.error) {
    ASSERT_FALSE(got.has_value()) << c.header;
    EXPECT_EQ(got.error(), *c.error) << c.header;
  } else {
    ASSERT_TRUE(got.has_value()) << c.header;
    EXPECT_EQ(*got, c.want) << c.header;
  }
}

constexpr auto kInvalid = RangeError::kInvalid;
constexpr auto kNoOverlap = RangeError::kNoOverlap;

// An empty header and "bytes=" both succeed with no ranges. A suffix counts from the end: bytes=-3
// of 10 starts at 10 - 3 = 7. Ranges that select nothing are dropped, and kNoOverlap is the answer
// only when none is left, while one malformed range makes the whole header kInvalid. A number too
// large for 64 bits is also kInvalid, not a start past the end.
INSTANTIATE_TEST_SUITE_P(
    Headers, ParseRangeTest,
    ::testing::Values(
        RangeCase{"", 10, {}, {}}, RangeCase{"bytes=0-0", 10, {{0, 1}}, {}},
        RangeCase{"bytes=0-9", 10, {{0, 10}}, {}}, RangeCase{"bytes=5-", 10, {{5, 5}}, {}},
        RangeCase{"bytes=-3", 10, {{7, 3}}, {}},
        RangeCase{"bytes=-20", 10, {{0, 10}}, {}},  // a suffix longer than the content
        // A zero-length suffix selects nothing: unsatisfiable, like a range past the end.
        RangeCase{"bytes=-0", 10, {}, kNoOverlap}, RangeCase{"bytes=-0", 0, {}, kNoOverlap},
        RangeCase{"bytes=-5", 0, {}, kNoOverlap},  // any suffix of empty content
        RangeCase{"bytes=-0, 3-4", 10, {{3, 2}}, {}},
        RangeCase{"bytes=8-100", 10, {{8, 2}}, {}},  // the end is clipped
        RangeCase{"bytes=0-1,4-5", 10, {{0, 2}, {4, 2}}, {}},
        RangeCase{"bytes= 0-1 , ,\t4 - 5 ", 10, {{0, 2}, {4, 2}}, {}},
        RangeCase{"bytes=+2-+3", 10, {{2, 2}}, {}},
        RangeCase{"bytes=10-, 0-1", 10, {{0, 2}}, {}},  // the one past the end is dropped
        RangeCase{"bytes=", 10, {}, {}}, RangeCase{"bytes=10-", 10, {}, kNoOverlap},
        RangeCase{"bytes=10-12, 20-", 10, {}, kNoOverlap}, RangeCase{"bytes=0-", 0, {}, kNoOverlap},
        RangeCase{"items=0-1", 10, {}, kInvalid}, RangeCase{"Bytes=0-1", 10, {}, kInvalid},
        RangeCase{"bytes 0-1", 10, {}, kInvalid}, RangeCase{"bytes=1", 10, {}, kInvalid},
        RangeCase{"bytes=5-2", 10, {}, kInvalid}, RangeCase{"bytes=a-b", 10, {}, kInvalid},
        RangeCase{"bytes=-", 10, {}, kInvalid}, RangeCase{"bytes=--1", 10, {}, kInvalid},
        RangeCase{"bytes=-1-", 10, {}, kInvalid}, RangeCase{"bytes=1-x", 10, {}, kInvalid},
        RangeCase{"bytes=0-1,junk", 10, {}, kInvalid},
        RangeCase{"bytes=99999999999999999999-", 10, {}, kInvalid}));

struct CoalesceCase {
  const char* name;
  std::vector<ByteRange> in;
  std::vector<ByteRange> want;
};

class CoalesceRangesTest : public ::testing::TestWithParam<CoalesceCase> {};

TEST_P(CoalesceRangesTest, MergesOverlappingAndTouchingRanges) {
  EXPECT_EQ(http::CoalesceRanges(GetParam().in), GetParam().want);
}

// Ranges merge even when they are not neighbours in the list: {6, 2}, {0, 2} and {2, 4} cover
// bytes 0 to 7 and become {0, 8}. In the first-asked case {0, 2} and {1, 2} become {0, 3} and stay
// second, between {8, 1} and {4, 1}. A contained range must not shorten the outer one, so {0, 5}
// with {1, 2} stays {0, 5}.
INSTANTIATE_TEST_SUITE_P(
    Table, CoalesceRangesTest,
    ::testing::Values(
        CoalesceCase{"None", {}, {}}, CoalesceCase{"One", {{3, 2}}, {{3, 2}}},
        CoalesceCase{"Touching", {{0, 2}, {2, 2}}, {{0, 4}}},
        CoalesceCase{"Contained", {{0, 5}, {1, 2}}, {{0, 5}}},
        CoalesceCase{"Duplicates", {{4, 1}, {4, 1}, {4, 1}}, {{4, 1}}},
        CoalesceCase{"ApartKeepRequestOrder", {{6, 2}, {0, 2}}, {{6, 2}, {0, 2}}},
        CoalesceCase{"ChainOutOfOrder", {{6, 2}, {0, 2}, {2, 4}}, {{0, 8}}},
        // A merged range stands where its first-asked piece stood.
        CoalesceCase{"MergedTakeFirstAskedPlace",
                     {{8, 1}, {0, 2}, {4, 1}, {1, 2}},
                     {{8, 1}, {0, 3}, {4, 1}}},
        CoalesceCase{"OneByteRangesInARow", {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}, {{0, 5}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The header names the last byte inclusively, so it is start + length - 1: 7 + 3 - 1 = 9.
TEST(ByteRange, ContentRangeNamesFirstAndLastByte) {
  EXPECT_EQ((ByteRange{0, 1}).ContentRange(10), "bytes 0-0/10");
  EXPECT_EQ((ByteRange{7, 3}).ContentRange(10), "bytes 7-9/10");
}

TEST(RangeErrorText, MessagesOfTheErrorAnswer) {
  EXPECT_EQ(http::RangeErrorText(kInvalid), "invalid range");
  EXPECT_EQ(http::RangeErrorText(kNoOverlap), "invalid range: failed to overlap");
}

TEST(Multipart, LengthMatchesTheAssembledBody) {
  const std::string content = "0123456789";
  const std::vector<ByteRange> ranges = {{0, 2}, {4, 3}, {9, 1}};
  const std::string boundary = "b0undary";
  std::string body;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // Every head but the first opens with the line end that closes the data before it, which is
    // why it has to be told whether it is the first.
    body += http::RangePartHead(boundary, i == 0, ranges[i], "text/plain", 10);
    body += content.substr(ranges[i].start, ranges[i].length);
  }
  body += http::RangesClose(boundary);
  EXPECT_EQ(body,
            "--b0undary\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain\r\n\r\n01"
            "\r\n--b0undary\r\nContent-Range: bytes 4-6/10\r\nContent-Type: text/plain\r\n\r\n456"
            "\r\n--b0undary\r\nContent-Range: bytes 9-9/10\r\nContent-Type: text/plain\r\n\r\n9"
            "\r\n--b0undary--\r\n");
  // The length is computed from the ranges alone, without the content, and so has to count each
  // head, line end and closing delimiter exactly as the other functions write them.
  EXPECT_EQ(http::MultipartLength(ranges, boundary, "text/plain", 10),
            static_cast<std::int64_t>(body.size()));
}

TEST(Multipart, SumRangesAddsLengths) {
  EXPECT_EQ(http::SumRanges({}), 0);
  // Lengths are added without merging: bytes 3 to 5 lie in both ranges and count twice, giving 6 +
  // 7 = 13.
  EXPECT_EQ(http::SumRanges({{0, 6}, {3, 7}}), 13);
}

TEST(Multipart, RandomBoundaryIsSixtyHexDigitsAndFresh) {
  std::string a = http::RandomBoundary();
  std::string b = http::RandomBoundary();
  ASSERT_EQ(a.size(), 60u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  // A buffer left at zeros would pass the hex digit check above, so it is ruled out separately.
  EXPECT_NE(a, std::string(60, '0'));
}

}  // namespace
