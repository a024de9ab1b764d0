/*
 * Registers the public routes in order: "/stats" and "/about" must precede "/{token}", which would
 * otherwise take them as tokens.
 */
#include "routes.h"

namespace shortener {

void AddPublicRoutes(http::Router& router, const PublicHandlers& h) {
  router.Exact("/", h.index);
  router.Exact("/stats", h.stats);
  router.Exact("/about", h.about);
  router.Exact("/api/shorten", h.shorten);
  router.Template("/api/unshorten/{token}", h.unshorten_api);
  router.Template("/{token}", h.unshorten);
  router.Prefix("/static/", h.assets);
}

}  // namespace shortener
