#include "linkapi/link_api.h"

#include <cstdlib>

#include "linkapi/link_store.h"
#include "linkapi/redirect.h"
#include "linkapi/routes.h"
#include "log/log.h"
#include "pages/templates.h"
#include "visits/schema.h"

namespace shortener::linkapi {

LinkApi::LinkApi(const App& app, LinkApiSettings settings)
    : app_(app), settings_(std::move(settings)) {}

LinkApi::~LinkApi() = default;

std::expected<std::unique_ptr<LinkApi>, int> LinkApi::FromEnvironment(
    const App& app, const abuse::Defence* defence, const pages::LinkFeatureSet* links) {
  return FromEnvironment(app, defence, links, [](const char* name) { return std::getenv(name); });
}

std::expected<std::unique_ptr<LinkApi>, int> LinkApi::FromEnvironment(
    const App& app, const abuse::Defence* defence, const pages::LinkFeatureSet* links,
    const Environment& env) {
  auto settings = LoadLinkApiSettings(env);
  if (!settings) {
    logging::Print(settings.error());
    return std::unexpected(1);
  }
  if (!settings->enabled) return nullptr;
  std::unique_ptr<LinkApi> api(new LinkApi(app, std::move(*settings)));
  api->defence_ = defence;
  api->keys_ = std::make_unique<KeyAuthenticator>(app.db);
  api->context_.reset(new LinkApiContext{
      .db = app.db,
      .public_host = app.public_host,
      .scheme = api->settings_.scheme,
      .keys = *api->keys_,
      .defence = defence,
      .metrics = app.metrics,
      .cache = links != nullptr ? links->features().store.cache : nullptr,
      .visits = links != nullptr ? links->features().visits : nullptr,
      .on_disabled = {},
  });
  if (defence != nullptr && defence->gone_page() != nullptr) {
    // The same notice page as takedowns and the blocklist; not owned here.
    api->gone_ = defence->gone_page();
  } else {
    auto page = pages::LoadTemplate(abuse::kGoneTemplate);
    if (!page) {
      logging::WriteRaw("panic: " + page.error() +
                        "\n\nstart-up stopped: a page template could not be loaded\n");
      return std::unexpected(2);
    }
    api->own_gone_ = std::move(*page);
    api->gone_ = api->own_gone_.get();
  }
  // Aliases are counted like drawn tokens, so that caps work on them and their page shows
  // their visits.
  if (visits::Counter* counter = api->context_->visits) counter->CountTokensUpTo(kMaxTokenBytes);
  if (cache::LinkCache* c = api->context_->cache) {
    api->context_->on_disabled = [c](std::string_view token) { c->Erase(CacheKey(token)); };
  }
  return api;
}

asio::awaitable<bool> LinkApi::Start() {
  auto applied = co_await visits::MigrationApplied(app_.db, kLinkApiMigration);
  if (!applied) {
    logging::Print(applied.error().text);
    co_return false;
  }
  if (!*applied) {
    logging::Print(std::string("SHORTENER_API needs schema migration ") + kLinkApiMigrationName +
                   ": run scripts/db migrate");
    co_return false;
  }
  co_return true;
}

http::Handler LinkApi::Redirect() const {
  auto c = std::make_shared<RedirectContext>(RedirectContext{*context_, *gone_});
  return [c](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    return linkapi::Redirect(*c, req, w);
  };
}

http::Handler LinkApi::Unshorten() const {
  auto c = std::make_shared<RedirectContext>(RedirectContext{*context_, *gone_});
  return [c](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    return linkapi::Unshorten(*c, req, w);
  };
}

pages::LinkGate LinkApi::Gate() const {
  auto c = std::make_shared<RedirectContext>(RedirectContext{*context_, *gone_});
  return
      [c](http::Request& req, http::ResponseWriter& w) { return linkapi::LookUpShown(*c, req, w); };
}

void LinkApi::AddRoutes(http::Router& router, const HandlerWrap& wrap) const {
  AddLinkApiRoutes(router, *context_, wrap);
}

}  // namespace shortener::linkapi
