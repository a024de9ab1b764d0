// The routes of the link-management API, registered only with SHORTENER_API=on:
//
//   POST   /api/v1/links            make a link: {"url", "alias"?, "expires_at"?, "max_visits"?}
//   GET    /api/v1/links            the key's links, newest first: ?cursor=…&limit=… (1-1000,
//                                   default 50) → {"links": […], "next_cursor": "…" | null}
//   GET    /api/v1/links/{token}    one link
//   DELETE /api/v1/links/{token}    takes it down (410 Gone from then on; 204)
//
// plus the bulk routes of bulk.h. Every request needs a key (keys.h); answers are JSON, errors
// problems (problem.h). Registered before the public routes, whose "/{token}" and
// "/api/unshorten/{token}" do not take these paths anyway.
#pragma once

#include <functional>

#include "http/handler.h"
#include "http/router.h"
#include "linkapi/context.h"

namespace shortener::linkapi {

// The longest request body of POST /api/v1/links: the longest long link, JSON-escaped, with
// room for the other fields.
inline constexpr std::size_t kMaxCreateBody = 6 * (1 << 20) + 4096;

// `wrap` (may be empty) wraps each handler before it is registered (the metrics' counting).
using HandlerWrap = std::function<http::Handler(http::Handler)>;
void AddLinkApiRoutes(http::Router& router, const LinkApiContext& ctx,
                      const HandlerWrap& wrap = {});

}  // namespace shortener::linkapi
