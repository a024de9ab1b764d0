// The escapers: turn a printed value into text that is safe where it lands. Each function
// appends to `out`. Internal to lib/html (used by the renderer; tested on their own); the link
// rule they apply is public in html/safe_link.h.
#pragma once

#include <string>
#include <string_view>

#include "html/escaper.h"
#include "html/safe_link.h"
#include "html/value.h"

namespace html {

// What a CSS value that could change more than a value prints as.
inline constexpr std::string_view kUnsafeCss = "unsafe";

void EscapeHtml(std::string& out, std::string_view s);             // text, quoted attributes
void EscapeUnquoted(std::string& out, std::string_view s);         // unquoted attributes
void FilterAndNormalizeUrl(std::string& out, std::string_view s);  // the start of a link
void NormalizeUrl(std::string& out, std::string_view s);           // the rest of a link
void EscapeJsString(std::string& out, std::string_view s);         // inside a JS string literal
void EscapeJsValue(std::string& out, const Value& v);              // a JS expression
void FilterCss(std::string& out, std::string_view s);              // a CSS value
void EscapeCssString(std::string& out, std::string_view s);        // inside a CSS string

// A value (not a record) through both steps of `e`.
void EscapeValue(std::string& out, const Escaper& e, const Value& v);

}  // namespace html
