// The minimal HTML escape of the five characters that can end a text or an attribute value:
// & < > " ' as &amp; &lt; &gt; &#34; &#39;. For fixed markup built around a value (redirect
// bodies, directory listings); page templates escape by context instead (lib/html).
#pragma once

#include <string>
#include <string_view>

namespace text {

std::string HtmlEscape(std::string_view s);

// For text between tags only: & < > " as &amp; &lt; &gt; &quot;, an apostrophe left as it is.
// The link API's problem pages are written with it; their bytes stay as they always were.
std::string HtmlEscapeText(std::string_view s);

}  // namespace text
