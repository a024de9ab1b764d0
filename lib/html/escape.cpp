/*
 * Rewrites printed values so that the HTML, JavaScript, CSS or link around them reads them as
 * data. EscapeValue ties the functions together: it encodes the value for its content language
 * into a temporary string, then passes that string through the escaping of the HTML layer. The
 * order matters, because a browser decodes the character references of an attribute before it
 * parses the script, style or link inside. The functions append to `out` and keep no state between
 * calls.
 */
#include "html/escape.h"

#include <cstdio>

#include "text/ascii.h"

namespace html {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The replacement shared by HTML text and every attribute, or nullptr to copy the byte.
const char* HtmlReplacement(char c) {
  switch (c) {
    case '\0':
      return "\xEF\xBF\xBD";  // U+FFFD
    case '"':
      return "&#34;";
    case '&':
      return "&amp;";
    case '\'':
      return "&#39;";
    case '+':
      return "&#43;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return nullptr;
  }
}

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xf];
}

}  // namespace

void EscapeHtml(std::string& out, std::string_view s) {
  for (char c : s) {
    if (const char* r = HtmlReplacement(c)) {
      out += r;
    } else {
      out += c;
    }
  }
}

// White space or ">" would end an unquoted value, so blanks become references too: "a b" prints as
// a&#32;b and is read back as one value. Bytes without a case of their own go to HtmlReplacement.
void EscapeUnquoted(std::string& out, std::string_view s) {
  for (char c : s) {
    const char* r = nullptr;
    switch (c) {
      case '\0':
        r = "&#xfffd;";
        break;
      case '\t':
        r = "&#9;";
        break;
      case '\n':
        r = "&#10;";
        break;
      case '\v':
        r = "&#11;";
        break;
      case '\f':
        r = "&#12;";
        break;
      case '\r':
        r = "&#13;";
        break;
      case ' ':
        r = "&#32;";
        break;
      case '=':
        r = "&#61;";
        break;
      case '`':
        r = "&#96;";
        break;
      default:
        r = HtmlReplacement(c);
    }
    if (r) {
      out += r;
    } else {
      out += c;
    }
  }
}

// Leaves reserved characters as they are, so a whole link keeps its structure. Quotes,
// parentheses, blanks and backslashes are not in the kept set, so the result can also stand inside
// a CSS url() or string.
void NormalizeUrl(std::string& out, std::string_view s) {
  static constexpr std::string_view kKept = "-._~!#$&*+,/:;=?@[]";
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // A "%" that already starts an escape is kept, so an encoded link is not encoded twice: "%20"
    // stays, while "5%" becomes "5%25".
    bool valid_escape =
        c == '%' && i + 2 < s.size() && text::IsHexDigit(s[i + 1]) && text::IsHexDigit(s[i + 2]);
    if (text::IsAlnum(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos ||
        valid_escape) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
}

void FilterAndNormalizeUrl(std::string& out, std::string_view s) {
  size_t colon = s.find(':');
  // A colon ends a scheme only if no slash comes before it: "a:b" is checked for scheme "a", while
  // in "/a:b" the colon belongs to the path. A refused link is replaced whole.
  if (colon != std::string_view::npos && s.substr(0, colon).find('/') == std::string_view::npos) {
    std::string_view scheme = s.substr(0, colon);
    if (!IsSafeLinkScheme(scheme)) {
      out += kUnsafeLink;
      return;
    }
  }
  NormalizeUrl(out, s);
}

void EscapeJsString(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // U+2028 and U+2029 end a line in older JavaScript, inside strings too.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      AppendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      // Skips two bytes of the sequence; the loop's own step passes the third.
      i += 2;
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '<':
      case '>':
      case '&':
      case '\'':
      case '"':
      case '+':
      case '`':
      case '/':
        AppendUnicodeEscape(out, c);
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          AppendUnicodeEscape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

void EscapeJsValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      // Blanks keep the literal from joining the code beside it.
      out += " null ";
      return;
    case Value::Kind::kBool:
      out += v.AsBool() ? " true " : " false ";
      return;
    case Value::Kind::kText:
      out += '"';
      EscapeJsString(out, v.AsText());
      out += '"';
      return;
    case Value::Kind::kRecord:
      return;  // the renderer refuses to print records
  }
}

void FilterCss(std::string& out, std::string_view s) {
  // Only what can form a keyword, a number with a unit, a colour or a list of them.
  for (char c : s) {
    if (!text::IsAlnum(static_cast<unsigned char>(c)) && c != ' ' && c != '#' && c != '%' &&
        c != '.' && c != ',' && c != '-' && c != '_') {
      // One refused byte replaces the whole value: "10px" passes, "1;b" prints just kUnsafeCss.
      // The value is copied after the loop, so no part of it is out by then.
      out += kUnsafeCss;
      return;
    }
  }
  out += s;
}

void EscapeCssString(std::string& out, std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (text::IsAlnum(u) || u >= 0x80 || c == ' ' || c == '.' || c == ',' || c == '-' || c == '_' ||
        c == '#' || c == '%') {
      out += c;
      continue;
    }
    // A CSS escape is a backslash and hex digits; the blank after it ends the number and
    // is consumed with it.
    char buf[8];
    // A quote before "a" prints as \22 a, since \22a would name another character. The longest
    // form, \fffd with its blank and terminator, fills 7 of the 8 bytes.
    std::snprintf(buf, sizeof buf, "\\%x ", u == 0 ? 0xfffdu : static_cast<unsigned>(u));
    out += buf;
  }
}

void EscapeValue(std::string& out, const Escaper& e, const Value& v) {
  std::string_view text;
  switch (v.kind()) {
    case Value::Kind::kBool:
      text = v.AsBool() ? "true" : "false";
      break;
    case Value::Kind::kText:
      text = v.AsText();
      break;
    // `text` stays empty here, so null prints nothing in HTML, links and CSS. For kJsValue the
    // value itself is passed on, and null becomes a literal.
    case Value::Kind::kNull:
    case Value::Kind::kRecord:
      break;
  }
  // Plain content has no first step, so it goes straight to `out` without the temporary string.
  if (e.content == Content::kPlain && e.layer != Layer::kRaw) {
    if (e.layer == Layer::kHtml) {
      EscapeHtml(out, text);
    } else {
      EscapeUnquoted(out, text);
    }
    return;
  }
  std::string content;
  switch (e.content) {
    case Content::kPlain:
      content = text;
      break;
    case Content::kUrlStart:
      FilterAndNormalizeUrl(content, text);
      break;
    case Content::kUrlRest:
      NormalizeUrl(content, text);
      break;
    case Content::kJsValue:
      EscapeJsValue(content, v);
      break;
    case Content::kJsString:
      EscapeJsString(content, text);
      break;
    case Content::kCssValue:
      FilterCss(content, text);
      break;
    case Content::kCssString:
      EscapeCssString(content, text);
      break;
  }
  switch (e.layer) {
    case Layer::kRaw:
      out += content;
      break;
    case Layer::kHtml:
      EscapeHtml(out, content);
      break;
    case Layer::kUnquoted:
      EscapeUnquoted(out, content);
      break;
  }
}

}  // namespace html
