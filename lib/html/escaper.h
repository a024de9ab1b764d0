// The escaping chosen for a value printed at an action: from the context there (html/context.h),
// the value's content language (plain text, the start or the rest of a link, a JavaScript value
// or string, a CSS value or string) and the HTML layer around it (none, text or quoted
// attribute, unquoted attribute); or why no escaping is safe there. Internal to lib/html: the
// analysis chooses, the escapers (html/escape.h) apply the choice.
#pragma once

#include <expected>
#include <string>

#include "html/context.h"

namespace html {

// How a printed value is escaped: first for its content language, then for the HTML layer
// around it.
enum class Content { kPlain, kUrlStart, kUrlRest, kJsValue, kJsString, kCssValue, kCssString };
enum class Layer { kRaw, kHtml, kUnquoted };
struct Escaper {
  Content content = Content::kPlain;
  Layer layer = Layer::kHtml;
};

struct ActionResult {
  Escaper escaper;
  Context after;
};
// The escaper for a value printed in context `c` and the context after it, or why no safe
// escaping exists there (the error is a phrase such as "inside a tag name").
std::expected<ActionResult, std::string> AtAction(const Context& c);

}  // namespace html
