// The link-management API of one process (SHORTENER_API=on), made at start-up and owned here.
// Without the setting there is no LinkApi at all, and the service registers and runs exactly
// what it does without it.
//
// With it:
//   - the routes of routes.h (and bulk.h) under /api/v1/;
//   - the resolver's lookup and checks of redirect_checks.h, which service.cpp composes for
//     every route that resolves a token: tokens of 1 to 64 characters, and 410 Gone for links
//     that expired, reached their visit cap or were taken down (also without
//     SHORTENER_TAKEDOWNS, since a DELETE of the API is a takedown);
//   - the create operation handing out only tokens anyone may have (TokenReuse, link_store.h), so
//     that /api/shorten and the home page never give away an alias, an expiring or a capped
//     link;
//   - visits counted for tokens of every length (service.cpp tells the visit counter).
//
// Immutable once serving starts; shared by every worker thread; must outlive the router.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "core/app.h"
#include "core/module.h"
#include "core/startup.h"
#include "html/template.h"
#include "http/handler.h"
#include "http/router.h"
#include "linkapi/context.h"
#include "linkapi/keys.h"
#include "linkapi/link_store.h"
#include "linkapi/redirect_checks.h"
#include "linkapi/routes.h"
#include "linkapi/settings.h"

namespace shortener::linkapi {

// What service.cpp hands over from the other modules.
struct Neighbours {
  // Visits are counted, for tokens of every length (aliases too, for their caps and pages).
  bool counts_visits = false;
  // Called with each token disabled through the API (drops it from the redirect cache).
  std::function<void(std::string_view token)> on_disabled;
  const html::Template* gone = nullptr;  // the abuse defence's notice page; null: none
};

// The notice page loaded here when the abuse defence has none.
inline constexpr const char* kGoneTemplate = "./sites/gone.html";

class LinkApi final : public Module {
 public:
  // The service makes one only when settings.enabled. The error: the notice page's template
  // (status 2, as for the other templates).
  static std::expected<std::unique_ptr<LinkApi>, StartupError> Make(const App& app,
                                                                    LinkApiSettings settings,
                                                                    const Neighbours& neighbours);
  ~LinkApi();

  // Once the database answers: checks that migration 0003 is applied (the error when it is
  // not).
  asio::awaitable<std::expected<void, StartupError>> Start() override;

  const LinkApiContext& context() const { return *context_; }
  // The notice page of gone links (the abuse defence's, or loaded here).
  const html::Template& gone_page() const { return *gone_; }

  // The routes of routes.h and bulk.h, each handler through `wrap` when it is given.
  void AddRoutes(http::Router& router, const HandlerWrap& wrap = {}) const;
  // The create operation's reuse rule while the API is on (CreateRules::reuse, App::create).
  const store::TokenReuse& token_reuse() const { return reuse_; }
  void AddCreateRules(store::CreateRules& rules) const override { rules.reuse = &reuse_; }
  // What it adds to resolving tokens (linkapi/redirect_checks.h): the lookup of every token
  // with its facts, the takedown (a DELETE here is one, also without the abuse defence's
  // takedowns), the expiry and the cap.
  void AddResolverParts(resolver::Parts& parts) const override;
  const html::Template* GonePage() const override { return gone_; }
  void AddPublicRoutes(http::Router& router, const RouteWrap& wrap) const override {
    AddRoutes(router, wrap);
  }

 private:
  LinkApi(const App& app, LinkApiSettings settings);

  const App& app_;
  LinkApiSettings settings_;
  std::unique_ptr<KeyAuthenticator> keys_;
  std::unique_ptr<LinkApiContext> context_;
  std::shared_ptr<html::Template> own_gone_;  // when the abuse defence has no notice page
  const html::Template* gone_ = nullptr;
  ApiTokenReuse reuse_;
  std::unique_ptr<FactsLookup> lookup_;
  ExpiryCheck expiry_;
  CapCheck cap_;
};

}  // namespace shortener::linkapi
