// The URL parser in its request-target mode, percent-escaping and query-string parsing.
//
// ParseRequestUri decides whether a text is a link (the acceptance rule) and takes it apart;
// Url::String rebuilds its normalised form from the parts. The HTTP server uses the same parser
// for request targets ("/x%2Fy?q", "http://host/p?q", "*"), the router uses EscapePath for its
// Location, the form reader uses ParseQuery. There is no fragment: "#" is an ordinary byte of
// the path, the query or the opaque part.
// Pure functions over byte strings; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace url {

struct Url {
  std::string scheme;          // lower-cased; empty when none
  std::string opaque;          // the rest of an opaque link (scheme:opaque)
  bool has_user = false;       // the authority held an "@"
  std::string user;            // user information as written (validated)
  std::string username;        // user information before the first ":", decoded
  bool has_password = false;   // the user information held a ":"
  std::string password;        // after the first ":", decoded
  std::string host;            // decoded host, port included ("[fe80::1%en0]:80")
  bool has_host_part = false;  // the text had an authority "//..."
  std::string path;            // decoded path
  std::string raw_path;        // the path as submitted
  bool force_query = false;    // the text ended in a lone "?"
  std::string raw_query;       // after the first "?", unchanged
  bool has_query = false;      // a "?" was present

  // The normalised form, rebuilt from the parse. It parses again to the same parts and
  // rebuilds to itself: after a scheme with no authority, a path that would be written "//..."
  // (and read back as an authority) is written "/%2F..." instead.
  std::string String() const;
  // The path as it appears in the normalised form: raw_path when it holds only characters
  // that may stand unescaped, else path escaped by EscapePath.
  std::string EscapedPath() const;
};

// Request-target mode. On failure the error text is "parse " + text::Quote(text) + ": " +
// the message, e.g. `parse "ftp//x": invalid URI for request`.
std::expected<Url, std::string> ParseRequestUri(std::string_view text);

// Every byte other than ASCII letters, digits and - _ . ~ $ & + , / : ; = @ as "%" and two
// upper-case hex digits.
std::string EscapePath(std::string_view decoded);

// kZone is the zone identifier of an IPv6 literal ("%25en0"); kUserinfo the user information.
enum class Mode { kPath, kHost, kZone, kUserinfo, kQueryComponent };

// Whether byte `c` must be escaped to stand in the part given by `mode`.
bool ShouldEscape(unsigned char c, Mode mode);

// Every byte that ShouldEscape names as "%" and two upper-case hex digits; kQueryComponent
// writes a blank as "+".
std::string Escape(std::string_view s, Mode mode);

// Percent-decoding. kQueryComponent reads "+" as a blank. A malformed escape fails with
// `invalid URL escape "%zz"` (the "%" and at most two characters after it). kHost and kZone
// also reject bytes a host may not hold (`invalid character "#" in host name`) and, for
// kHost, escapes of ASCII bytes other than %25.
std::expected<std::string, std::string> Unescape(std::string_view s, Mode mode);

// Query-string pairs, appended to `out` in order: split on "&"; a pair holding ";" is dropped;
// empty pairs are skipped; name and value split at the first "=", both decoded as
// kQueryComponent; a pair that fails to decode is dropped.
void ParseQuery(std::string_view raw, std::vector<std::pair<std::string, std::string>>& out);

// ParseQuery one pair at a time, for a reader that decodes only what it needs: takes the next
// pair that is not empty and holds no ";" off the front of `raw` and sets `name` and `value` to
// its undecoded halves (split at the first "="). False once `raw` holds no more pairs.
bool NextQueryPair(std::string_view& raw, std::string_view& name, std::string_view& value);

}  // namespace url
