#include "pages/link_page.h"

#include <chrono>

#include "cache/metrics.h"
#include "cache/settings.h"
#include "pages/qr_cache.h"
#include "pages/redirect.h"
#include "pages/render.h"
#include "pages/templates.h"
#include "store/migrations.h"
#include "sys/cpus.h"
#include "url/url.h"
#include "visits/chart.h"
#include "visits/history.h"
#include "visits/metrics.h"
#include "visits/schema.h"
#include "visits/settings.h"

namespace shortener::pages {

namespace {

// The long link as the success page shows it: its normalised form, or the stored bytes when
// they do not parse as a link (a row written by other means).
std::string Shown(const std::string& link) {
  auto parsed = url::ParseRequestUri(link);
  return parsed ? parsed->String() : link;
}

html::Value VisitsValue(const visits::History& h) {
  using html::Value;
  return Value::Record({{"Total", Value::Text(std::to_string(h.people + h.bots))},
                        {"People", Value::Text(std::to_string(h.people))},
                        {"Bots", Value::Text(std::to_string(h.bots))},
                        {"Chart", visits::ChartValue(visits::MakeChart(h))}});
}

std::chrono::sys_days Today() {
  return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
}

template <typename F>
http::Handler Bind(const LinkFeatures& f, F fn) {
  return [&f, fn](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    return fn(f, req, w);
  };
}

}  // namespace

asio::awaitable<std::optional<std::string>> ResolveLink(const LinkFeatures& f, http::Request& req,
                                                        http::ResponseWriter& w) {
  std::optional<resolver::Outcome> found = co_await ResolveShown(*f.redirects, req, w);
  if (!found) co_return std::nullopt;
  co_return std::move(found->link);
}

asio::awaitable<void> LinkPage(const LinkFeatures& f, http::Request& req, http::ResponseWriter& w) {
  std::string token(req.Var("token"));
  std::optional<std::string> link = co_await ResolveLink(f, req, w);
  if (!link) co_return;
  html::Value counts = html::Value::Bool(false);
  bool unavailable = false;
  if (f.visits != nullptr) {
    auto history = co_await visits::ReadHistory(f.store.db, token, Today());
    if (history) {
      counts = VisitsValue(*history);
    } else {
      unavailable = true;
    }
  }
  html::Value data =
      html::Value::Record({{"LongLink", html::Value::Text(Shown(*link))},
                           {"ShortLink", html::Value::Text(f.base.ShortLinkText(token))},
                           {"ShortUrl", html::Value::Text(f.ShortUrl(token))},
                           {"QrSvg", html::Value::Text("/" + token + ".svg")},
                           {"QrPng", html::Value::Text("/" + token + ".png")},
                           {"Counted", html::Value::Bool(f.visits != nullptr)},
                           {"Visits", counts},
                           {"VisitsUnavailable", html::Value::Bool(unavailable)}});
  co_await Render(*f.page, w, data);
}

void AddLinkRoutes(http::Router& router, const LinkFeatures& f) {
  if (f.page == nullptr) return;
  router.Template("/{token}.svg", Bind(f, QrSvg));
  router.Template("/{token}.png", Bind(f, QrPng));
  router.Template("/{token}+", Bind(f, LinkPage));
}

LinkFeatureSet::LinkFeatureSet(const App& app)
    : features_{LinkStore{app.db, nullptr}, app.public_base} {}

LinkFeatureSet::~LinkFeatureSet() = default;

std::expected<std::unique_ptr<LinkFeatureSet>, StartupError> LinkFeatureSet::Make(
    const App& app, asio::any_io_executor flusher, const visits::VisitsSettings& counting,
    const cache::CacheSettings& caching, const LinkPageSettings& page) {
  if (!counting.enabled && caching.entries == 0 && !page.enabled) return nullptr;

  std::unique_ptr<LinkFeatureSet> set(new LinkFeatureSet(app));
  LinkFeatures& f = set->features_;
  if (page.enabled) {
    auto loaded = LoadTemplate(kLinkTemplate);
    if (!loaded) return std::unexpected(StartupError::Template(loaded.error()));
    set->page_ = std::move(*loaded);
    f.page = set->page_.get();
    // As many workers serve connections as this process may use CPUs (service.cpp).
    set->renderer_ = std::make_unique<qr::Renderer>(qr::Renderer::ThreadsFor(sys::UsableCpus()));
    f.qr = set->renderer_.get();
  }
  if (caching.entries > 0) {
    set->cache_ = std::make_unique<cache::LinkCache>(caching.entries, caching.ttl, caching.stale);
    f.store.cache = set->cache_.get();
  }
  if (counting.enabled) {
    visits::Counter::Options options;
    options.interval = counting.flush_interval;
    set->counter_ = std::make_unique<visits::Counter>(app.db, std::move(flusher), options);
    f.visits = set->counter_.get();
  }
  return set;
}

asio::awaitable<std::expected<void, StartupError>> LinkFeatureSet::Start() {
  if (!counter_) co_return std::expected<void, StartupError>{};
  auto applied = co_await store::RequireMigration(features_.store.db, visits::kVisitsMigration,
                                                  visits::kVisitsMigrationName, "SHORTENER_VISITS");
  if (!applied) co_return std::unexpected(StartupError::Line(std::move(applied.error())));
  counter_->Start();
  co_return std::expected<void, StartupError>{};
}

asio::awaitable<bool> LinkFeatureSet::Flush() {
  if (!counter_) co_return true;
  co_return co_await counter_->Flush();
}

asio::awaitable<void> LinkFeatureSet::Stop() { co_await Flush(); }

void LinkFeatureSet::AddMetrics(metrics::Registry& registry) const {
  if (cache_) cache::AddMetrics(registry, *cache_);
  if (counter_) visits::AddMetrics(registry, *counter_);
  if (renderer_) qr::AddMetrics(registry, *renderer_);
}

void LinkFeatureSet::AddPublicRoutes(http::Router& router, const RouteWrap&) const {
  AddLinkRoutes(router, features_);
}

}  // namespace shortener::pages
