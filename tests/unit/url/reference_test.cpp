// Reading URL references without parsing them: how they begin, their escapes, and whether they
// name a path on the same host.
#include "url/reference.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using namespace std::string_view_literals;
using url::SchemeStart;

TEST(SchemeOf, TellsSchemeNoSchemeAndABareColonApart) {
  struct Case {
    std::string_view ref;
    SchemeStart start;
    std::string_view name;  // for kPresent
  } cases[] = {
      {"http://example.com/", SchemeStart::kPresent, "http"},
      {"HTTPS:x", SchemeStart::kPresent, "HTTPS"},  // the name as written
      {"mailto:a@b.c", SchemeStart::kPresent, "mailto"},
      {"a+b-c.d9:rest", SchemeStart::kPresent, "a+b-c.d9"},
      {"x:", SchemeStart::kPresent, "x"},
      {"javascript:alert(1)", SchemeStart::kPresent, "javascript"},
      {":x", SchemeStart::kInvalid, ""},
      {":", SchemeStart::kInvalid, ""},
      {"", SchemeStart::kNone, ""},
      {"/a:b", SchemeStart::kNone, ""},
      {"a/b:c", SchemeStart::kNone, ""},    // a "/" ends the scheme before any ":"
      {"1http:x", SchemeStart::kNone, ""},  // a scheme begins with a letter
      {"+x:y", SchemeStart::kNone, ""},
      {"ht tp:x", SchemeStart::kNone, ""},      // a blank is no scheme character
      {"h\xC3\xA4:x", SchemeStart::kNone, ""},  // nor is a byte above 127
      {"http", SchemeStart::kNone, ""},         // letters without ":"
      {"?a:b", SchemeStart::kNone, ""},
      {"#a:b", SchemeStart::kNone, ""},
  };
  for (const auto& c : cases) {
    std::string_view name = "unset";
    EXPECT_EQ(url::SchemeOf(c.ref, &name), c.start) << c.ref;
    EXPECT_EQ(name, c.start == SchemeStart::kPresent ? c.name : "unset") << c.ref;
    EXPECT_EQ(url::SchemeOf(c.ref), c.start) << c.ref;
  }
}

TEST(ValidEscapes, NeedsTwoHexDigitsAfterEveryPercent) {
  struct Case {
    std::string_view s;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"%41", true},
      {"a%2fb%2F", true},
      {"%aF%Fa", true},
      {"%", false},
      {"%4", false},
      {"a%", false},
      {"%zz", false},
      {"%4g", false},
      {"%%41", false},
      {"%41%", false},
      {"%\0"
       "0"sv,
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(url::ValidEscapes(c.s), c.valid) << c.s;
}

TEST(IsLocalReference, OnlyCleanPathsOnTheSameHost) {
  struct Case {
    std::string_view ref;
    bool local;
  } cases[] = {
      {"/a/b", true},
      {"a/b", true},  // relative
      {"", true},
      {"/a?b=c&d", true},
      {"/a?%zz", true},  // the query is not checked
      {"/a#frag", true},
      {"/a#%41", true},
      {"///a/../x", true},  // three slashes begin a path
      {"/a:b", true},       // a colon past the first segment of a rooted path
      {"a/b:c", true},      // or past the first segment of a relative one
      {"*", true},
      {"https://example.com/x", false},
      {"mailto:a@b.c", false},
      {":x", false},
      {"//host/x", false},  // names a host
      {"//", false},
      {"a:b/c", false},  // reads as a scheme
      {"1a:b", false},   // no scheme, but a colon in the first segment of a relative path
      {"/%zz/../x", false},
      {"/a#%zz", false},
      {"/a\n", false},
      {"/a\x7F", false},
      {"/a\0b"sv, false},
      {"/a\tb", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url::IsLocalReference(c.ref), c.local) << testing::PrintToString(c.ref);
  }
}

}  // namespace
