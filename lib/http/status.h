// The standard reason phrases of HTTP status codes, for status lines and refusals.
// Pure; thread-safe.
#pragma once

#include <string_view>

namespace http {

// "OK" for 200, "Not Found" for 404, ...; empty for a code without a standard phrase.
std::string_view StatusText(int code);

// Whether an answer with this status may carry a body (not 1xx, 204 or 304).
inline bool BodyAllowedForStatus(int code) {
  return !(code >= 100 && code < 200) && code != 204 && code != 304;
}

}  // namespace http
