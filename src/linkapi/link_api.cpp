/*
 * Assembles the link API and connects it to the rest of the service. Make builds the
 * authenticator, the handlers' context, the notice page and the token lookup; Start then checks
 * the migration, and the Add methods pass these parts to the router and the resolver.
 */
#include "linkapi/link_api.h"

#include "core/page_template.h"
#include "linkapi/link_store.h"
#include "linkapi/routes.h"
#include "store/migrations.h"

namespace shortener::linkapi {

LinkApi::LinkApi(const App& app, LinkApiSettings settings)
    : app_(app), settings_(std::move(settings)) {}

LinkApi::~LinkApi() = default;

std::expected<std::unique_ptr<LinkApi>, StartupError> LinkApi::Make(const App& app,
                                                                    LinkApiSettings settings,
                                                                    const Neighbours& neighbours) {
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<LinkApi> api(new LinkApi(app, std::move(settings)));
  api->keys_ = std::make_unique<KeyAuthenticator>(app.db);
  // The context refers to *keys_, so the authenticator must be made first; being declared before
  // context_, it is also destroyed after it.
  api->context_.reset(new LinkApiContext{
      .db = app.db,
      .base = app.public_base,
      .keys = *api->keys_,
      .counts_visits = neighbours.counts_visits,
      .on_disabled = neighbours.on_disabled,
      .create = &app.create,
  });
  if (neighbours.gone != nullptr) {
    // The same notice page as takedowns and the blocklist; not owned here.
    api->gone_ = neighbours.gone;
  } else {
    auto page = LoadTemplate(kGoneTemplate);
    if (!page) return std::unexpected(StartupError::Template(page.error()));
    // own_gone_ only keeps the page alive; readers use gone_ in both cases.
    api->own_gone_ = std::move(*page);
    api->gone_ = api->own_gone_.get();
  }
  api->lookup_ = std::make_unique<FactsLookup>(app.db, neighbours.counts_visits);
  return api;
}

void LinkApi::AddResolverParts(resolver::Parts& parts) const {
  parts.takedowns = true;
  // The flags match data to checks: the expiry and the cap need the facts that this lookup reads.
  parts.OfferLookup(*lookup_, resolver::kReadsTakedown | resolver::kReadsFacts);
  parts.Put(resolver::Station::kExpiry, expiry_, resolver::kReadsFacts);
  parts.Put(resolver::Station::kCap, cap_, resolver::kReadsFacts);
}

asio::awaitable<std::expected<void, StartupError>> LinkApi::Start() {
  auto applied = co_await store::RequireMigration(app_.db, kLinkApiMigration, kLinkApiMigrationName,
                                                  "SHORTENER_API");
  if (!applied) co_return std::unexpected(StartupError::Line(std::move(applied.error())));
  co_return std::expected<void, StartupError>{};
}

void LinkApi::AddRoutes(http::Router& router, const HandlerWrap& wrap) const {
  AddLinkApiRoutes(router, *context_, wrap);
}

}  // namespace shortener::linkapi
