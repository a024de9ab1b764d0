/*
 * Walks script or style text one character at a time and leaves in the shared Context the state at
 * the point where the text stops. Each scanner resumes from the state it finds there, so a string,
 * comment or link opened in one piece can close in a later one, and pieces must come in document
 * order. DecodeReferences keeps no state; it turns attribute text into the characters a scanner
 * has to see.
 */
#include "html/scan.h"

#include <array>
#include <charconv>

#include "text/ascii.h"

namespace html {
namespace {

// Bytes from 0x80 up count as word characters, so an identifier written in UTF-8 stays in one
// piece. The cast is needed because a plain char may be signed, which would make those bytes
// negative.
bool IsWordChar(char c) {
  return text::IsAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// After these words an expression starts, so a "/" begins a regular expression.
bool KeywordBeforeExpression(std::string_view word) {
  static constexpr std::array<std::string_view, 13> kWords = {
      "return", "typeof", "instanceof", "in",   "new",   "delete", "void",
      "throw",  "case",   "do",         "else", "yield", "await"};
  for (auto w : kWords) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

void ScanScript(Context& c, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char ch = text[i];
    switch (c.js) {
      case JsState::kExpr:
        // Blanks leave js_regex_next alone, so in "return /x/" the slash still sees what "return"
        // set.
        if (text::IsHtmlWhitespace(ch)) {
          ++i;
        } else if (ch == '"' || ch == '\'' || ch == '`') {
          c.js = ch == '"'    ? JsState::kDoubleString
                 : ch == '\'' ? JsState::kSingleString
                              : JsState::kTemplate;
          ++i;
        } else if (ch == '/') {
          char next = i + 1 < text.size() ? text[i + 1] : '\0';
          if (next == '/') {
            c.js = JsState::kLineComment;
            i += 2;
          } else if (next == '*') {
            c.js = JsState::kBlockComment;
            i += 2;
          } else {
            // In "a / b" the word "a" cleared the flag, so the slash divides; in "= /b/" the "="
            // set it, so a regular expression opens.
            if (c.js_regex_next) c.js = JsState::kRegex;
            c.js_regex_next = true;  // after a division operator an operand follows
            ++i;
          }
        } else if (IsWordChar(ch)) {
          size_t start = i;
          while (i < text.size() && IsWordChar(text[i])) ++i;
          c.js_regex_next = KeywordBeforeExpression(text.substr(start, i - start));
        } else {
          // A value ends with ")" or "]"; any other punctuation leaves an operand to follow.
          c.js_regex_next = !(ch == ')' || ch == ']');
          ++i;
        }
        break;
      case JsState::kDoubleString:
      case JsState::kSingleString:
      case JsState::kTemplate: {
        char quote = c.js == JsState::kDoubleString   ? '"'
                     : c.js == JsState::kSingleString ? '\''
                                                      : '`';
        if (ch == '\\') {
          i += 2;
        } else {
          if (ch == quote) {
            c.js = JsState::kExpr;
            c.js_regex_next = false;
          }
          ++i;
        }
        break;
      }
      case JsState::kRegex:
      case JsState::kRegexClass:
        if (ch == '\\') {
          i += 2;
          break;
        }
        // A slash inside [...] is plain: in /[/]/ the "[" enters the class, the second slash is
        // passed over, "]" leaves the class and the last slash ends the expression.
        if (c.js == JsState::kRegexClass) {
          if (ch == ']') c.js = JsState::kRegex;
        } else if (ch == '[') {
          c.js = JsState::kRegexClass;
        } else if (ch == '/') {
          c.js = JsState::kExpr;
          c.js_regex_next = false;
        }
        ++i;
        break;
      case JsState::kLineComment:
        if (ch == '\n') c.js = JsState::kExpr;
        ++i;
        break;
      case JsState::kBlockComment:
        if (ch == '*' && i + 1 < text.size() && text[i + 1] == '/') {
          c.js = JsState::kExpr;
          i += 2;
        } else {
          ++i;
        }
        break;
    }
  }
}

void ScanStyle(Context& c, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char ch = text[i];
    switch (c.css) {
      case CssState::kExpr:
        if (ch == '"' || ch == '\'') {
          c.css = ch == '"' ? CssState::kDoubleString : CssState::kSingleString;
          c.url = UrlPart::kNone;
        } else if (ch == '/' && i + 1 < text.size() && text[i + 1] == '*') {
          c.css = CssState::kComment;
          ++i;
        } else if (ch == '(' && i >= 3 && text::ToLower(text[i - 3]) == 'u' &&
                   text::ToLower(text[i - 2]) == 'r' && text::ToLower(text[i - 1]) == 'l') {
          c.css = CssState::kAfterUrlParen;
        }
        ++i;
        break;
      case CssState::kAfterUrlParen:
        // For url("a.png") the quote sets kStart, "a" moves it to kRest, the closing quote leads
        // to kUrl, and ")" returns to kExpr with kNone.
        if (ch == '"' || ch == '\'') {
          c.css = ch == '"' ? CssState::kDoubleString : CssState::kSingleString;
          c.url = UrlPart::kStart;
        } else if (ch == ')') {
          c.css = CssState::kExpr;
        } else if (!text::IsHtmlWhitespace(ch)) {
          c.css = CssState::kUrl;
          c.url = UrlPart::kRest;
        }
        ++i;
        break;
      case CssState::kUrl:
        if (ch == ')') {
          c.css = CssState::kExpr;
          c.url = UrlPart::kNone;
        }
        ++i;
        break;
      case CssState::kDoubleString:
      case CssState::kSingleString: {
        char quote = c.css == CssState::kDoubleString ? '"' : '\'';
        if (ch == quote) {
          // A quoted link still sits inside url( ... ) until its ")".
          c.css = c.url == UrlPart::kNone ? CssState::kExpr : CssState::kUrl;
          if (c.url != UrlPart::kNone) c.url = UrlPart::kRest;
          ++i;
        } else {
          if (c.url != UrlPart::kNone) c.url = UrlPart::kRest;
          i += ch == '\\' ? 2 : 1;
        }
        break;
      }
      case CssState::kComment:
        if (ch == '*' && i + 1 < text.size() && text[i + 1] == '/') {
          c.css = CssState::kExpr;
          i += 2;
        } else {
          ++i;
        }
        break;
    }
  }
}

std::string DecodeReferences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    size_t semi = text.find(';', i);
    // An "&" without a ";" close behind it is plain text. Only the "&" is copied, so the search
    // starts again right after it.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += text[i++];
      continue;
    }
    std::string_view ref = text.substr(i + 1, semi - i - 1);
    int code = -1;
    if (ref == "quot") code = '"';
    if (ref == "apos") code = '\'';
    if (ref == "amp") code = '&';
    if (ref == "lt") code = '<';
    if (ref == "gt") code = '>';
    if (ref.size() > 1 && ref[0] == '#') {
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      int value = 0;
      auto [end, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
      // The whole digit run must parse, so "&#3x;" is kept as written. The range keeps the result
      // to one ASCII byte: "&#x27;" is read as hex 27, which is 39, the single quote.
      if (ec == std::errc() && end == digits.data() + digits.size() && value > 0 && value < 0x80) {
        code = value;
      }
    }
    if (code < 0) {
      out += text[i++];  // kept as written: it cannot be a quote or a slash
      continue;
    }
    // The result is not decoded again: "&amp;lt;" becomes "&lt;", not "<".
    out += static_cast<char>(code);
    i = semi + 1;
  }
  return out;
}

}  // namespace html
