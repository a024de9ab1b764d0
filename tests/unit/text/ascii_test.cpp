// The ASCII helpers: every character class over all 256 byte values against its definition,
// and the string helpers on tables of edge cases.
#include "text/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// The cast turns 128 to 255 into the char value a string holds for that byte, so the int counters
// of the loops work whether char is signed or not. A view is searched by its length, so byte 0 is
// not found in an empty set.
bool In(std::string_view set, int b) {
  return set.find(static_cast<char>(b)) != std::string_view::npos;
}

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";

TEST(AsciiClasses, MatchTheirDefinitionForEveryByte) {
  struct Class {
    const char* name;
    // A plain function pointer, so a helper listed here has to take one char and return bool.
    bool (*is)(char);
    std::string_view members;  // besides letters and digits when `alnum`
    bool alnum;
  } classes[] = {
      {"IsAlpha", text::IsAlpha, kLetters, false},
      {"IsDigit", text::IsDigit, kDigits, false},
      {"IsAlnum", text::IsAlnum, "", true},
      {"IsHexDigit", text::IsHexDigit, "0123456789abcdefABCDEF", false},
      {"IsBlank", text::IsBlank, " \t", false},
      {"IsWhitespace", text::IsWhitespace, " \t\r\n", false},
      {"IsHtmlWhitespace", text::IsHtmlWhitespace, " \t\r\n\f", false},
      // RFC 9110 tchar.
      {"IsTokenChar", text::IsTokenChar, "!#$%&'*+-.^_`|~", true},
      // RFC 2045 tspecials, and the token characters: printable ASCII but SP and tspecials.
      {"IsMimeSpecial", text::IsMimeSpecial, "()<>@,;:\\\"/[]?=", false},
      {"IsMimeTokenChar", text::IsMimeTokenChar, "!#$%&'*+-.^_`{|}~", true},
  };
  for (const Class& k : classes) {
    for (int b = 0; b < 256; ++b) {
      // With the flag set, letters and digits count besides the listed members. For IsTokenChar,
      // '7' is wanted through kDigits and '!' through the list, while '{' is in neither and must
      // be refused.
      bool want = In(k.members, b) || (k.alnum && (In(kLetters, b) || In(kDigits, b)));
      EXPECT_EQ(k.is(static_cast<char>(b)), want) << k.name << " of byte " << b;
    }
  }
}

// Compares the two predicates with each other instead of with a table: swapping one for the other
// changes the answer for the two braces, which MIME tokens allow and HTTP tokens do not.
TEST(AsciiClasses, TokenAndMimeTokenDifferOnlyInBraces) {
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    bool differ = text::IsTokenChar(c) != text::IsMimeTokenChar(c);
    EXPECT_EQ(differ, c == '{' || c == '}') << "byte " << b;
  }
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    // The ranges are tested on the int b, since c is negative from 128 on where char is signed.
    // Upper and lower case lie 32 apart: 'A' is 65 and becomes 97, 'a'.
    char lower = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c;
    char upper = b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : c;
    EXPECT_EQ(text::ToLower(c), lower) << "byte " << b;
    EXPECT_EQ(text::ToUpper(c), upper) << "byte " << b;
    // Both cases of a hex letter give the same value, 'b' and 'B' both 11, and -1 marks a byte
    // that is no hex digit.
    int hex = b >= '0' && b <= '9'   ? b - '0'
              : b >= 'a' && b <= 'f' ? b - 'a' + 10
              : b >= 'A' && b <= 'F' ? b - 'A' + 10
                                     : -1;
    EXPECT_EQ(text::HexDigitValue(c), hex) << "byte " << b;
  }
  struct Case {
    std::string_view in, lower, lower_first;
  } cases[] = {
      {"", "", ""},
      {"Text/HTML", "text/html", "text/HTML"},
      {"\xC3\x84Z", "\xC3\x84z", "\xC3\x84Z"},  // bytes of 128 and above stay
      {"@[`{", "@[`{", "@[`{"},                 // the neighbours of A-Z and a-z
      {"No such file", "no such file", "no such file"},
      {"A\0B"sv, "a\0b"sv, "a\0B"sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::ToLower(c.in), c.lower) << c.in;
    // The string is built from the view with its length, so the row with a NUL in the middle keeps
    // its three bytes. Only the first byte may change: "Text/HTML" becomes "text/HTML".
    EXPECT_EQ(text::LowerFirst(std::string(c.in)), c.lower_first) << c.in;
  }
}

TEST(AsciiCase, EqualFoldIgnoresOnlyAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"CHUNKED", "chunked", true},
      {"chunked", "chunked ", false},
      {"a", "", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by 32 but are not letters
      {"[", "{", false},
      {"\xC3\x84", "\xC3\xA4", false},  // no folding beyond ASCII
      {"\xC4", "\xE4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // The swapped call catches a comparison that runs over the length of one argument only, which
    // would take "" and "a" as equal in one of the two orders.
    EXPECT_EQ(text::EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

// Blanks are space and tab; whitespace adds CR and LF. The leading and trailing columns take
// whitespace from one end only. The line column takes blanks from the front, and blanks and CRs in
// any mix from the back: " x\r \r\t" loses tab, CR, blank and CR to give "x", where trimming
// blanks stops at "x\r \r". An LF at the end stops it, so "\tx\n" becomes "x\n".
TEST(AsciiTrim, EachTrimRemovesItsOwnSet) {
  struct Case {
    std::string_view in, blanks, whitespace, leading, trailing, line;
  } cases[] = {
      {"", "", "", "", "", ""},
      {"x", "x", "x", "x", "x", "x"},
      {" \t x \t ", "x", "x", "x \t ", " \t x", "x"},
      {"\r\n x \r\n", "\r\n x \r\n", "x", "x \r\n", "\r\n x", "\r\n x \r\n"},
      {" x\r", "x\r", "x", "x\r", " x", "x"},
      {" x\r \r\t", "x\r \r", "x", "x\r \r\t", " x", "x"},
      {"\tx\n", "x\n", "x", "x\n", "\tx", "x\n"},
      {"\fx\f", "\fx\f", "\fx\f", "\fx\f", "\fx\f", "\fx\f"},  // FF is none of these
      {"a b", "a b", "a b", "a b", "a b", "a b"},              // inner blanks stay
      {" \t\r\n", "\r\n", "", "", "", "\r\n"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the control characters, so a failure message shows which of them the
    // input held.
    EXPECT_EQ(text::TrimBlanks(c.in), c.blanks) << testing::PrintToString(c.in);
    EXPECT_EQ(text::TrimWhitespace(c.in), c.whitespace) << testing::PrintToString(c.in);
    EXPECT_EQ(text::TrimLeadingWhitespace(c.in), c.leading) << testing::PrintToString(c.in);
    EXPECT_EQ(text::TrimTrailingWhitespace(c.in), c.trailing) << testing::PrintToString(c.in);
    EXPECT_EQ(text::TrimLineBlanks(c.in), c.line) << testing::PrintToString(c.in);
  }
}

// The check covers the whole string and refuses separators, so a media type has to be split before
// its parts are tested: "svg+xml" passes, "a/b" does not. The row with a NUL needs its sv suffix,
// as a plain literal would end at the NUL and be tested as the valid token "a".
TEST(AsciiTokens, IsMimeTokenNeedsAtLeastOneTokenCharacterAndNothingElse) {
  struct Case {
    std::string_view in;
    bool token;
  } cases[] = {
      {"", false},
      {"text", true},
      {"svg+xml", true},
      {"a{b}", true},
      {"a b", false},
      {"a/b", false},
      {"a=b", false},
      {"a\x7F", false},
      {"\xC3\xA4", false},
      {"a\0"sv, false},
      {"!#$%&'*+-.^_`|~", true},
  };
  for (const auto& c : cases) EXPECT_EQ(text::IsMimeToken(c.in), c.token) << c.in;
}

}  // namespace
