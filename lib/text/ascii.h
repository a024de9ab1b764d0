// ASCII character classes and the small string helpers built on them: letters, digits, blanks,
// HTTP and MIME tokens, case folding and trimming, byte for byte and independent of the C
// locale. Every parser of the tree uses them (lib/url, lib/http, lib/html) rather than keeping
// its own copy, so that two layers never disagree on what a token or a blank is. Bytes of 128
// and above are never letters, digits, blanks or token characters, and case folding leaves
// them as they are.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace text {

constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
constexpr bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The value of a hexadecimal digit (either case), or -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// SP and HTAB: HTTP's optional white space, around header values and list elements.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// SP, HTAB, CR and LF.
constexpr bool IsWhitespace(char c) { return IsBlank(c) || c == '\r' || c == '\n'; }
// HTAB, LF, FF, CR and SP: what the WHATWG standards (HTML, MIME sniffing) call ASCII white
// space.
constexpr bool IsHtmlWhitespace(char c) { return IsWhitespace(c) || c == '\f'; }

// RFC 9110's tchar: letters, digits and ! # $ % & ' * + - . ^ _ ` | ~. What a method or a header
// name is made of.
constexpr bool IsTokenChar(char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// RFC 2045's tspecials: ( ) < > @ , ; : \ " / [ ] ? =
constexpr bool IsMimeSpecial(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
    default:
      return false;
  }
}

// RFC 2045's token character: printable ASCII but SP and the tspecials. What media types,
// their parameter names and a multipart part's header names are made of. Unlike tchar it
// admits "{" and "}".
constexpr bool IsMimeTokenChar(char c) { return c > ' ' && c < 0x7F && !IsMimeSpecial(c); }

// Whether `s` is a non-empty run of MIME token characters.
bool IsMimeToken(std::string_view s);

// `s` with A-Z as a-z.
std::string ToLower(std::string_view s);
// `s` with its first byte lower-cased (an error text begins lower-case in this system's logs).
std::string LowerFirst(std::string s);
// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

// `s` without the blanks (SP, HTAB) at either end.
std::string_view TrimBlanks(std::string_view s);
// `s` without SP, HTAB, CR and LF at either end.
std::string_view TrimWhitespace(std::string_view s);
// Only the front, or only the back, of TrimWhitespace.
std::string_view TrimLeadingWhitespace(std::string_view s);
std::string_view TrimTrailingWhitespace(std::string_view s);
// `s` without blanks at its front, and without blanks and CRs at its back: a field cut from a
// line of a file that may end in CRLF.
std::string_view TrimLineBlanks(std::string_view s);

}  // namespace text
