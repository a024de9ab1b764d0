/*
 * Copies text byte by byte through one shared switch; the two public functions differ only in how
 * they write quotes.
 */
#include "text/html_escape.h"

namespace text {
namespace {

// `quot` stands for '"'; `apos` for '\'', or nullptr to leave it as it is.
std::string Escape(std::string_view s, const char* quot, const char* apos) {
  std::string out;
  // Only a lower bound, since escapes lengthen the text: "a<b" grows from 3 bytes to 6.
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += quot;
        break;
      case '\'':
        if (apos != nullptr) {
          out += apos;
        } else {
          out += c;
        }
        break;
      // Bytes of multi-byte UTF-8 characters land here and pass unchanged.
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string HtmlEscape(std::string_view s) { return Escape(s, "&#34;", "&#39;"); }

std::string HtmlEscapeText(std::string_view s) { return Escape(s, "&quot;", nullptr); }

}  // namespace text
