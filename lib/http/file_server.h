// Static file serving below a root directory: redirects to canonical directory and file paths,
// index.html of a directory, directory listings, and the file answer with conditional requests
// (RFC 7232) and byte ranges (RFC 7233). Used by the service's route table for its asset
// directory and by page handlers that send one fixed file. Stateless and safe to share between
// connections; each call opens what it needs and closes it before returning.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "http/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace http {

// Serves files below `root` for req.path (already stripped of any mount prefix). The path is
// cleaned as a rooted path before it is joined to `root`, so no request names anything above
// it; symbolic links inside the root are followed and names beginning with "." are served.
//  - a path ending in "/index.html" is redirected to "./" without opening anything;
//  - a directory named without a trailing "/" is redirected to its last segment plus "/", a
//    file named with one to "../" plus its last segment (the query string is kept);
//  - a directory is answered with its index.html when that opens, else with a listing;
//  - a file gets the file answer of ServeFile.
Handler FileServer(std::filesystem::path root);

// Removes `prefix` from the front of both req.path and req.raw_path, then calls `next`. When the
// decoded path or the raw path does not begin with `prefix` (for instance because the prefix
// was spelled with percent-escapes), answers 404 "404 page not found" instead.
Handler StripPrefix(std::string prefix, Handler next);

// The file answer for one file, read afresh on every call: Last-Modified, the preconditions,
// Content-Type by extension (or sniffed), byte ranges, Accept-Ranges and Content-Length, and the
// bytes except for HEAD. A request path ending in "/index.html" is redirected to "./"; a
// directory is answered as FileServer answers a directory named with a trailing "/".
// Failures: a missing file answers 404 "404 page not found", denied permission 403
// "403 Forbidden", anything else 500 "500 Internal Server Error".
asio::awaitable<void> ServeFile(Request& req, ResponseWriter& w, const std::filesystem::path& file);

}  // namespace http
