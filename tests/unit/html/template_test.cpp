// Parsing, field lookup, control structures and rendering failures.
#include <gtest/gtest.h>

#include "render_helper.h"

namespace {

using html::Value;
using html_test::Render;
using html_test::Text;

// The record's only field, Error, is true. Being a non-empty record it also counts as true itself,
// and since it is not null, looking up any other field in it fails instead of printing nothing.
Value ErrorRecord() { return Value::Record({{"Error", Value::Bool(true)}}); }

// `fails` decides how `want` is compared: the whole output must match when rendering succeeds, but
// only a part of the error when it fails. Successful cases leave `fails` out and get false.
struct RenderCase {
  const char* what;
  std::string source;
  Value data;
  std::string want;  // the output, or for a failing rendering a part of the error
  bool fails = false;
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay in the same
// namespace as RenderCase. A failing case is then reported by its `what` text instead of a dump of
// its bytes.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.what; }

class RenderTest : public testing::TestWithParam<RenderCase> {};

// The Lookup and Control suites below both run through this one body, so a new rendering case
// needs only another table entry.
TEST_P(RenderTest, Renders) {
  const RenderCase& c = GetParam();
  auto out = Render(c.source, c.data);
  if (c.fails) {
    // ASSERT leaves the test here if rendering succeeded, so the next line reads the error only
    // when there is one.
    ASSERT_FALSE(out.has_value()) << c.what << " rendered " << *out;
    EXPECT_NE(out.error().find(c.want), std::string::npos) << c.what << ": " << out.error();
  } else {
    ASSERT_TRUE(out.has_value()) << c.what << ": " << out.error();
    EXPECT_EQ(*out, c.want) << c.what;
  }
}

// Shared by the first two Lookup cases: null data takes the else branch and gives "form", while
// ErrorRecord gives "error".
const char* const kErrorTest = "{{if .Error}}error{{else}}form{{end}}";

// These cases separate absent data from a wrong field name. Null gives nothing at any depth, so
// {{.A.B}} prints an empty text when A is null. A record without the named field is an error, even
// inside an {{if}}, and a text or a flag has no fields at all. One case spells out the full error
// with template name, line and action; the other failures match only the part that sets them
// apart.
INSTANTIATE_TEST_SUITE_P(
    Lookup, RenderTest,
    testing::Values(
        RenderCase{"no data: test false", kErrorTest, Value::Null(), "form"},
        RenderCase{"error record: test true", kErrorTest, ErrorRecord(), "error"},
        RenderCase{"no data prints nothing", "[{{.Name}}][{{.A.B.C}}][{{.}}]", Value::Null(),
                   "[][][]"},
        RenderCase{"no data inside with", "{{with .A}}x{{else}}[{{.B}}]{{end}}", Value::Null(),
                   "[]"},
        RenderCase{"record lacks the field", "a{{.Missing}}", ErrorRecord(),
                   "template: t.html:1: executing \"t.html\" at {{.Missing}}: the record has no "
                   "field \"Missing\"",
                   true},
        RenderCase{"field names keep their case", "{{.error}}", ErrorRecord(), "no field \"error\"",
                   true},
        RenderCase{"missing field in a test", "{{if .Nope}}{{end}}", ErrorRecord(),
                   "no field \"Nope\"", true},
        RenderCase{"bare text prints", "<b>{{.}}</b>", Text("42"), "<b>42</b>"},
        RenderCase{"bare text has no fields", "{{.Total}}", Text("42"), "field \"Total\" of a text",
                   true},
        RenderCase{"bare text fails a test too", "{{if .Total}}{{end}}", Text("42"),
                   "field \"Total\" of a text", true},
        RenderCase{"flag has no fields", "{{.Error.X}}", ErrorRecord(), "of a flag", true},
        RenderCase{"nested fields", "{{.A.B}}",
                   Value::Record({{"A", Value::Record({{"B", Text("deep")}})}}), "deep"},
        RenderCase{"null field of a record", "[{{.A.B}}]", Value::Record({{"A", Value::Null()}}),
                   "[]"},
        RenderCase{"printing a record fails", "{{.}}", ErrorRecord(), "cannot be printed", true},
        RenderCase{"success record in order",
                   "{{.LongLink}} {{.ShortLink}} {{.Success}} {{.Error}}",
                   Value::Record({{"LongLink", Text("http://a/")},
                                  {"ShortLink", Text("sho.rt/AbCd")},
                                  {"Success", Value::Bool(false)},
                                  {"Error", Value::Bool(false)}}),
                   "http://a/ sho.rt/AbCd false false"}));

// Truth: false, the empty text, null and the empty record are false; all else true.
TEST(TruthTest, Table) {
  // Only emptiness makes a text false, so "0" is true here. A record is judged by whether it has
  // fields, not by their values.
  struct Case {
    Value value;
    bool truth;
  } cases[] = {
      {Value::Null(), false}, {Value::Bool(false), false}, {Value::Bool(true), true},
      {Text(""), false},      {Text("0"), true},           {Value::Record({}), false},
      {ErrorRecord(), true},
  };
  for (const auto& c : cases) {
    // Each value passes through both {{if}} and {{with}}, which must agree: a true value gives
    // "TW" and a false one "F-". A mix such as "T-" would mean the two judge truth differently.
    auto out = Render("{{if .}}T{{else}}F{{end}}{{with .}}W{{else}}-{{end}}", c.value);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, c.truth ? "TW" : "F-");
  }
}

// {{with}} changes dot only in its main branch; its else branch still sees the outer record. In
// "recursion ends" each call of "r" writes one pair of parentheses and calls itself while N is
// true. The data holds three records inside each other and the innermost N is the empty text, so
// the third call stops and the output is "((()))". The trim cases drop blanks and line breaks on
// the side of the action that carries the dash.
INSTANTIATE_TEST_SUITE_P(
    Control, RenderTest,
    testing::Values(
        RenderCase{"else if chain picks the first true",
                   "{{if .A}}a{{else if .B}}b{{else if .C}}c{{else}}none{{end}}",
                   Value::Record({{"A", Value::Bool(false)},
                                  {"B", Value::Bool(true)},
                                  {"C", Value::Bool(true)}}),
                   "b"},
        RenderCase{"else if chain falls through", "{{if .A}}a{{else if .B}}b{{else}}none{{end}}!",
                   Value::Record({{"A", Value::Bool(false)}, {"B", Value::Bool(false)}}), "none!"},
        RenderCase{"with sets dot", "{{with .A}}[{{.B}}]{{end}}",
                   Value::Record({{"A", Value::Record({{"B", Text("<in>")}})}}), "[&lt;in&gt;]"},
        RenderCase{"with else keeps dot", "{{with .A}}x{{else}}{{.B}}{{end}}",
                   Value::Record({{"A", Text("")}, {"B", Text("outer")}}), "outer"},
        RenderCase{"define and template with data",
                   "{{define \"row\"}}<li>{{.}}</li>{{end}}<ul>{{template \"row\" .X}}"
                   "{{template \"row\" .Y}}</ul>",
                   Value::Record({{"X", Text("1")}, {"Y", Text("2")}}),
                   "<ul><li>1</li><li>2</li></ul>"},
        RenderCase{"template without data gets none",
                   "{{define \"t\"}}[{{.Any}}]{{end}}{{template \"t\"}}", Text("bare"), "[]"},
        RenderCase{"template defined after use",
                   "{{template \"late\" .}}{{define \"late\"}}"
                   "{{.}}{{end}}",
                   Text("ok"), "ok"},
        RenderCase{"recursion ends",
                   "{{define \"r\"}}({{with .N}}{{template \"r\" .}}{{end}})"
                   "{{end}}{{template \"r\" .}}",
                   Value::Record({{"N", Value::Record({{"N", Value::Record({{"N", Text("")}})}})}}),
                   "((()))"},
        RenderCase{"comments vanish", "a{{/* note {{.X}} */}}b{{- /* trimmed */ -}}  c", Text(""),
                   "abc"},
        RenderCase{"multi-line comment", "a{{/* one\ntwo */}}b", Text(""), "ab"},
        RenderCase{"trim both sides", "<p>\n  {{- .}} \n\t{{- \"!\" -}}\n  </p>", Text("x"),
                   "<p>x!</p>"},
        RenderCase{"dash without blank is not trim", "a {{.}} b", Text("-"), "a - b"},
        RenderCase{"action spans lines", "{{if\n.}}yes{{end}}", Text("1"), "yes"}));

// `message` is the complete error text, not a part of it as in RenderCase, so any change of
// wording in the parser must be repeated in the table.
struct ParseErrorCase {
  std::string source;
  std::string message;
};

void PrintTo(const ParseErrorCase& c, std::ostream* os) { *os << c.source; }

class ParseErrorTest : public testing::TestWithParam<ParseErrorCase> {};

TEST_P(ParseErrorTest, Message) {
  // Every source is parsed under the name index.html, which is why each message carries it. The
  // name also belongs to the main template, so a {{define "index.html"}} counts as a second
  // definition.
  auto parsed = html::Template::Parse("index.html", GetParam().source);
  ASSERT_FALSE(parsed.has_value()) << GetParam().source;
  EXPECT_EQ(parsed.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ParseErrorTest,
    testing::Values(
        ParseErrorCase{"a\nb\n{{.Name", "template: index.html:3: unclosed action"},
        ParseErrorCase{"{{.Name }\n}}", "template: index.html:1: unexpected \"}\" in action"},
        ParseErrorCase{"x\n{{if .A}}y",
                       "template: index.html:2: unexpected end of file: {{if}} "
                       "opened at line 2 has no {{end}}"},
        ParseErrorCase{"{{with .A}}{{else}}{{else}}{{end}}",
                       "template: index.html:1: unexpected {{else}}"},
        ParseErrorCase{"{{end}}", "template: index.html:1: unexpected {{end}}"},
        ParseErrorCase{"{{else}}", "template: index.html:1: unexpected {{else}}"},
        ParseErrorCase{"{{}}", "template: index.html:1: empty action"},
        ParseErrorCase{"{{foo}}", "template: index.html:1: unknown name \"foo\" in {{foo}}"},
        ParseErrorCase{"{{if}}{{end}}", "template: index.html:1: missing value in {{if}}"},
        ParseErrorCase{"{{.A .B}}",
                       "template: index.html:1: unexpected word after the value in {{.A .B}}"},
        ParseErrorCase{"{{.A..B}}", "template: index.html:1: bad field name after A: \".\""},
        ParseErrorCase{"{{\"abc}}", "template: index.html:1: unterminated quoted text"},
        ParseErrorCase{"{{/* open }}", "template: index.html:1: unclosed comment"},
        ParseErrorCase{"{{/* c */ .}}",
                       "template: index.html:1: comment must close its action: expected "
                       "\"*/}}\""},
        ParseErrorCase{"\n{{template \"nope\"}}",
                       "template: index.html:2: no such template "
                       "\"nope\""},
        ParseErrorCase{"{{define \"a\"}}{{end}}{{define \"a\"}}{{end}}",
                       "template: index.html:1: template \"a\" is defined twice"},
        ParseErrorCase{"{{define \"index.html\"}}{{end}}",
                       "template: index.html:1: template \"index.html\" is defined twice"},
        ParseErrorCase{"{{if .}}{{define \"a\"}}{{end}}{{end}}",
                       "template: index.html:1: {{define}} must stand at the top level"},
        ParseErrorCase{"{{define a}}{{end}}",
                       "template: index.html:1: {{define}} needs one quoted name"}));

TEST(ParseLimitTest, NestingIsBounded) {
  // Builds `depth` opening actions followed by as many {{end}}s. The source is always balanced, so
  // only its depth can make the parse fail.
  auto nested = [](int depth) {
    std::string source;
    for (int i = 0; i < depth; ++i) source += "{{if .}}";
    for (int i = 0; i < depth; ++i) source += "{{end}}";
    return html::Template::Parse("deep.html", source);
  };
  // Both sides of the limit are checked: 100 nested blocks still parse and 101 is the first depth
  // refused.
  EXPECT_TRUE(nested(100).has_value());
  auto too_deep = nested(101);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error(), "template: deep.html:1: blocks nest deeper than 100");
}

// A failure mid-render keeps what came before the failing action, and nothing after it.
TEST(RenderFailureTest, KeepsEarlierOutput) {
  auto parsed = html::Template::Parse("success.html",
                                      "<p>{{.Ok}}</p>\n{{if .Ok}}<b>{{.Missing}}</b>{{end}}after");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // Starting with text in `out` shows that Execute appends to the string and leaves what the
  // caller already put there.
  std::string out = "status line;";
  auto done = (*parsed)->Execute(out, Value::Record({{"Ok", Text("<x>")}}));
  ASSERT_FALSE(done.has_value());
  // The first paragraph is present and escaped, and the output stops right after "<b>": neither
  // "</b>" nor "after" was written.
  EXPECT_EQ(out, "status line;<p>&lt;x&gt;</p>\n<b>");
  EXPECT_EQ(done.error(),
            "template: success.html:2: executing \"success.html\" at {{.Missing}}: the record "
            "has no field \"Missing\"");
}

// A failure inside a defined template names that template.
TEST(RenderFailureTest, NamesTheDefinedTemplate) {
  // The data must be a record without X. With null data {{.X}} would print nothing and there would
  // be no failure to name.
  auto out = Render("{{define \"inner\"}}{{.X}}{{end}}ok {{template \"inner\" .}}", ErrorRecord());
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().find("executing \"inner\" at {{.X}}"), std::string::npos) << out.error();
}

// Unlike the "recursion ends" case, no data can stop this template, because it calls itself
// unconditionally. Rendering has to give up at some depth and return an error.
TEST(RenderFailureTest, EndlessRecursionStops) {
  auto out = Render("{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}", Text(""));
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().find("nest too deeply"), std::string::npos) << out.error();
}

// The same parsed template renders many times; the analysis result is reused.
TEST(TemplateTest, RendersRepeatedlyWithDifferentData) {
  // The same value is printed twice, once inside a link attribute and once as plain text, so one
  // rendering shows that each place gets its own treatment.
  auto parsed = html::Template::Parse("index.html", "<a href=\"{{.}}\">{{.}}</a>");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)->name(), "index.html");
  for (std::string link : {"http://a/", "javascript:b", "/c"}) {
    // A fresh string for each pass is needed because Execute appends; a shared one would still
    // hold the previous link's output.
    std::string out;
    ASSERT_TRUE((*parsed)->Execute(out, Text(link)).has_value());
    // Only the attribute is replaced for the javascript: link; the text between the tags stays as
    // given. The plain "/c" that follows shows that the replacement does not stick to the parsed
    // template.
    std::string href = link == "javascript:b" ? "#unsafe" : link;
    EXPECT_EQ(out, "<a href=\"" + href + "\">" + link + "</a>");
  }
}

}  // namespace
