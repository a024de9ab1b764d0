// Reading a URL reference (a link as a page or a database holds it) without taking it apart:
// how it begins (with a scheme, with none, or with a bare ":"), whether its percent-escapes are
// well formed, and whether it names a place on the same host. The request-target parser
// (url/url.h) splits off its scheme with SchemeOf; the short-link redirect (src/pages) decides
// with IsLocalReference which stored links to clean as paths of the service.
// Pure functions over byte strings; thread-safe.
#pragma once

#include <string_view>

namespace url {

enum class SchemeStart {
  kNone,     // no scheme: the text does not begin with letters and "+ - ." and then ":"
  kPresent,  // a scheme: a letter, then letters, digits, "+", "-" or ".", then ":"
  kInvalid,  // the text begins with ":"
};

// How `ref` begins; for kPresent, `name` (when given) is set to the scheme without its ":",
// in its letter case as written.
SchemeStart SchemeOf(std::string_view ref, std::string_view* name = nullptr);

// Whether every "%" in `s` is followed by two hexadecimal digits.
bool ValidEscapes(std::string_view s);

// Whether `ref` is a reference to a path on the same host: it holds no control byte, has no
// scheme and no authority ("//host"; three or more slashes begin a path), its path and its
// fragment (after the first "#") hold only valid escapes, and a relative path holds no ":" in
// its first segment (which would read as a scheme). The query is not checked.
bool IsLocalReference(std::string_view ref);

}  // namespace url
