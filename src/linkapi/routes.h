// The routes of the link-management API, registered only with SHORTENER_API=on:
//
//   POST   /api/v1/links            make a link: {"url", "alias"?, "expires_at"?, "max_visits"?}
//   GET    /api/v1/links            the key's links, newest first: ?cursor=…&limit=… (1-1000,
//                                   default 50) → {"links": […], "next_cursor": "…" | null}
//   GET    /api/v1/links/{token}    one link
//   DELETE /api/v1/links/{token}    takes it down (410 Gone from then on; 204)
//   GET    /api/v1/problems/{slug}  the page of a problem type (problem.h); no key needed
//
// plus the bulk routes of bulk.h. Every request needs a key (keys.h); answers are JSON, errors
// problems (problem.h). Registered before the public routes, whose "/{token}" and
// "/api/unshorten/{token}" do not take these paths anyway. Any other path below /api/v1/, and one
// there that is not in canonical form, is answered with the 404 problem (http::Router::Fallback),
// never with the clean-path redirect.
#pragma once

#include <functional>
#include <string_view>

#include "http/handler.h"
#include "http/router.h"
#include "linkapi/context.h"

namespace shortener::linkapi {

// The longest request body of POST /api/v1/links: 6 MiB, room for the longest long link (1 MiB)
// with the other fields even when much of it is JSON-escaped.
inline constexpr std::size_t kMaxCreateBody = 6 * (1 << 20);

// `wrap` (may be empty) wraps each handler before it is registered, given the route's pattern as
// registered (the metrics count each pattern under a route label of its own).
using HandlerWrap = std::function<http::Handler(std::string_view pattern, http::Handler)>;
void AddLinkApiRoutes(http::Router& router, const LinkApiContext& ctx,
                      const HandlerWrap& wrap = {});

}  // namespace shortener::linkapi
