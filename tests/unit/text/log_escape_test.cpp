#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "text/quote.h"

namespace {

using namespace std::string_literals;

struct LogCase {
  const char* name;
  std::string in;
  std::string want;
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class EscapeForLogTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(EscapeForLogTest, Escapes) {
  const LogCase& c = GetParam();
  EXPECT_EQ(text::EscapeForLog(c.in), c.want);
}

// Texts a log line shows byte for byte: everything that is neither a control, a bidirectional
// embedding, override or isolate, nor a byte outside valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Unchanged, EscapeForLogTest,
    ::testing::Values(
        LogCase{"Empty", "", ""},
        LogCase{"OrdinaryLink", "https://example.com/a/b?q=1&r=x y#top",
                "https://example.com/a/b?q=1&r=x y#top"},
        LogCase{"QuoteAndBackslash", R"(http://h/?a="b"\c)", R"(http://h/?a="b"\c)"},
        LogCase{"LiteralEscapeText", R"(http://h/\x1b\u202e)", R"(http://h/\x1b\u202e)"},
        LogCase{"Umlaut", "https://example.com/m\u00fcnchen", "https://example.com/m\u00fcnchen"},
        LogCase{"Cjk", "https://例え.jp/日本語?q=中文", "https://例え.jp/日本語?q=中文"},
        LogCase{"EmojiAndCombiningMark", "http://h/\U0001F600e\u0301",
                "http://h/\U0001F600e\u0301"},
        // Not printable, but neither controls nor reordering: shown as they are.
        LogCase{"NoBreakAndZeroWidthSpace", "a\u00a0b\u200bc\u00add", "a\u00a0b\u200bc\u00add"},
        LogCase{"BidiMarks", "a\u200e\u200f\u061cb", "a\u200e\u200f\u061cb"},
        LogCase{"JustOutsideTheBidiRanges", "\u2029\u202f\u2065\u206a", "\u2029\u202f\u2065\u206a"},
        LogCase{"JustOutsideC1", "\u00a1\u00ff", "\u00a1\u00ff"},
        LogCase{"LastCodePoint", "\U0010FFFF", "\U0010FFFF"}),
    [](const auto& info) { return std::string(info.param.name); });

// What is escaped, in the same forms as Quote's.
INSTANTIATE_TEST_SUITE_P(
    Escaped, EscapeForLogTest,
    ::testing::Values(
        LogCase{"NamedControls", "\a\b\f\n\r\t\v", R"(\a\b\f\n\r\t\v)"},
        LogCase{"OtherC0AndDel", "\x01\x1b[2J\x1f\x7f"s + "\0"s, R"(\x01\x1b[2J\x1f\x7f\x00)"},
        LogCase{"C1CsiAsUtf8",
                "http://h/?\xc2\x9b"
                "31m",
                R"(http://h/?\u009b31m)"},
        LogCase{"C1Bounds", "\u0080\u0085\u009f", R"(\u0080\u0085\u009f)"},
        LogCase{"BidiEmbeddingsAndOverrides", "\u202a\u202b\u202c\u202d\u202e",
                R"(\u202a\u202b\u202c\u202d\u202e)"},
        LogCase{"BidiIsolates", "\u2066\u2067\u2068\u2069", R"(\u2066\u2067\u2068\u2069)"},
        LogCase{"OverrideInsideALink", "https://h/\u202etxt.exe", R"(https://h/\u202etxt.exe)"},
        LogCase{"LoneC1Byte",
                "a\x9b"
                "b",
                R"(a\x9bb)"},
        LogCase{"LoneHighByte", "\xff\xfe", R"(\xff\xfe)"},
        LogCase{"TruncatedSequence", "ok\xe2\x80", R"(ok\xe2\x80)"},
        LogCase{"BadContinuation", "\xc3(", R"(\xc3()"},
        LogCase{"Overlong", "\xc0\xaf\xe0\x80\xaf", R"(\xc0\xaf\xe0\x80\xaf)"},
        LogCase{"Surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
        LogCase{"AboveMaxRune", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
        LogCase{"MixedWithValidText", "\u00fc\x85\u202e\u00fc", R"(ü\x85\u202eü)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every code point and every lone byte: the result is valid UTF-8 without a control, a C1 or a
// bidirectional embedding, override or isolate; what is left alone is left byte for byte; and
// escaping twice changes nothing more.
TEST(EscapeForLogTest, NoCodePointOrByteSurvivesThatMustNot) {
  auto must_escape = [](char32_t r) {
    return r < 0x20 || (r >= 0x7F && r <= 0x9F) || (r >= 0x202A && r <= 0x202E) ||
           (r >= 0x2066 && r <= 0x2069);
  };
  auto utf8 = [](char32_t r) {
    std::string s;
    if (r < 0x80) {
      s += static_cast<char>(r);
    } else if (r < 0x800) {
      s += static_cast<char>(0xC0 | (r >> 6));
      s += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      s += static_cast<char>(0xE0 | (r >> 12));
      s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (r >> 18));
      s += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (r & 0x3F));
    }
    return s;
  };
  int failures = 0;
  for (char32_t r = 0; r <= 0x10FFFF && failures < 10; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string in = utf8(r);
    std::string out = text::EscapeForLog(in);
    bool ok = must_escape(r) ? out == text::QuoteBare(in) : out == in;
    ok = ok && text::EscapeForLog(out) == out;
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(r) << " gave " << out;
    }
  }
  for (int b = 0x80; b < 0x100; ++b) {
    std::string in(1, static_cast<char>(b));
    EXPECT_EQ(text::EscapeForLog(in), text::QuoteBare(in)) << b;
  }
}

// The URL parser's error texts embed the link through Quote; logging them through EscapeForLog
// as well is harmless, since Quote never lets an escaped character through.
TEST(EscapeForLogTest, LeavesQuotedTextAlone) {
  std::string nasty = "http://h/\xc2\x9b\u202e\u2066\x1b\xff\"\\\u00fc";
  EXPECT_EQ(text::EscapeForLog(text::Quote(nasty)), text::Quote(nasty));
}

}  // namespace
