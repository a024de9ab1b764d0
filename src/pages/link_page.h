// The optional link features of the web front end, each off unless its setting says otherwise:
//
//   SHORTENER_LINK_PAGE=on        "/{token}+", a page about one short link (sites/link.html,
//                                 loaded at start-up only then), and its QR code as
//                                 "/{token}.svg" and "/{token}.png"
//   SHORTENER_PUBLIC_SCHEME       "http" (default) or "https": the scheme that short links get
//                                 on that page and in the QR codes (the public host has none)
//   SHORTENER_VISITS=on           visits counted on "/{token}" (visits/counter.h) and shown on
//                                 the page (see visits/settings.h for its flush setting)
//   SHORTENER_CACHE_ENTRIES=N     the redirect cache (cache/link_cache.h, cache/settings.h)
//
// LinkFeatureSet makes, at start-up, what the settings ask for and owns it, and is one of the
// service's modules (module.h: the visit counts' migration check and writing, the page's
// routes, the cache's, visits' and QR codes' metrics); with none of them given there is none,
// and the service registers its usual handlers only, which then answer exactly as before. The
// page and the QR codes resolve their token with the resolver of "/{token}" and answer every
// outcome but a link found as it does (pages/redirect.h: 404, 503, the 410 notice). Handlers
// take a LinkFeatures, which is immutable after start-up and shared by every worker thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app.h"
#include "cache/link_cache.h"
#include "cache/settings.h"
#include "html/template.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "module.h"
#include "mysql/pool.h"
#include "pages/redirect.h"
#include "pages/settings.h"
#include "public_base.h"
#include "startup.h"
#include "visits/counter.h"
#include "visits/settings.h"

namespace shortener::pages {

namespace qr {
class Renderer;
}

inline constexpr const char* kLinkTemplate = "./sites/link.html";

// The pool, and the redirect cache when there is one.
struct LinkStore {
  mysql::Pool& db;
  cache::LinkCache* cache = nullptr;
};

struct LinkFeatures {
  LinkStore store;
  const PublicBase& base;
  visits::Counter* visits = nullptr;     // null: visits are not counted
  const html::Template* page = nullptr;  // null: no link page and no QR codes
  qr::Renderer* qr = nullptr;            // the QR codes' cache and drawing threads, with `page`
  const Redirects* redirects = nullptr;  // the answers of "/{token}", before serving starts

  // The short link with its scheme: "http://sho.rt/AbCd".
  std::string ShortUrl(std::string_view token) const { return base.ShortUrl(token); }
};

// The stored link of the request's token for the page and QR routes (the resolver's outcome
// through f.redirects); nullopt when the request is answered already (as "/{token}" answers).
asio::awaitable<std::optional<std::string>> ResolveLink(const LinkFeatures& f, http::Request& req,
                                                        http::ResponseWriter& w);
// "/{token}+": the link page.
asio::awaitable<void> LinkPage(const LinkFeatures& f, http::Request& req, http::ResponseWriter& w);
// "/{token}.svg" and "/{token}.png" (pages/qr.cpp): the QR code of the short link, cached by
// browsers for a day, 304 when If-None-Match names its entity tag. Drawn once and kept, off the
// worker threads (pages/qr_cache.h); 503 with Retry-After while too many wait to be drawn.
asio::awaitable<void> QrSvg(const LinkFeatures& f, http::Request& req, http::ResponseWriter& w);
asio::awaitable<void> QrPng(const LinkFeatures& f, http::Request& req, http::ResponseWriter& w);

// Registers the link page and QR routes when the page is on. They must come before "/{token}",
// which would otherwise take their paths; they take no path of any other route.
void AddLinkRoutes(http::Router& router, const LinkFeatures& f);

class LinkFeatureSet final : public Module {
 public:
  // Loads the page template when the page is on, and makes the cache and the visit counter
  // (writing on `flusher`) as their settings ask. Null when no feature is switched on. The
  // error: the template (status 2, in the form of the other templates' failure).
  static std::expected<std::unique_ptr<LinkFeatureSet>, StartupError> Make(
      const App& app, asio::any_io_executor flusher, const visits::VisitsSettings& counting,
      const cache::CacheSettings& caching, const LinkPageSettings& page);
  ~LinkFeatureSet();

  // Once the database answers: checks that the migrations the features need are applied (the
  // error when one is not) and starts writing visit counts.
  asio::awaitable<std::expected<void, StartupError>> Start() override;
  // Writes the visit counts not yet written (for an orderly shutdown or a drain). True when
  // all are written, or when visits are not counted.
  asio::awaitable<bool> Flush();
  asio::awaitable<void> Stop() override;

  // The cache's, the visit counter's and the QR codes' counts, for those that are on.
  void AddMetrics(metrics::Registry& registry) const override;
  // The link page and QR routes (AddLinkRoutes); they are not counted in the route metrics.
  void AddPublicRoutes(http::Router& router, const RouteWrap& wrap) const override;

  const LinkFeatures& features() const { return features_; }
  // Before serving starts, once: what "/{token}" answers with, which the page and QR routes
  // answer with too (service.cpp makes it from the features made here).
  void AnswerWith(const Redirects& redirects) { features_.redirects = &redirects; }
  bool cache_on() const { return cache_ != nullptr; }
  // For the metrics: null when the feature is off. visits::Counter::Snapshot() and
  // cache::LinkCache::Stats() are safe to call from any thread.
  const visits::Counter* counter() const { return counter_.get(); }
  const cache::LinkCache* cache() const { return cache_.get(); }
  // Null unless the link page is on; qr::Renderer::Stats() is safe to call from any thread.
  const qr::Renderer* renderer() const { return renderer_.get(); }

 private:
  explicit LinkFeatureSet(const App& app);

  std::unique_ptr<cache::LinkCache> cache_;
  std::unique_ptr<visits::Counter> counter_;
  std::shared_ptr<html::Template> page_;
  std::unique_ptr<qr::Renderer> renderer_;
  LinkFeatures features_;
};

}  // namespace shortener::pages
