// The public route table: which request path reaches which handler, in the order the routes are
// tried. Kept apart from the handlers so that tests can build the very same table with handlers
// of their own; BuildRoutes (service.h) fills it with the service's.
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

void AddPublicRoutes(http::Router& router, const PublicHandlers& h);

}  // namespace shortener
