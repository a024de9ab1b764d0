/*
 * Picks the escaping for a value from the context where it is printed, and works out the context
 * that follows it. AtAction is the entry: it settles HTML text, plain attributes and links itself
 * and hands scripts and styles to InScript and InStyle. Those two serve both elements and
 * attributes, with the layer passed in to tell them apart. Changes are made to copies, so the
 * caller's context stays as it was.
 */
#include "html/escaper.h"

namespace html {

namespace {

std::expected<ActionResult, std::string> InScript(const Context& c, Layer layer) {
  ActionResult r{{Content::kJsValue, layer}, c};
  switch (c.js) {
    case JsState::kExpr:
      // A "/" in the static text after it is then division, as in {{.N}}/2, and does not open a
      // regular expression.
      r.after.js_regex_next = false;  // the value printed is an operand
      return r;
    case JsState::kDoubleString:
    case JsState::kSingleString:
      r.escaper.content = Content::kJsString;
      return r;
    case JsState::kTemplate:
      return std::unexpected("inside a JavaScript template literal");
    case JsState::kRegex:
    case JsState::kRegexClass:
      return std::unexpected("inside a JavaScript regular expression");
    case JsState::kLineComment:
    case JsState::kBlockComment:
      return std::unexpected("inside a JavaScript comment");
  }
  return std::unexpected("in an unknown JavaScript context");
}

std::expected<ActionResult, std::string> InStyle(const Context& c, Layer layer) {
  ActionResult r{{Content::kCssValue, layer}, c};
  switch (c.css) {
    case CssState::kExpr:
      return r;
    case CssState::kAfterUrlParen:
    case CssState::kUrl:
      // Right after the parenthesis a link starts whatever `url` says. In url({{.A}}{{.B}}) the
      // first value gets kUrlStart and the second, now in kUrl, kUrlRest.
      r.escaper.content = c.css == CssState::kAfterUrlParen || c.url == UrlPart::kStart
                              ? Content::kUrlStart
                              : Content::kUrlRest;
      r.after.css = CssState::kUrl;
      r.after.url = UrlPart::kRest;
      return r;
    case CssState::kDoubleString:
    case CssState::kSingleString:
      // A string outside a link has kNone here; otherwise its content is a link and follows the
      // link rules.
      if (c.url == UrlPart::kNone) {
        r.escaper.content = Content::kCssString;
      } else {
        r.escaper.content = c.url == UrlPart::kStart ? Content::kUrlStart : Content::kUrlRest;
        r.after.url = UrlPart::kRest;
      }
      return r;
    case CssState::kComment:
      return std::unexpected("inside a CSS comment");
  }
  return std::unexpected("in an unknown CSS context");
}

}  // namespace

std::expected<ActionResult, std::string> AtAction(const Context& at) {
  // After "&am" the printed bytes could complete the reference and change its meaning.
  if (at.char_ref) return std::unexpected("inside a character reference");
  Context c = at;
  switch (c.state) {
    case State::kText:
    case State::kRcdata:
      return ActionResult{{Content::kPlain, Layer::kHtml}, c};
    case State::kScript:
      return InScript(c, Layer::kRaw);
    case State::kStyle:
      return InStyle(c, Layer::kRaw);
    case State::kBeforeValue:
      // The printed value itself starts the unquoted attribute value, so `c` has to enter it
      // before the layer is chosen below.
      EnterValue(c, Delim::kUnquoted);
      break;
    case State::kAttrValue:
      break;
    default:
      return std::unexpected(c.Describe());
  }
  Layer layer = c.delim == Delim::kUnquoted ? Layer::kUnquoted : Layer::kHtml;
  switch (c.attr) {
    case AttrKind::kPlain:
      return ActionResult{{Content::kPlain, layer}, c};
    case AttrKind::kUrl: {
      ActionResult r{{c.url == UrlPart::kStart ? Content::kUrlStart : Content::kUrlRest, layer}, c};
      r.after.url = UrlPart::kRest;
      return r;
    }
    case AttrKind::kScript:
      return InScript(c, layer);
    case AttrKind::kStyle:
      return InStyle(c, layer);
  }
  return std::unexpected(c.Describe());
}

}  // namespace html
