// Quoting of untrusted text for messages and logs: the "%q" form.
//
// Quote puts the text in double quotes with a backslash before '"' and '\'; bell, backspace,
// form feed, line feed, carriage return, tab and vertical tab as \a \b \f \n \r \t \v; other
// ASCII control bytes and bytes that are not valid UTF-8 as \x and two lower-case hex digits;
// other non-printable characters as \u and four hex digits (\U and eight above U+FFFF);
// printable characters, non-ASCII letters included, as they are. The result is always valid
// UTF-8 holding no control byte, so it is safe to put on one log line.
// Used by the URL parser's error texts and by anything that echoes untrusted text.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace text {

std::string Quote(std::string_view s);

// The same escaping without the surrounding quotes.
std::string QuoteBare(std::string_view s);

// Whether the code point `r` is printable: a letter, mark, number, punctuation or symbol,
// or the ASCII blank. Other spaces, format characters (U+200B, U+00AD), controls, surrogates
// and unassigned code points are not.
bool IsPrint(char32_t r);

}  // namespace text
