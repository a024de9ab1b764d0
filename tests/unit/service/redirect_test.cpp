#include <gtest/gtest.h>

#include "pages/pages.h"

namespace shortener::pages {
namespace {

TEST(RedirectTarget, PathLinksAreMadeAbsoluteAndCleanOthersUnchanged) {
  struct Case {
    const char* stored;
    const char* target;
  } cases[] = {
      {"https://example.com/x#frag", "https://example.com/x#frag"},
      {"HTTP://Host/a/../b", "HTTP://Host/a/../b"},  // has a scheme: untouched
      {"/a?b=c&d", "/a?b=c&d"},
      {"/a/../b/?q=1", "/b/?q=1"},
      {"/a//b/./c/", "/a/b/c/"},
      {"*", "/*"},
      {"/x?y=/../z", "/x?y=/../z"},    // the query is never cleaned
      {"//host/../x", "//host/../x"},  // names a host
      {"///a/../x", "/x"},             // three slashes: a path
      {"/%zz/../x", "/%zz/../x"},      // not a valid reference: untouched
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"/", "/"},
      {"/..", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedirectTarget(c.stored), c.target) << c.stored;
  }
}

TEST(HexEscapeNonAscii, EscapesOnlyHighBytesInLowerCase) {
  EXPECT_EQ(HexEscapeNonAscii("/caf\xc3\xa9 \"x\""), "/caf%c3%a9 \"x\"");
  EXPECT_EQ(HexEscapeNonAscii("\xff\x80"), "%ff%80");
  EXPECT_EQ(HexEscapeNonAscii("plain?a=b&c"), "plain?a=b&c");
}

}  // namespace
}  // namespace shortener::pages
