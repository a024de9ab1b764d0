// The public route table: which request path reaches which handler, in the order the routes are
// tried. Kept apart from the handlers so that tests can build the very same table with handlers
// of their own; service.cpp fills it with the service's.
#pragma once

#include "http/handler.h"
#include "http/router.h"

namespace shortener {

struct PublicHandlers {
  http::Handler index;          // "/"
  http::Handler stats;          // "/stats"
  http::Handler about;          // "/about"
  http::Handler shorten;        // "/api/shorten"
  http::Handler unshorten_api;  // "/api/unshorten/{token}"
  http::Handler unshorten;      // "/{token}"
  http::Handler assets;         // "/static/…", with the prefix still on the path
};

// `unmatched`, when set, answers every path that no route (nor a fallback of the router) takes,
// so that the metrics count these requests too; empty, the router answers them itself.
// RouterNotFound answers as the router does.
void AddPublicRoutes(http::Router& router, const PublicHandlers& h, http::Handler unmatched = {});

// The router's own answer to a path no route takes: 404 "404 page not found".
http::Handler RouterNotFound();

}  // namespace shortener
