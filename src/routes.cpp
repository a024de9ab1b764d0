/*
 * Fills the router's table with the public paths and supplies a handler for those that no route
 * takes.
 */
#include "routes.h"

#include <utility>

#include "http/error_answer.h"

namespace shortener {

void AddPublicRoutes(http::Router& router, const PublicHandlers& h, http::Handler unmatched) {
  // The fixed one-segment paths go in before "/{token}", whose pattern would otherwise take
  // "/stats" and "/about" as tokens.
  router.Exact("/", h.index);
  router.Exact("/stats", h.stats);
  router.Exact("/about", h.about);
  router.Exact("/api/shorten", h.shorten);
  router.Template("/api/unshorten/{token}", h.unshorten_api);
  router.Template("/{token}", h.unshorten);
  router.Prefix("/static/", h.assets);
  if (unmatched) router.NotFound(std::move(unmatched));
}

http::Handler RouterNotFound() {
  return [](http::Request&, http::ResponseWriter& w) {
    return http::ErrorAnswer(w, 404, "404 page not found");
  };
}

}  // namespace shortener
