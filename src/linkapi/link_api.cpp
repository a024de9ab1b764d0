#include "linkapi/link_api.h"

#include "linkapi/link_store.h"
#include "linkapi/routes.h"
#include "pages/templates.h"
#include "visits/schema.h"

namespace shortener::linkapi {

LinkApi::LinkApi(const App& app, LinkApiSettings settings)
    : app_(app), settings_(std::move(settings)) {}

LinkApi::~LinkApi() = default;

std::expected<std::unique_ptr<LinkApi>, StartupError> LinkApi::Make(
    const App& app, LinkApiSettings settings, const abuse::Defence* defence,
    const pages::LinkFeatureSet* links) {
  std::unique_ptr<LinkApi> api(new LinkApi(app, std::move(settings)));
  api->defence_ = defence;
  api->keys_ = std::make_unique<KeyAuthenticator>(app.db);
  api->context_.reset(new LinkApiContext{
      .db = app.db,
      .base = app.public_base,
      .keys = *api->keys_,
      .cache = links != nullptr ? links->features().store.cache : nullptr,
      .visits = links != nullptr ? links->features().visits : nullptr,
      .on_disabled = {},
      .create = &app.create,
  });
  if (defence != nullptr && defence->gone_page() != nullptr) {
    // The same notice page as takedowns and the blocklist; not owned here.
    api->gone_ = defence->gone_page();
  } else {
    auto page = pages::LoadTemplate(abuse::kGoneTemplate);
    if (!page) return std::unexpected(StartupError::Template(page.error()));
    api->own_gone_ = std::move(*page);
    api->gone_ = api->own_gone_.get();
  }
  // Aliases are counted like drawn tokens, so that caps work on them and their page shows
  // their visits.
  if (visits::Counter* counter = api->context_->visits) counter->CountTokensUpTo(kMaxTokenBytes);
  if (cache::LinkCache* c = api->context_->cache) {
    api->context_->on_disabled = [c](std::string_view token) { c->Erase(token); };
  }
  return api;
}

asio::awaitable<std::expected<void, StartupError>> LinkApi::Start() {
  auto applied = co_await visits::MigrationApplied(app_.db, kLinkApiMigration);
  if (!applied) co_return std::unexpected(StartupError::Line(applied.error().text));
  if (!*applied) {
    co_return std::unexpected(
        StartupError::Line(std::string("SHORTENER_API needs schema migration ") +
                           kLinkApiMigrationName + ": run scripts/db migrate"));
  }
  co_return std::expected<void, StartupError>{};
}

void LinkApi::AddRoutes(http::Router& router, const HandlerWrap& wrap) const {
  AddLinkApiRoutes(router, *context_, wrap);
}

}  // namespace shortener::linkapi
