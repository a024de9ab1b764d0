// Media types as Content-Type and Content-Disposition write them: "type/subtype" or a bare
// "type", then "; name=value" parameters whose values may be quoted strings.
//
// ParseMediaType takes one apart, checking it whole: the form reader's multipart Content-Type
// (for its boundary) and the multipart reader's Content-Disposition (for the field and file
// names). The two lighter readings serve where the parameters do not matter: MediaTypeEssence
// for the form reader's test for a url-encoded body, and IsTypeSubtype for the media-type table
// (http/mime.h), which keeps a table entry's parameters as they are written.
// Pure functions; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// A parsed media type: the type lower-cased, the parameters with lower-cased names and
// unquoted values, in order.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  // The value of parameter `name` (lower case), or nullptr.
  const std::string* Param(std::string_view name) const;
};

// Fails on a type that is not "token" or "token/token", and on a malformed or repeated
// parameter; a trailing ";" is allowed. Blanks, CRs and LFs around the parts are ignored.
// In a quoted value a backslash escapes only a special character; before any other it stands
// for itself (some browsers send Windows paths unescaped).
std::expected<MediaType, std::string> ParseMediaType(std::string_view value);

// What stands before any ";", without the blanks (SP, HTAB) at either end, lower-cased and not
// checked: "text/html" for " Text/HTML ; q=1".
std::string MediaTypeEssence(std::string_view value);

// Whether `essence` is exactly a MIME token, "/" and a MIME token.
bool IsTypeSubtype(std::string_view essence);

}  // namespace http
