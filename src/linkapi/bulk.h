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
//   GET  /api/v1/openapi.json  the API's OpenAPI document, docs/openapi.json as built into the
//                              binary (openapi.h)
//
// Export reads `redirects` in keyset batches of kExportBatch rows by id and writes each batch
// as it comes, so a process exporting millions of links holds one batch at a time. Links longer
// than kInlineLinkBytes are read one by one, so a batch stays small whatever the links are.
// A database failure after the answer began ends the connection without the last chunk, so a
// client can never take a cut export for a whole one.
//
// Import: bulk_import.h.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "http/router.h"
#include "linkapi/context.h"

namespace shortener::linkapi {

inline constexpr std::size_t kExportBatch = 1000;
inline constexpr std::size_t kInlineLinkBytes = 4096;

// `wrap` as for AddLinkApiRoutes (routes.h).
void AddBulkRoutes(http::Router& router, const LinkApiContext& ctx,
                   const std::function<http::Handler(std::string_view, http::Handler)>& wrap = {});

}  // namespace shortener::linkapi
