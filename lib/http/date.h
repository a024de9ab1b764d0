// HTTP dates (RFC 7231 section 7.1.1.1): the IMF-fixdate that answers carry, and the three
// forms a client may send (IMF-fixdate, RFC 850, asctime).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// "Sun, 06 Nov 1994 08:49:37 GMT" for the given Unix time (UTC).
std::string FormatHttpDate(std::time_t t);

// Any of the three forms, as Unix time; nullopt when the text is not one of them.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

}  // namespace http
