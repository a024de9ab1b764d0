// Quoting of untrusted text for messages and logs: the "%q" form.
//
// Quote puts the text in double quotes with a backslash before '"' and '\'; bell, backspace,
// form feed, line feed, carriage return, tab and vertical tab as \a \b \f \n \r \t \v; other
// ASCII control bytes and bytes that are not valid UTF-8 as \x and two lower-case hex digits;
// other non-printable characters as \u and four hex digits (\U and eight above U+FFFF);
// printable characters, non-ASCII letters included, as they are. The result is always valid
// UTF-8 holding no control byte, so it is safe to put on one log line.
// Used by the URL parser's error texts and by the home page's echo of each submission.
//
// EscapeForLog is for log lines that must show a submitted text as it is, byte for byte, and
// still stay one harmless line: only ASCII controls (C0 and DEL), C1 controls (U+0080 to U+009F),
// the bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069) and
// bytes that are not valid UTF-8 are escaped, in Quote's forms (\n, \x1b, \u009b, \u202e, \xff).
// Everything else, '"' and '\' included, stays as it is. So the line cannot drive a terminal or
// reorder itself, but a literal "\x1b" in the text and an escaped ESC read alike. Quote's output
// holds none of the escaped characters, so EscapeForLog leaves it unchanged.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace text {

std::string Quote(std::string_view s);

// The same escaping without the surrounding quotes.
std::string QuoteBare(std::string_view s);

// `s` for one log line: see above.
std::string EscapeForLog(std::string_view s);

// Whether the code point `r` is printable: a letter, mark, number, punctuation or symbol,
// or the ASCII blank. Other spaces, format characters (U+200B, U+00AD), controls, surrogates
// and unassigned code points are not.
bool IsPrint(char32_t r);

}  // namespace text
