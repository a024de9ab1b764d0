// Which links a page may carry: those with no scheme or with http, https or mailto (in any
// letter case), and the harmless link that stands in for any other. The template escaper
// applies this to every link attribute; markup written outside templates (the redirect
// page's link, in src/pages) uses the same rule and the same stand-in, so that the two agree.
// Pure; thread-safe.
#pragma once

#include <string_view>

#include "text/ascii.h"

namespace html {

// The link that replaces a link with a forbidden scheme.
inline constexpr std::string_view kUnsafeLink = "#unsafe";

// Whether a link whose scheme (without its ":") is `scheme` may stand in a page.
inline bool IsSafeLinkScheme(std::string_view scheme) {
  return text::EqualFold(scheme, "http") || text::EqualFold(scheme, "https") ||
         text::EqualFold(scheme, "mailto");
}

}  // namespace html
