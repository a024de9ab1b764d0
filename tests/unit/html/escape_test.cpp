// Contextual escaping: each place a value can land, with hostile values.
#include "html/escape.h"

#include <gtest/gtest.h>

#include "render_helper.h"

namespace {

using html::Value;
using html_test::Render;
using html_test::Text;

// Renders small templates from tables of cases and compares the whole output, then checks that a
// value in a place with no possible escaping makes execution fail. Rows of the first table go
// through Render, which merges parse and execution errors into one result. Rows of the failure
// table call Parse and Execute separately, because there parsing must succeed and the error must
// come from the execution. The last test leaves templates aside and calls the link filter
// directly.
struct EscapeCase {
  const char* what;
  std::string source;
  // What {{.}} stands for; a record where the template reads fields such as {{.A}} and {{.B}}.
  Value data;
  // The entire rendering, literal markup included, so a change to the text around the value fails
  // the case as well.
  std::string want;
};

// Every byte that some escaper replaces, NUL included.
const std::string kHostile = std::string("a\"b'c&d<e>f+g", 13) + std::string(1, '\0') + "h";

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EscapeCase. Without it, a failing case would be reported as a dump of the struct's bytes instead
// of its short description.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.what; }

// Carries no state; it only ties the parameter type to the suite so that TEST_P can use GetParam.
class EscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, RendersEscaped) {
  const EscapeCase& c = GetParam();
  auto out = Render(c.source, c.data);
  // Must be fatal: reading *out from a result that holds an error is undefined behaviour.
  ASSERT_TRUE(out.has_value()) << c.what << ": " << out.error();
  EXPECT_EQ(*out, c.want) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Contexts, EscapeTest,
    testing::Values(
        // HTML text and quoted attributes share one set of replacements.
        EscapeCase{"text", "<p>{{.}}</p>", Text(kHostile),
                   "<p>a&#34;b&#39;c&amp;d&lt;e&gt;f&#43;g\xEF\xBF\xBDh</p>"},
        EscapeCase{"double-quoted attribute", "<a title=\"{{.}}\">", Text(kHostile),
                   "<a title=\"a&#34;b&#39;c&amp;d&lt;e&gt;f&#43;g\xEF\xBF\xBDh\">"},
        EscapeCase{"single-quoted attribute", "<a title='{{.}}'>", Text(kHostile),
                   "<a title='a&#34;b&#39;c&amp;d&lt;e&gt;f&#43;g\xEF\xBF\xBDh'>"},
        EscapeCase{"unquoted attribute", "<a title={{.}}>",
                   Text(std::string("a b\tc\nd\ve\ff\rg=h`i\"j<k", 21) + std::string(1, '\0')),
                   "<a title=a&#32;b&#9;c&#10;d&#11;e&#12;f&#13;g&#61;h&#96;i&#34;j&lt;k&#xfffd;>"},
        EscapeCase{"unquoted after blanks around =", "<a title = {{.}}>", Text("x y"),
                   "<a title = x&#32;y>"},
        EscapeCase{"title is text", "<title>{{.}}</title>", Text("</title><b>"),
                   "<title>&lt;/title&gt;&lt;b&gt;</title>"},
        EscapeCase{"textarea is text", "<textarea>{{.}}</textarea>", Text("<script>"),
                   "<textarea>&lt;script&gt;</textarea>"},
        // The start of a link: the scheme filter, then normalisation, then the attribute.
        EscapeCase{"javascript link", "<a href=\"{{.}}\">", Text("javascript:alert(1)"),
                   "<a href=\"#unsafe\">"},
        EscapeCase{"JAVASCRIPT link", "<a href=\"{{.}}\">", Text("JAVASCRIPT:alert(1)"),
                   "<a href=\"#unsafe\">"},
        EscapeCase{"blank before scheme", "<a href=\"{{.}}\">", Text(" javascript:x"),
                   "<a href=\"#unsafe\">"},
        EscapeCase{"data link", "<img src=\"{{.}}\">", Text("data:text/html,<b>"),
                   "<img src=\"#unsafe\">"},
        EscapeCase{"mailto link", "<a href=\"{{.}}\">", Text("MailTo:me@example.com"),
                   "<a href=\"MailTo:me@example.com\">"},
        EscapeCase{"https link normalised", "<a href=\"{{.}}\">",
                   Text("HTTPS://x.example/a b?c=d&e=f+g#h"),
                   "<a href=\"HTTPS://x.example/a%20b?c=d&amp;e=f&#43;g#h\">"},
        EscapeCase{"relative link", "<a href=\"{{.}}\">", Text("sho.rt/AbCd"),
                   "<a href=\"sho.rt/AbCd\">"},
        EscapeCase{"slash before colon", "<a href=\"{{.}}\">", Text("/x:y"), "<a href=\"/x:y\">"},
        EscapeCase{"bytes and bad escapes", "<a href=\"{{.}}\">",
                   Text("%41%zz%4\xC3\xA9'\"<>()\\ "),
                   "<a href=\"%41%25zz%254%c3%a9%27%22%3c%3e%28%29%5c%20\">"},
        EscapeCase{"link unquoted", "<a href={{.}}>", Text("/a?b=c d"), "<a href=/a?b&#61;c%20d>"},
        EscapeCase{"other link attributes", "<form action=\"{{.}}\"><div data-url=\"{{.}}\">",
                   Text("vbscript:x"), "<form action=\"#unsafe\"><div data-url=\"#unsafe\">"},
        EscapeCase{"rest of link has no filter", "<a href=\"/go?u={{.}}\">", Text("javascript:x y"),
                   "<a href=\"/go?u=javascript:x%20y\">"},
        EscapeCase{"second action is the rest", "<a href=\"{{.}}{{.}}\">", Text("/a:b"),
                   "<a href=\"/a:b/a:b\">"},
        // Script: a JSON-style string, or a string escape inside a literal.
        EscapeCase{"script value", "<script>var x = {{.}};</script>",
                   Text("</script><b>'\"+&\xE2\x80\xA8"),
                   "<script>var x = "
                   "\"\\u003c\\u002fscript\\u003e\\u003cb\\u003e\\u0027\\u0022\\u002b\\u0026"
                   "\\u2028\";</script>"},
        EscapeCase{"script string", "<script>var x = 'a{{.}}';</script>", Text("'\\\n</script>"),
                   "<script>var x = 'a\\u0027\\\\\\u000a\\u003c\\u002fscript\\u003e';</script>"},
        EscapeCase{"script after division", "<script>var y = a / {{.}};</script>", Text("2"),
                   "<script>var y = a / \"2\";</script>"},
        EscapeCase{"script after regex", "<script>var y = /\"/.test({{.}});</script>", Text("q"),
                   "<script>var y = /\"/.test(\"q\");</script>"},
        EscapeCase{"script after line comment", "<script>// it's\nvar x = {{.}};</script>",
                   Text("q"), "<script>// it's\nvar x = \"q\";</script>"},
        EscapeCase{"script flag and null", "<script>f({{.A}}, {{.B}})</script>",
                   Value::Record({{"A", Value::Bool(true)}, {"B", Value::Null()}}),
                   "<script>f( true ,  null )</script>"},
        EscapeCase{"event attribute", "<a onclick=\"f({{.}})\">", Text("\"x\" & y"),
                   "<a onclick=\"f(&#34;\\u0022x\\u0022 \\u0026 y&#34;)\">"},
        EscapeCase{"event attribute string", "<a onclick=\"f('{{.}}')\">", Text("'x"),
                   "<a onclick=\"f('\\u0027x')\">"},
        EscapeCase{"event attribute with encoded quote", "<a onclick=\"f(&#39;{{.}}&#39;)\">",
                   Text("x"), "<a onclick=\"f(&#39;x&#39;)\">"},
        EscapeCase{"unquoted event attribute", "<a onclick=f({{.}})>", Text("a b"),
                   "<a onclick=f(&#34;a&#32;b&#34;)>"},
        // Style: values filtered, strings escaped, links checked.
        EscapeCase{"style value", "<style>p { color: {{.}} }</style>", Text("#fff"),
                   "<style>p { color: #fff }</style>"},
        EscapeCase{"style value hostile", "<style>p { color: {{.}} }</style>",
                   Text("red;background:url(javascript:x)"), "<style>p { color: unsafe }</style>"},
        EscapeCase{"style element end", "<style>p { color: {{.}} }</style>",
                   Text("</style><script>"), "<style>p { color: unsafe }</style>"},
        EscapeCase{"style attribute", "<p style=\"width: {{.}}\">", Text("50%"),
                   "<p style=\"width: 50%\">"},
        EscapeCase{"style attribute hostile", "<p style=\"width: {{.}}\">",
                   Text("expression(alert(1))"), "<p style=\"width: unsafe\">"},
        EscapeCase{"style string", "<style>p { font-family: \"{{.}}\" }</style>",
                   Text("a\"b</style>"),
                   "<style>p { font-family: \"a\\22 b\\3c \\2f style\\3e \" }</style>"},
        EscapeCase{"style url string", "<style>p { background: url('{{.}}') }</style>",
                   Text("javascript:x"), "<style>p { background: url('#unsafe') }</style>"},
        EscapeCase{"style bare url", "<p style=\"background: url({{.}})\">", Text("/a b)c"),
                   "<p style=\"background: url(/a%20b%29c)\">"},
        // Flags and no data.
        EscapeCase{"flags", "<p title=\"{{.A}}\">{{.B}}</p>",
                   Value::Record({{"A", Value::Bool(true)}, {"B", Value::Bool(false)}}),
                   "<p title=\"true\">false</p>"},
        EscapeCase{"null everywhere but script", "<a href=\"{{.}}\" title={{.}}>{{.}}</a>",
                   Value::Null(), "<a href=\"\" title=></a>"},
        // One defined template, entered from two contexts, is escaped for each.
        EscapeCase{"template per context",
                   "{{define \"v\"}}{{.}}{{end}}<p>{{template \"v\" .}}</p>"
                   "<a href=\"{{template \"v\" .}}\">",
                   Text("javascript:<x>"), "<p>javascript:&lt;x&gt;</p><a href=\"#unsafe\">"},
        EscapeCase{"literal text is escaped too", "<p>{{\"<b>\"}}</p>", Value::Null(),
                   "<p>&lt;b&gt;</p>"},
        EscapeCase{"tag name cut by a branch", "<a{{if .}} class=\"x\"{{end}} title={{.}}>",
                   Text("v"), "<a class=\"x\" title=v>"},
        EscapeCase{"static entities and comments pass", "<!-- c --><p>&amp; {{.}}</p>", Text("&"),
                   "<!-- c --><p>&amp; &amp;</p>"}));

// Branches that leave a link started or not: what follows is checked like a start.
TEST(EscapeJoinTest, LinkAfterOptionalPrefixIsStillFiltered) {
  // Whether the link has already begun at {{.B}} depends on the data, yet the template is analysed
  // once for both outcomes. The stricter reading has to win: taking B for the rest of the link
  // would let its scheme through whenever A is false.
  const char* source = "<a href=\"{{if .A}}/x/{{end}}{{.B}}\">";
  for (bool a : {false, true}) {
    auto out = Render(source, Value::Record({{"A", Value::Bool(a)}, {"B", Text("javascript:1")}}));
    ASSERT_TRUE(out.has_value()) << out.error();
    // With A true the filter still replaces B although "/x/" stands before it, giving
    // "/x/#unsafe". That is the price of one escaper for both branches; a literal prefix outside
    // any branch, as in the table above, switches the scheme filter off.
    EXPECT_EQ(*out, a ? "<a href=\"/x/#unsafe\">" : "<a href=\"#unsafe\">");
  }
}

// A template that parses but whose action stands where no escaper applies.
struct FailureCase {
  const char* what;
  std::string source;
  std::string message;  // the part of the error naming the place
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

// A separate fixture because a parameterised suite has one parameter type.
class AnalysisFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(AnalysisFailureTest, FailsBeforeWriting) {
  const FailureCase& c = GetParam();
  // Parsed once, outside the loop, so that the second round meets the failure kept from the first;
  // a fresh template in each round would be analysed anew and never show that.
  auto parsed = html::Template::Parse("t.html", c.source);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // Twice: the failed analysis is kept, and neither call writes.
  for (int round = 0; round < 2; ++round) {
    // Filled beforehand so that the check catches both a partial write and a clearing of the
    // caller's string; an empty string could not reveal the latter.
    std::string out = "before";
    auto done = (*parsed)->Execute(out, Text("x"));
    ASSERT_FALSE(done.has_value()) << c.what;
    EXPECT_EQ(out, "before") << c.what;
    // The prefix names the template given to Parse; the row's own fragment is then searched
    // anywhere in the message, so rows need not spell out the full text.
    EXPECT_TRUE(done.error().starts_with("template: t.html:")) << done.error();
    EXPECT_NE(done.error().find(c.message), std::string::npos) << c.what << ": " << done.error();
  }
}

// In the "in tag name" row the newline puts the action on the second line, so its fragment checks
// the line number too. In "branches disagree" the quote inside the branch closes the attribute
// when taken and leaves it open otherwise, so the text that follows has no single context. In the
// recursion row each call of "r" ends with a quote: it starts inside the title value and ends
// outside it, so the inner call cannot be assumed to leave the context as it found it. The called
// template "v" is refused for its caller's position, not for its own text.
INSTANTIATE_TEST_SUITE_P(
    Places, AnalysisFailureTest,
    testing::Values(
        FailureCase{"after <", "<{{.}}>", "cannot escape {{.}}: it stands inside a tag name"},
        FailureCase{"in tag name", "<p>ok</p>\n<a{{.}}>", "t.html:2: cannot escape {{.}}"},
        FailureCase{"closing tag name", "</{{.}}>", "inside a tag name"},
        FailureCase{"attribute name place", "<a {{.}}>", "where an attribute name would stand"},
        FailureCase{"in attribute name", "<a hr{{.}}=\"x\">", "inside an attribute name"},
        FailureCase{"after attribute name", "<a href {{.}}>", "after an attribute name"},
        FailureCase{"in character reference", "<p>&am{{.}};</p>", "inside a character reference"},
        FailureCase{"reference in attribute", "<a title=\"&#{{.}};\">",
                    "inside a character reference"},
        FailureCase{"html comment", "<!-- {{.}} -->", "inside an HTML comment"},
        FailureCase{"branches disagree", "<a title=\"x{{if .}}\"{{end}}>",
                    "{{if .}}: its branches end in different contexts"},
        FailureCase{"with branches disagree", "{{with .}}<a href=\"{{else}}<b>{{end}}",
                    "its branches end in different contexts"},
        FailureCase{"template literal", "<script>var s = `{{.}}`;</script>",
                    "JavaScript template literal"},
        FailureCase{"regex", "<script>var r = /a{{.}}/;</script>", "JavaScript regular expression"},
        FailureCase{"regex after return", "<script>function f(){return /a{{.}}/}</script>",
                    "JavaScript regular expression"},
        FailureCase{"js comment", "<script>/* {{.}} */</script>", "JavaScript comment"},
        FailureCase{"css comment", "<style>/* {{.}} */</style>", "CSS comment"},
        FailureCase{"called template in bad place",
                    "{{define \"v\"}}{{.}}{{end}}<a {{template \"v\" .}}>",
                    "where an attribute name would stand"},
        FailureCase{"recursion changing context",
                    "{{define \"r\"}}{{if .}}{{template \"r\" .}}{{end}}\"{{end}}"
                    "<a title=\"{{template \"r\" .}}\">",
                    "template \"r\" calls itself but ends in another context"}));

// Direct checks of the two filters on the edges of their rules.
TEST(UrlFilterTest, SchemeRule) {
  // A colon makes the text before it a scheme, which must be http, https or mailto in any letter
  // case, unless a slash comes first. So "a/b:c" passes as a path, while "?q=a:b" has no slash, is
  // read as having the scheme "?q=a" and is replaced. Without a colon, as in "https", the text is
  // a relative link. None of the inputs holds a character that normalisation would encode, so each
  // result is either the input unchanged or "#unsafe".
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"http://a", "http://a"}, {"HtTp:x", "HtTp:x"},
      {"mailto:", "mailto:"},   {"ftp://a", "#unsafe"},
      {":x", "#unsafe"},        {"a/b:c", "a/b:c"},
      {"?q=a:b", "#unsafe"},    {"", ""},
      {"https", "https"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so no earlier result can mix into the comparison.
    std::string out;
    html::FilterAndNormalizeUrl(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
