/*
 * Checks how text is made printable by escaping, and which code points count as printable. One
 * table drives both quoting functions, which must agree on everything but the surrounding quotes.
 * Printable text passes unchanged, a valid but unprintable code point is written by its number,
 * and a byte outside valid UTF-8 is written as that byte. A last test feeds in the whole byte
 * range to show that no raw control byte comes out.
 */
#include "text/quote.h"

#include <gtest/gtest.h>

namespace {

struct QuoteCase {
  const char* name;
  std::string in;
  // The escaped text without the surrounding quotes, which the test adds for Quote.
  std::string want;
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, Quotes) {
  const QuoteCase& c = GetParam();
  EXPECT_EQ(text::Quote(c.in), "\"" + c.want + "\"");
  EXPECT_EQ(text::QuoteBare(c.in), c.want);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, QuoteTest,
    ::testing::Values(QuoteCase{"Empty", "", ""},
                      QuoteCase{"PlainAscii", "http://host/a b", "http://host/a b"},
                      QuoteCase{"QuoteAndBackslash", R"(a"b\c)", R"(a\"b\\c)"},
                      QuoteCase{"NamedControls", "\a\b\f\n\r\t\v", R"(\a\b\f\n\r\t\v)"},
                      QuoteCase{"OtherControls", "\x01\x1f\x7f"s + "\0"s, R"(\x01\x1f\x7f\x00)"},
                      QuoteCase{"LoneHighByte",
                                "a\xff"
                                "b",
                                R"(a\xffb)"},
                      QuoteCase{"TruncatedSequence", "\xc3", R"(\xc3)"},
                      QuoteCase{"BadContinuation", "\xc3(", R"(\xc3()"},
                      QuoteCase{"Overlong", "\xc0\xaf", R"(\xc0\xaf)"},
                      QuoteCase{"OverlongThreeBytes", "\xe0\x80\xaf", R"(\xe0\x80\xaf)"},
                      QuoteCase{"Surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
                      QuoteCase{"AboveMaxRune", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
                      QuoteCase{"ZeroWidthSpace", "a\u200bb", R"(a\u200bb)"},
                      QuoteCase{"SoftHyphen", "\u00ad", R"(\u00ad)"},
                      QuoteCase{"NoBreakSpace", "\u00a0", R"(\u00a0)"},
                      QuoteCase{"IdeographicSpace", "\u3000", R"(\u3000)"},
                      QuoteCase{"C1Control", "\u0085", R"(\u0085)"},
                      QuoteCase{"C1Csi", "\xc2\x9b", R"(\u009b)"},
                      QuoteCase{"BidiOverride", "a\u202eb", R"(a\u202eb)"},
                      QuoteCase{"BidiIsolate", "\u2066\u2069", R"(\u2066\u2069)"},
                      QuoteCase{"PrivateUse", "\ue000", R"(\ue000)"},
                      QuoteCase{"FormatAboveBmp", "\U0001D173", R"(\U0001d173)"},
                      QuoteCase{"LastCodePoint", "\U0010FFFF", R"(\U0010ffff)"},
                      QuoteCase{"NonAsciiLetters", "été 日本 ключ", "été 日本 ключ"},
                      QuoteCase{"EmojiAndSymbols", "\U0001F600 € \ufffd", "\U0001F600 € \ufffd"},
                      QuoteCase{"CombiningMark", "e\u0301", "e\u0301"}),
    [](const auto& info) { return std::string(info.param.name); });

// IsPrint takes code points rather than bytes, so it must also answer for values no valid text
// holds, such as a surrogate or one past U+10FFFF. Of the spaces, U+0020 is printable and U+00A0
// is not.
TEST(IsPrintTest, ClassifiesCodePoints) {
  EXPECT_TRUE(text::IsPrint(' '));
  EXPECT_TRUE(text::IsPrint('~'));
  EXPECT_TRUE(text::IsPrint(U'é'));
  EXPECT_TRUE(text::IsPrint(0x1F600));
  EXPECT_FALSE(text::IsPrint(0x7F));
  EXPECT_FALSE(text::IsPrint(0xA0));
  EXPECT_FALSE(text::IsPrint(0x200B));
  EXPECT_FALSE(text::IsPrint(0xD800));
  EXPECT_FALSE(text::IsPrint(0x110000));
}

// Whatever the input, the quoted form is one line of valid text: no byte below 0x20 or 0x7F.
TEST(QuoteTest, OutputNeverHoldsControlBytes) {
  std::string all;
  // In ascending order no lead byte is followed by a continuation byte, so the bytes from 0x80 up
  // are all invalid UTF-8 here.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // The loop variable is unsigned because a signed char from 0x80 up would be negative and count
  // as below 0x20.
  for (unsigned char c : text::Quote(all)) {
    EXPECT_FALSE(c < 0x20 || c == 0x7F) << static_cast<int>(c);
  }
}

}  // namespace
