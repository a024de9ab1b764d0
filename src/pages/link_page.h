// The link page, when SHORTENER_LINK_PAGE=on: "/{token}+", a page about one short link
// (sites/link.html, loaded at start-up only then), and its QR code as "/{token}.svg" and
// "/{token}.png". SHORTENER_PUBLIC_SCHEME ("http", the default, or "https") is the scheme that
// short links get there (the public host has none).
//
// LinkPageModule is one of the service's modules (core/module.h: the page's routes, the QR codes'
// metrics). The page and the QR codes resolve their token with the resolver of "/{token}" and
// answer every outcome but a link found as it does (pages/redirect.h: 404, 503, the 410
// notice). The page shows the link's visits when a module counts them (core/link_visits.h).
// Handlers take a LinkFeatures, which is immutable after start-up and shared by every worker
// thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/link_visits.h"
#include "core/module.h"
#include "core/public_base.h"
#include "core/startup.h"
#include "html/template.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "pages/redirect.h"
#include "pages/settings.h"

namespace shortener::pages {

namespace qr {
class Renderer;
}

inline constexpr const char* kLinkTemplate = "./sites/link.html";

struct LinkFeatures {
  const PublicBase& base;
  const html::Template& page;
  qr::Renderer& qr;                      // the QR codes' cache and drawing threads
  const LinkVisits* visits = nullptr;    // null: visits are not counted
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

// Registers the link page and QR routes. They must come before "/{token}", which would
// otherwise take their paths; they take no path of any other route.
void AddLinkRoutes(http::Router& router, const LinkFeatures& f);

class LinkPageModule final : public Module {
 public:
  // Loads the page template when the page is on; null when it is off. `visits` (may be null)
  // must outlive the module. The error: the template (status 2, in the form of the other
  // templates' failure).
  static std::expected<std::unique_ptr<LinkPageModule>, StartupError> Make(
      const App& app, const LinkPageSettings& settings, const LinkVisits* visits);
  ~LinkPageModule();

  // The QR codes' counts.
  void AddMetrics(metrics::Registry& registry) const override;
  // The link page and QR routes (AddLinkRoutes); they are not counted in the route metrics.
  void AddPublicRoutes(http::Router& router, const RouteWrap& wrap) const override;

  // Before serving starts, once: what "/{token}" answers with, which the page and QR routes
  // answer with too (service.cpp makes it from the modules).
  void AnswerWith(const Redirects& redirects) { features_.redirects = &redirects; }
  // qr::Renderer::Stats() is safe to call from any thread.
  const qr::Renderer& renderer() const { return *renderer_; }

 private:
  LinkPageModule(const App& app, std::shared_ptr<html::Template> page,
                 std::unique_ptr<qr::Renderer> renderer, const LinkVisits* visits);

  std::shared_ptr<html::Template> page_;
  std::unique_ptr<qr::Renderer> renderer_;
  LinkFeatures features_;
};

}  // namespace shortener::pages
