// The escaping context: where in an HTML document a byte stands, as far as escaping cares.
// A small state machine over a template's static text computes the context at each action;
// html/escaper.h then says how a value printed there must be escaped. Internal to lib/html
// (used by the analysis and the script and style scanners).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace html {

enum class State {
  kText,         // HTML text
  kTagOpen,      // right after "<" or "</"
  kTagName,      // inside a tag name
  kTag,          // inside a tag, where an attribute name may start
  kAttrName,     // inside an attribute name
  kAfterName,    // after an attribute name, before "=" or the next attribute
  kBeforeValue,  // after "=", before the value
  kAttrValue,    // inside an attribute value
  kRcdata,       // inside <title> or <textarea>
  kScript,       // inside <script>
  kStyle,        // inside <style>
  kComment,      // inside <!-- -->
};

enum class Element { kNone, kScript, kStyle, kTitle, kTextarea };
enum class Delim { kNone, kDouble, kSingle, kUnquoted };
enum class AttrKind { kPlain, kUrl, kScript, kStyle };
enum class UrlPart { kNone, kStart, kRest };  // kNone: not in a link
enum class JsState {
  kExpr,
  kDoubleString,
  kSingleString,
  kTemplate,
  kRegex,
  kRegexClass,
  kLineComment,
  kBlockComment
};
enum class CssState { kExpr, kAfterUrlParen, kDoubleString, kSingleString, kUrl, kComment };

struct Context {
  State state = State::kText;
  Element element = Element::kNone;  // the tag being read, or the raw-text element we are in
  AttrKind attr = AttrKind::kPlain;
  Delim delim = Delim::kNone;
  UrlPart url = UrlPart::kNone;
  JsState js = JsState::kExpr;
  bool js_regex_next = true;  // whether a "/" in a JS expression starts a regular expression
  CssState css = CssState::kExpr;
  bool char_ref = false;  // the text so far ends inside a character reference ("&am")
  std::string name;       // the tag or attribute name read so far (kTagName, kAttrName)

  bool operator==(const Context&) const = default;
  std::string Describe() const;
};

// The context after `text` is written in context `c`.
Context AfterText(Context c, std::string_view text);

// The two contexts that branches of a conditional end in, merged; an error when they cannot be.
std::expected<Context, std::string> Join(const Context& a, const Context& b);

// The context at the start of an attribute value delimited by `delim`, entered from `c` (at the
// "=" or, for kUnquoted, where an unquoted value begins).
void EnterValue(Context& c, Delim delim);

}  // namespace html
