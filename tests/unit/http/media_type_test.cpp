// The media-type readings: ParseMediaType whole, MediaTypeEssence and IsTypeSubtype.
#include "http/media_type.h"

#include <gtest/gtest.h>

#include <string>

#include "http/request.h"

namespace {

// One row of the table. The test compares type and params only when ok is true, so rejected rows
// leave them empty. The name becomes the suffix of the test's name, which googletest limits to
// letters, digits and underscores and needs to be unique within the suite.
struct MediaCase {
  const char* name;
  std::string in;
  bool ok;
  std::string type;
  http::Values params;
};

class MediaTypeTest : public ::testing::TestWithParam<MediaCase> {};

TEST_P(MediaTypeTest, Parses) {
  const MediaCase& c = GetParam();
  auto mt = http::ParseMediaType(c.in);
  // This has to be an ASSERT: with ok true and no value, going on would dereference an absent
  // result below.
  ASSERT_EQ(mt.has_value(), c.ok);
  if (!c.ok) return;
  EXPECT_EQ(mt->type, c.type);
  EXPECT_EQ(mt->params, c.params);
}

// Quoted values lose their quotes but keep inner blanks and semicolons, so BOUNDARY="a b;c"
// becomes the key boundary with the value a b;c. A backslash is dropped before a quote but kept
// before an ordinary character, which leaves C:\dir\f.txt whole. Parameter names are compared
// after lower-casing, so x=1; X=2 is a duplicate and fails the parse, while a lone trailing
// semicolon is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, MediaTypeTest,
    ::testing::Values(MediaCase{"Bare", "Text/HTML", true, "text/html", {}},
                      MediaCase{"Boundary",
                                "multipart/form-data; boundary=----abc123",
                                true,
                                "multipart/form-data",
                                {{"boundary", "----abc123"}}},
                      MediaCase{"QuotedAndLowered",
                                " multipart/form-data ; BOUNDARY=\"a b;c\" ;charset=x",
                                true,
                                "multipart/form-data",
                                {{"boundary", "a b;c"}, {"charset", "x"}}},
                      MediaCase{"BackslashKeptBeforeOrdinary",
                                R"(form-data; filename="C:\dir\f.txt")",
                                true,
                                "form-data",
                                {{"filename", R"(C:\dir\f.txt)"}}},
                      MediaCase{"BackslashEscapesSpecial",
                                R"(form-data; name="a\"b")",
                                true,
                                "form-data",
                                {{"name", "a\"b"}}},
                      MediaCase{"TrailingSemicolon", "text/plain;", true, "text/plain", {}},
                      MediaCase{"Empty", "", false, "", {}},
                      MediaCase{"NoSubtype", "text/", false, "", {}},
                      MediaCase{"ExtraAfterSubtype", "text/plain x", false, "", {}},
                      MediaCase{"DuplicateParam", "a/b; x=1; X=2", false, "", {}},
                      MediaCase{"UnclosedQuote", "a/b; x=\"1", false, "", {}},
                      MediaCase{"MissingValue", "a/b; x=", false, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The text is cut at the first semicolon and trimmed at both ends, while inner blanks stay: "not a
// type ; x" gives "not a type". Lower-casing touches ASCII letters only, so the two bytes after
// A/B come back unchanged.
TEST(MediaTypeEssence, IsTheLowerCasedTypeBeforeAnyParameterWithoutBlanks) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"application/x-www-form-urlencoded", "application/x-www-form-urlencoded"},
      {" \tApplication/X-WWW-Form-URLEncoded\t ; charset=utf-8",
       "application/x-www-form-urlencoded"},
      {"text/plain;", "text/plain"},
      {"", ""},
      {";a=b", ""},
      // Only SP and HTAB are blanks here, and the type is not checked.
      {"\rtext/plain\n", "\rtext/plain\n"},
      {"not a type ; x", "not a type"},
      {"A/B\xC3\x84", "a/b\xC3\x84"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::MediaTypeEssence(c.in), c.want) << c.in;
}

// The whole string has to match, with no trimming: a blank, a quote, an @, the DEL byte 0x7F or a
// byte above it fails the check, and so does a second slash or an empty side.
TEST(IsTypeSubtype, NeedsTwoMimeTokensAroundOneSlash) {
  struct Case {
    const char* in;
    bool want;
  } cases[] = {
      {"text/html", true},
      {"Image/SVG+xml", true},
      {"application/vnd.a{b}", true},  // braces are MIME token characters
      {"text", false},
      {"text/", false},
      {"/html", false},
      {"text/html/x", false},
      {"text /html", false},
      {"text/ht\"ml", false},
      {"te@xt/html", false},
      {"text/h\x7Fml", false},
      {"text/h\xC3\xA4ml", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::IsTypeSubtype(c.in), c.want) << c.in;
}

}  // namespace
