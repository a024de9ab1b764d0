// The bulk routes of the link-management API, each for admin keys only (registered beside the
// routes of routes.h):
//
//   GET  /api/v1/export        every link as NDJSON (application/x-ndjson), oldest first, one
//                              object per line: {"token", "url" | "url_base64", "created_at",
//                              "expires_at", "max_visits"} (bulk_ndjson.h has the encoding)
//   POST /api/v1/import        NDJSON of {"token"?, "url" | "url_base64", "created_at"?,
//                              "expires_at"?, "max_visits"?}; answered with one NDJSON line per
//                              line read: {"line", "status": "created" | "present" |
//                              "refused", "token", "reason"?}
//   GET  /api/v1/openapi.json  the API's OpenAPI document, the file docs/openapi.json below the
//                              working directory, as the pages find sites/
//
// Export reads `redirects` in keyset batches of kExportBatch rows by id and writes each batch
// as it comes, so a process exporting millions of links holds one batch at a time. Links longer
// than kInlineLinkBytes are read one by one, so a batch stays small whatever the links are.
// A database failure after the answer began ends the connection without the last chunk, so a
// client can never take a cut export for a whole one.
//
// Import reads the body as a stream: lines of at most kMaxImportLine bytes (longer ones are
// refused without being held), gathered in batches of kImportBatch lines (or kImportBatchBytes
// of links) that take a few statements each. A line with a token keeps it: stored with the
// same link, it is "present"; with another, "refused". A line without one gets the token the
// link already has for anyone (as POST /api/v1/links without an alias) or a fresh draw. Each
// link passes the acceptance rule and link policy of the plain API. Nothing is ever changed for
// a line that is "present", so running the same import again answers "present" on every line
// and changes nothing. A line refused for the database's trouble says so in its reason and can
// be sent again.
//
// The server reads a request's body only before its answer begins, so the import answer is
// gathered while the body is read (in memory up to kSpoolMemoryBytes, then in an unlinked
// temporary file) and sent once the body has ended.
#pragma once

#include <cstddef>

#include "http/router.h"
#include "linkapi/context.h"

namespace shortener::linkapi {

inline constexpr std::size_t kExportBatch = 1000;
inline constexpr std::size_t kInlineLinkBytes = 4096;
// A line holds one link of up to 1 MiB, JSON-escaped, with the other fields.
inline constexpr std::size_t kMaxImportLine = 6 * (1 << 20) + 4096;
inline constexpr std::size_t kImportBatch = 500;
inline constexpr std::size_t kImportBatchBytes = 4 << 20;
inline constexpr std::size_t kSpoolMemoryBytes = 256 << 10;

// Where the OpenAPI document is read from, relative to the working directory.
inline constexpr const char* kOpenApiPath = "./docs/openapi.json";

void AddBulkRoutes(http::Router& router, const LinkApiContext& ctx);

}  // namespace shortener::linkapi
