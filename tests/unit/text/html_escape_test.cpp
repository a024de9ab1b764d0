#include "text/html_escape.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

struct EscapeCase {
  const char* name;
  std::string in;
  std::string attribute;  // text::HtmlEscape
  std::string text;       // text::HtmlEscapeText
};

class HtmlEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(HtmlEscapeTest, Escapes) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(text::HtmlEscape(c.in), c.attribute);
  EXPECT_EQ(text::HtmlEscapeText(c.in), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlEscapeTest,
    ::testing::Values(
        EscapeCase{"empty", "", "", ""},
        EscapeCase{"plain", "links/a b?c=1", "links/a b?c=1", "links/a b?c=1"},
        EscapeCase{"markup", "<a href=\"x\">&</a>", "&lt;a href=&#34;x&#34;&gt;&amp;&lt;/a&gt;",
                   "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"},
        EscapeCase{"apostrophe", "the key's scope", "the key&#39;s scope", "the key's scope"},
        EscapeCase{"references are escaped again", "&amp;&#34;", "&amp;amp;&amp;#34;",
                   "&amp;amp;&amp;#34;"},
        EscapeCase{"bytes above ASCII kept", "caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff",
                   "caf\xc3\xa9 \xff"}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

}  // namespace
