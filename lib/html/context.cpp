/*
 * Follows literal template text through a state machine for HTML, so that the place of the next
 * action is known. AfterText runs the machine: each turn of its loop handles one state, and some
 * turns only change the state and leave the character for the next one. Attribute values and
 * element contents are passed on to ScanScript, ScanStyle or TrackReference. All progress is held
 * in the Context, so text cut off at any point is resumed by the next call. Join merges the
 * contexts in which two branches end.
 */
#include "html/context.h"

#include <array>

#include "html/scan.h"
#include "text/ascii.h"

namespace html {
namespace {

// The '#' admits numeric references such as "&#39".
bool IsRefChar(char c) { return text::IsAlnum(c) || c == '#'; }

// Finds "</name" in any letter case.
size_t FindEndTag(std::string_view text, std::string_view name, size_t from) {
  for (size_t i = text.find("</", from); i != std::string_view::npos; i = text.find("</", i + 1)) {
    // Later matches leave even less room, so the search can stop. For "script", a text ending in
    // "</scr" has 3 characters left where 6 are needed.
    if (text.size() - i - 2 < name.size()) return std::string_view::npos;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k)
      same = text::ToLower(text[i + 2 + k]) == name[k];
    if (same) return i;
  }
  return std::string_view::npos;
}

// The names are in lower case, as FindEndTag and ElementOf compare them with lowered text.
std::string_view ElementName(Element e) {
  switch (e) {
    case Element::kScript:
      return "script";
    case Element::kStyle:
      return "style";
    case Element::kTitle:
      return "title";
    case Element::kTextarea:
      return "textarea";
    case Element::kNone:
      break;
  }
  return "";
}

Element ElementOf(std::string_view name) {
  for (Element e : {Element::kScript, Element::kStyle, Element::kTitle, Element::kTextarea}) {
    if (name == ElementName(e)) return e;
  }
  return Element::kNone;  // also every closing tag, whose name starts with "/"
}

// Expects a lower-case name. The order decides: the "on" prefix wins over everything else, then
// come exact names, then fragments. So "data" is a link by its exact name and "data-id" is plain,
// while "data-src" and "srcset" are links because they contain "src".
AttrKind AttrKindOf(std::string_view name) {
  if (name.starts_with("on")) return AttrKind::kScript;
  if (name == "style") return AttrKind::kStyle;
  static constexpr std::array<std::string_view, 16> kLinkAttrs = {
      "href",       "src",  "action",   "formaction", "cite",     "poster",
      "background", "data", "codebase", "longdesc",   "manifest", "profile",
      "usemap",     "icon", "classid",  "archive"};
  for (auto link : kLinkAttrs) {
    if (name == link) return AttrKind::kUrl;
  }
  for (std::string_view part : {"url", "uri", "src"}) {
    if (name.find(part) != std::string_view::npos) return AttrKind::kUrl;
  }
  return AttrKind::kPlain;
}

// Moves to `state`, forgetting what belonged to the state left.
void Go(Context& c, State state) {
  // Element, attribute kind, delimiter and the link, script and style states are kept; callers
  // reset those themselves where needed.
  c.state = state;
  c.char_ref = false;
  c.name.clear();
}

// Records whether `segment`, written in the current state, leaves the text inside a
// character reference such as "&amp" without its ";".
void TrackReference(Context& c, std::string_view segment) {
  // Only the text after the last '&' matters. "a &am" sets the flag; a following "p" has no '&' of
  // its own and keeps it, while "p;" clears it because ';' is not a reference character. A bare
  // '&' at the end sets it too.
  size_t amp = segment.rfind('&');
  std::string_view tail = amp == std::string_view::npos ? segment : segment.substr(amp + 1);
  bool all_ref = true;
  for (char ch : tail) all_ref = all_ref && IsRefChar(ch);
  c.char_ref = all_ref && (amp != std::string_view::npos || c.char_ref);
}

void EndOfTag(Context& c) {
  // Saved before the reset, then put back for elements whose content has its own rules. A closing
  // tag has kNone here and so leads to plain text.
  Element e = c.element;
  c.element = Element::kNone;
  c.attr = AttrKind::kPlain;
  c.delim = Delim::kNone;
  c.url = UrlPart::kNone;
  c.js = JsState::kExpr;
  c.js_regex_next = true;
  c.css = CssState::kExpr;
  switch (e) {
    case Element::kScript:
      c.element = e;
      Go(c, State::kScript);
      return;
    case Element::kStyle:
      c.element = e;
      Go(c, State::kStyle);
      return;
    case Element::kTitle:
    case Element::kTextarea:
      c.element = e;
      Go(c, State::kRcdata);
      return;
    case Element::kNone:
      Go(c, State::kText);
      return;
  }
}

// The script and style states are left alone; EnterValue or EndOfTag resets them before they are
// used again.
void LeaveValue(Context& c) {
  Go(c, State::kTag);
  c.attr = AttrKind::kPlain;
  c.delim = Delim::kNone;
  c.url = UrlPart::kNone;
}

// Runs a value's text through the language of its attribute.
void ScanValue(Context& c, std::string_view value) {
  // Nothing was written, so a link stays at its start and a pending character reference stays
  // open.
  if (value.empty()) return;
  TrackReference(c, value);
  switch (c.attr) {
    case AttrKind::kPlain:
      break;
    case AttrKind::kUrl:
      // Any literal text, even one character, ends the start of the link.
      c.url = UrlPart::kRest;
      break;
    case AttrKind::kScript:
      // A browser decodes references in an attribute before running it, so `a(&quot;` must be
      // scanned as `a("`. The content of a <script> element is not decoded, and AfterText passes
      // it on as it is.
      ScanScript(c, DecodeReferences(value));
      break;
    case AttrKind::kStyle:
      ScanStyle(c, DecodeReferences(value));
      break;
  }
}

// Skips blanks; true if the text ran out.
bool SkipSpace(std::string_view text, size_t& i) {
  while (i < text.size() && text::IsHtmlWhitespace(text[i])) ++i;
  return i >= text.size();
}

}  // namespace

// Relies on `attr` having been set from the attribute name; Go clears the name but not the kind.
void EnterValue(Context& c, Delim delim) {
  Go(c, State::kAttrValue);
  c.delim = delim;
  c.url = c.attr == AttrKind::kUrl ? UrlPart::kStart : UrlPart::kNone;
  c.js = JsState::kExpr;
  c.js_regex_next = true;
  c.css = CssState::kExpr;
}

// Example from kText: `<a href="` passes through the tag name, the attribute name and '=' and ends
// in kAttrValue with a double quote as delimiter, kind kUrl and the link at kStart.
Context AfterText(Context c, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    switch (c.state) {
      case State::kText: {
        size_t lt = text.find('<', i);
        if (lt == std::string_view::npos) {
          TrackReference(c, text.substr(i));
          return c;
        }
        Go(c, State::kTagOpen);
        i = lt + 1;
        break;
      }
      case State::kTagOpen:
        // The slash becomes part of the name, so "/script" matches no element and the tag's end
        // leads back to text.
        if (c.name.empty() && text[i] == '/') {
          c.name = "/";
          ++i;
        } else if (c.name.empty() && text.substr(i, 3) == "!--") {
          Go(c, State::kComment);
          i += 3;
        } else if (text::IsAlpha(text[i])) {
          // Sets the state directly because Go would clear the "/" stored above.
          c.state = State::kTagName;
        } else {
          Go(c, State::kText);  // a lone "<" is text
        }
        break;
      case State::kTagName:
        while (i < text.size() && !text::IsHtmlWhitespace(text[i]) && text[i] != '>' &&
               text[i] != '/') {
          c.name += text::ToLower(text[i++]);
        }
        // Computed from the whole name so far. If the text ends within the name, the state stays
        // and a later call appends to it and decides again.
        c.element = ElementOf(c.name);
        if (i < text.size()) Go(c, State::kTag);
        break;
      case State::kTag:
        while (i < text.size() && (text::IsHtmlWhitespace(text[i]) || text[i] == '/')) ++i;
        if (i >= text.size()) break;
        if (text[i] == '>') {
          EndOfTag(c);
          ++i;
        } else {
          // The character is not consumed. Even a stray '=' makes progress: the name stays empty,
          // and kAfterName then takes the '='.
          Go(c, State::kAttrName);
        }
        break;
      case State::kAttrName:
        while (i < text.size() && !text::IsHtmlWhitespace(text[i]) && text[i] != '=' &&
               text[i] != '>' && text[i] != '/') {
          c.name += text::ToLower(text[i++]);
        }
        // As with tag names, a name continued by a later text is classified again in full.
        c.attr = AttrKindOf(c.name);
        if (i < text.size()) Go(c, State::kAfterName);
        break;
      case State::kAfterName:
        if (SkipSpace(text, i)) break;
        if (text[i] == '=') {
          Go(c, State::kBeforeValue);
          ++i;
        } else if (text[i] == '>') {
          EndOfTag(c);
          ++i;
        } else {
          // The attribute had no value, as in `<input disabled name="x">`, so its kind must not
          // carry over to the next one.
          c.attr = AttrKind::kPlain;
          Go(c, text[i] == '/' ? State::kTag : State::kAttrName);
        }
        break;
      case State::kBeforeValue:
        if (SkipSpace(text, i)) break;
        if (text[i] == '"' || text[i] == '\'') {
          EnterValue(c, text[i] == '"' ? Delim::kDouble : Delim::kSingle);
          ++i;
        } else if (text[i] == '>') {
          EndOfTag(c);
          ++i;
        } else {
          // This character already belongs to the value, so it is left for kAttrValue.
          EnterValue(c, Delim::kUnquoted);
        }
        break;
      case State::kAttrValue: {
        size_t end = c.delim == Delim::kDouble   ? text.find('"', i)
                     : c.delim == Delim::kSingle ? text.find('\'', i)
                                                 : text.find_first_of(" \t\n\r\f>", i);
        ScanValue(c, text.substr(i, end == std::string_view::npos ? end : end - i));
        if (end == std::string_view::npos) return c;
        // A closing quote is skipped, but the character that ends an unquoted value is not: a '>'
        // must still be seen by kTag to close the tag.
        i = c.delim == Delim::kUnquoted ? end : end + 1;
        LeaveValue(c);
        break;
      }
      case State::kRcdata:
      case State::kScript:
      case State::kStyle: {
        size_t end = FindEndTag(text, ElementName(c.element), i);
        std::string_view inside = text.substr(i, end == std::string_view::npos ? end : end - i);
        if (c.state == State::kScript) ScanScript(c, inside);
        if (c.state == State::kStyle) ScanStyle(c, inside);
        if (c.state == State::kRcdata) TrackReference(c, inside);
        if (end == std::string_view::npos) return c;
        // Lands just behind the name. With "</script>" found at 10, `i` becomes 10 + 2 + 6 = 18,
        // the '>'; kTagName then adds nothing to "/", and kTag ends the tag.
        i = end + 2 + ElementName(c.element).size();
        c.element = Element::kNone;
        c.js = JsState::kExpr;
        c.js_regex_next = true;
        c.css = CssState::kExpr;
        c.url = UrlPart::kNone;
        Go(c, State::kTagName);
        // Must follow Go, which clears the name.
        c.name = "/";
        break;
      }
      case State::kComment: {
        size_t end = text.find("-->", i);
        if (end == std::string_view::npos) return c;
        i = end + 3;
        Go(c, State::kText);
        break;
      }
    }
  }
  return c;
}

std::expected<Context, std::string> Join(const Context& a, const Context& b) {
  if (a == b) return a;
  // A tag name cut short by the branch end reads on as the tag's attributes.
  auto as_tag = [](Context c) {
    if (c.state == State::kTagName) Go(c, State::kTag);
    return c;
  };
  // In `<p{{if .X}} class="x"{{end}}>` the then branch ends in kTag and the empty else branch in
  // kTagName; both count as kTag.
  if (as_tag(a) == as_tag(b)) return as_tag(a);
  // A link that one branch started and the other did not: treat what follows as a start, so
  // the scheme check still applies.
  if (a.url != UrlPart::kNone && b.url != UrlPart::kNone) {
    // With `href="{{if .X}}/a/{{end}}{{.Y}}"` the branches end in kRest and kStart, and the joined
    // context is kStart. Everything but the link part must still agree.
    Context a_start = a, b_start = b;
    a_start.url = b_start.url = UrlPart::kStart;
    if (a_start == b_start) return a_start;
  }
  return std::unexpected("its branches end in different contexts (" + a.Describe() + "; " +
                         b.Describe() + ")");
}

// The wording is placed inside error messages, such as the parentheses written by Join, so each
// result is a phrase and not a sentence.
std::string Context::Describe() const {
  switch (state) {
    case State::kText:
      return char_ref ? "inside a character reference" : "HTML text";
    case State::kTagOpen:
    case State::kTagName:
      return "inside a tag name";
    case State::kTag:
      return "inside a tag, where an attribute name would stand";
    case State::kAttrName:
      return "inside an attribute name";
    case State::kAfterName:
      return "after an attribute name, where another attribute name would stand";
    case State::kBeforeValue:
      return "before an attribute value";
    case State::kAttrValue: {
      // Comes before the kind of value, since an open reference is the more specific place.
      if (char_ref) return "inside a character reference";
      std::string kind = attr == AttrKind::kUrl      ? "link"
                         : attr == AttrKind::kScript ? "script"
                         : attr == AttrKind::kStyle  ? "style"
                                                     : "plain";
      std::string quoting = delim == Delim::kUnquoted ? "unquoted" : "quoted";
      return "a " + quoting + " " + kind + " attribute value";
    }
    case State::kRcdata:
      return char_ref ? "inside a character reference" : "the text of <title> or <textarea>";
    case State::kScript:
      return "a <script> element";
    case State::kStyle:
      return "a <style> element";
    case State::kComment:
      return "inside an HTML comment";
  }
  return "an unknown place";
}

}  // namespace html
