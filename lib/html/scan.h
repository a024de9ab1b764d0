// Scanners for the languages embedded in HTML: JavaScript (in <script> and on* attributes)
// and CSS (in <style> and style attributes). They follow only what escaping needs: strings,
// comments, regular expressions and url(...). Internal to lib/html (used by context.cpp).
#pragma once

#include <string>
#include <string_view>

#include "html/context.h"

namespace html {

// Advances the JavaScript part of `c` (c.js, c.js_regex_next) over `text`.
void ScanScript(Context& c, std::string_view text);

// Advances the CSS part of `c` (c.css, c.url) over `text`.
void ScanStyle(Context& c, std::string_view text);

// Decodes the character references that matter to the scanners (&quot; &#39; &amp; ...), since
// a browser decodes an attribute value before running it as script or style.
std::string DecodeReferences(std::string_view text);

}  // namespace html
