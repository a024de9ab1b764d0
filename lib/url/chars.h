// RFC 3986's character classes that the parser (url.cpp) and the escaper (escape.cpp) both
// build their byte sets from. Internal to lib/url.
#pragma once

namespace url {

// The sub-delims: ! $ & ' ( ) * + , ; =
constexpr bool IsSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

}  // namespace url
