#include "pages/link_page.h"

#include <chrono>
#include <cstdlib>

#include "cache/settings.h"
#include "log/log.h"
#include "pages/qr_cache.h"
#include "pages/redirect.h"
#include "pages/render.h"
#include "pages/templates.h"
#include "sys/cpus.h"
#include "text/quote.h"
#include "url/url.h"
#include "visits/bots.h"
#include "visits/chart.h"
#include "visits/history.h"
#include "visits/schema.h"
#include "visits/settings.h"

namespace shortener::pages {

namespace {

constexpr const char* kLinkPageVar = "SHORTENER_LINK_PAGE";
constexpr const char* kSchemeVar = "SHORTENER_PUBLIC_SCHEME";

std::string_view Get(const Environment& env, const char* name) {
  const char* v = env(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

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

std::expected<LinkPageSettings, std::string> LoadLinkPageSettings(const Environment& env) {
  LinkPageSettings s;
  if (std::string_view v = Get(env, kLinkPageVar); !v.empty()) {
    if (v == "on") {
      s.enabled = true;
    } else if (v != "off") {
      return std::unexpected(std::string(kLinkPageVar) + ": " + text::Quote(v) +
                             " is neither on nor off");
    }
  }
  if (std::string_view v = Get(env, kSchemeVar); !v.empty()) {
    if (v != "http" && v != "https") {
      return std::unexpected(std::string(kSchemeVar) + ": " + text::Quote(v) +
                             " is neither http nor https");
    }
    s.scheme = std::string(v);
  }
  return s;
}

std::string LinkFeatures::ShortUrl(std::string_view token) const {
  std::string out = scheme;
  out += "://";
  out += public_host;
  out.push_back('/');
  out += token;
  return out;
}

asio::awaitable<void> CountedRedirect(const LinkFeatures& f, http::Request& req,
                                      http::ResponseWriter& w) {
  std::string_view token = req.Var("token");
  auto link = co_await cache::LookUp(f.store, token);
  if (link && f.visits != nullptr && req.method == "GET") {
    f.visits->Count(token, visits::IsBot(req.headers.Value("User-Agent")));
  }
  co_await AnswerLookup(req, w, link);
}

asio::awaitable<std::optional<std::string>> LookUpShown(const LinkFeatures& f, http::Request& req,
                                                        http::ResponseWriter& w) {
  if (f.gate) {
    std::optional<std::string> shown = co_await f.gate(req, w);
    co_return shown;
  }
  auto link = co_await cache::LookUp(f.store, req.Var("token"));
  if (!link) {
    co_await AnswerLookup(req, w, link);
    co_return std::nullopt;
  }
  co_return std::move(*link);
}

asio::awaitable<void> LinkPage(const LinkFeatures& f, http::Request& req, http::ResponseWriter& w) {
  std::string token(req.Var("token"));
  std::optional<std::string> link = co_await LookUpShown(f, req, w);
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
                           {"ShortLink", html::Value::Text(f.public_host + "/" + token)},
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
    : features_{cache::CachedStore{app.db, nullptr}, app.public_host} {}

LinkFeatureSet::~LinkFeatureSet() = default;

std::expected<std::unique_ptr<LinkFeatureSet>, int> LinkFeatureSet::FromEnvironment(
    const App& app, asio::any_io_executor flusher) {
  return FromEnvironment(app, std::move(flusher),
                         [](const char* name) { return std::getenv(name); });
}

std::expected<std::unique_ptr<LinkFeatureSet>, int> LinkFeatureSet::FromEnvironment(
    const App& app, asio::any_io_executor flusher, const Environment& env) {
  auto counting = visits::LoadVisitsSettings(env);
  if (!counting) {
    logging::Print(counting.error());
    return std::unexpected(1);
  }
  auto caching = cache::LoadCacheSettings(env);
  if (!caching) {
    logging::Print(caching.error());
    return std::unexpected(1);
  }
  auto page = LoadLinkPageSettings(env);
  if (!page) {
    logging::Print(page.error());
    return std::unexpected(1);
  }
  if (!counting->enabled && caching->entries == 0 && !page->enabled) return nullptr;

  std::unique_ptr<LinkFeatureSet> set(new LinkFeatureSet(app));
  LinkFeatures& f = set->features_;
  f.scheme = page->scheme;
  if (page->enabled) {
    auto loaded = LoadTemplate(kLinkTemplate);
    if (!loaded) {
      logging::WriteRaw("panic: " + loaded.error() +
                        "\n\nstart-up stopped: a page template could not be loaded\n");
      return std::unexpected(2);
    }
    set->page_ = std::move(*loaded);
    f.page = set->page_.get();
    // As many workers serve connections as this process may use CPUs (service.cpp).
    set->renderer_ = std::make_unique<qr::Renderer>(qr::Renderer::ThreadsFor(sys::UsableCpus()));
    f.qr = set->renderer_.get();
  }
  if (caching->entries > 0) {
    set->cache_ =
        std::make_unique<cache::LinkCache>(caching->entries, caching->ttl, caching->stale);
    f.store.cache = set->cache_.get();
  }
  if (counting->enabled) {
    visits::Counter::Options options;
    options.interval = counting->flush_interval;
    set->counter_ = std::make_unique<visits::Counter>(app.db, std::move(flusher), options);
    f.visits = set->counter_.get();
  }
  return set;
}

asio::awaitable<bool> LinkFeatureSet::Start() {
  if (!counter_) co_return true;
  auto applied = co_await visits::MigrationApplied(features_.store.db, visits::kVisitsMigration);
  if (!applied) {
    logging::Print(applied.error().text);
    co_return false;
  }
  if (!*applied) {
    logging::Print(std::string("SHORTENER_VISITS needs schema migration ") +
                   visits::kVisitsMigrationName + ": run scripts/db migrate");
    co_return false;
  }
  counter_->Start();
  co_return true;
}

asio::awaitable<bool> LinkFeatureSet::Flush() {
  if (!counter_) co_return true;
  co_return co_await counter_->Flush();
}

}  // namespace shortener::pages
