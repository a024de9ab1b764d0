#include "service.h"

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "abuse/defence.h"
#include "abuse/redirect_checks.h"
#include "api/api.h"
#include "cache/link_cache.h"
#include "cache/resolver_cache.h"
#include "http/file_server.h"
#include "http/server.h"
#include "linkapi/link_api.h"
#include "linkapi/redirect_checks.h"
#include "linkapi/settings.h"
#include "log/log.h"
#include "module.h"
#include "operations/runtime.h"
#include "operations/token_space.h"
#include "pages/link_page.h"
#include "pages/pages.h"
#include "pages/redirect.h"
#include "resolver/resolver.h"
#include "routes.h"
#include "store/token_columns.h"
#include "sys/cpus.h"
#include "visits/redirect_observer.h"

namespace shortener {

namespace {

// A busy server needs more than the usual 1,024 descriptors; the hard limit is ours to take.
void RaiseFileLimit() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// A handler over the front end's shared data `ctx` (the App, or the pages' Site).
template <typename Ctx, typename F>
http::Handler Bind(const Ctx& ctx, F f) {
  return [&ctx, f](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    return f(ctx, req, w);
  };
}

// The optional modules, each null when its settings leave it off, and the list of those that
// are on: the one order in which they add their create rules, metrics and routes, start and
// stop.
struct Modules {
  std::unique_ptr<pages::LinkFeatureSet> links;
  std::unique_ptr<abuse::Defence> defence;
  std::unique_ptr<linkapi::LinkApi> link_api;
  std::vector<Module*> list;

  void List() {
    for (Module* m : std::initializer_list<Module*>{links.get(), defence.get(), link_api.get()})
      if (m != nullptr) list.push_back(m);
  }
};

// The resolver of every route that resolves a token, with the parts the features contribute
// (resolver/resolver.h); lives as long as the router.
struct Resolution {
  std::unique_ptr<resolver::RecordLookup> lookup;
  std::vector<std::unique_ptr<resolver::Check>> checks;
  std::unique_ptr<cache::ResolverCache> cache;
  std::unique_ptr<visits::RedirectObserver> visits;
  std::unique_ptr<resolver::Resolver> resolver;
  std::unique_ptr<pages::Redirects> redirects;
};

void AddRoutes(const App& app, const pages::Site& site, http::Router& router,
               const Modules& modules, const operations::Runtime* ops,
               const Resolution& resolution);

// The lookup is the widest one switched on (it reads what every check needs); the checks apply
// in this one order: takedown, expiry, cap, blocklist.
std::unique_ptr<Resolution> MakeResolution(const App& app, const pages::LinkFeatureSet* links,
                                           const abuse::Defence* defence,
                                           const linkapi::LinkApi* link_api) {
  auto r = std::make_unique<Resolution>();
  const bool guarded = defence != nullptr && defence->ChecksRedirects();
  if (link_api != nullptr) {
    r->lookup =
        std::make_unique<linkapi::FactsLookup>(app.db, link_api->context().visits_counted());
  } else if (guarded) {
    r->lookup = std::make_unique<abuse::TakedownLookup>(*defence, app.db);
  } else {
    r->lookup = std::make_unique<resolver::StoreLookup>(app.db);
  }
  if (guarded || link_api != nullptr) {
    // A DELETE of the link API is a takedown too, also without SHORTENER_TAKEDOWNS.
    abuse::Stats* stats = defence != nullptr ? &defence->stats() : nullptr;
    r->checks.push_back(std::make_unique<abuse::TakedownCheck>(stats));
  }
  if (link_api != nullptr) {
    r->checks.push_back(std::make_unique<linkapi::ExpiryCheck>());
    r->checks.push_back(std::make_unique<linkapi::CapCheck>());
  }
  if (defence != nullptr && (guarded || link_api != nullptr)) {
    r->checks.push_back(std::make_unique<abuse::BlocklistCheck>(*defence));
  }
  if (links != nullptr && links->features().store.cache != nullptr) {
    r->cache = std::make_unique<cache::ResolverCache>(*links->features().store.cache);
  }
  if (links != nullptr && links->features().visits != nullptr) {
    r->visits = std::make_unique<visits::RedirectObserver>(*links->features().visits);
  }
  std::vector<const resolver::Check*> order;
  for (const auto& check : r->checks) order.push_back(check.get());
  r->resolver = std::make_unique<resolver::Resolver>(*r->lookup, std::move(order), r->cache.get());
  // The notice page of gone links: the link API's (the abuse defence's when it has one).
  const html::Template* gone = nullptr;
  if (link_api != nullptr) {
    gone = &link_api->gone_page();
  } else if (defence != nullptr) {
    gone = defence->gone_page();
  }
  r->redirects = std::make_unique<pages::Redirects>(
      pages::Redirects{*r->resolver, app.public_base.host, gone, r->visits.get()});
  return r;
}

// The service's listeners, which the link policy counts as this service.
std::vector<abuse::Listener> AbuseListeners(const Settings& settings) {
  const operations::OperationsSettings& ops = settings.operations;
  std::vector<abuse::Listener> l{{settings.core.listen_host, settings.core.listen_port}};
  if (ops.admin_listen) {
    l.push_back({ops.admin_listen->address.to_string(), ops.admin_listen->port});
  }
  return l;
}

std::expected<std::unique_ptr<abuse::Defence>, StartupError> MakeDefence(
    const App& app, const abuse::AbuseSettings& settings) {
  if (!settings.Any()) return nullptr;
  return abuse::Defence::Make(app, settings);
}

std::expected<std::unique_ptr<linkapi::LinkApi>, StartupError> MakeLinkApi(
    const App& app, const linkapi::LinkApiSettings& settings, const abuse::Defence* defence,
    const pages::LinkFeatureSet* links) {
  if (!settings.enabled) return nullptr;
  linkapi::Neighbours neighbours;
  if (visits::Counter* counter = links != nullptr ? links->features().visits : nullptr) {
    // Aliases are counted like drawn tokens, so that caps work on them and their page shows
    // their visits.
    counter->CountTokensUpTo(linkapi::kMaxTokenBytes);
    neighbours.counts_visits = true;
  }
  if (cache::LinkCache* c = links != nullptr ? links->features().store.cache : nullptr) {
    neighbours.on_disabled = [c](std::string_view token) { c->Erase(token); };
  }
  if (defence != nullptr) neighbours.gone = defence->gone_page();
  return linkapi::LinkApi::Make(app, settings, neighbours);
}

// Once the database answers, each switched-on feature in turn: its migration check, then what
// it runs (the visit counts' writing, the blocklist's watcher). The first failure stops
// start-up.
asio::awaitable<std::expected<void, StartupError>> StartModules(const App& app,
                                                                const Modules& modules) {
  auto ping = co_await app.db.Ping();
  if (!ping) co_return std::unexpected(StartupError::Line(ping.error().text));
  logging::Print("Database connection established");
  auto columns = co_await store::CheckTokenColumns(app.db, app.create.token_length);
  if (!columns) co_return std::unexpected(StartupError::Line(std::move(columns.error())));
  for (Module* m : modules.list) {
    std::expected<void, StartupError> started = co_await m->Start();
    if (!started) co_return started;
  }
  co_return std::expected<void, StartupError>{};
}

// Serving ends when start-up fails (`status` the error), when the listener cannot be opened or
// accepting fails for good (the error is logged, `status` 1), or after a drain
// (SHORTENER_DRAIN_SECONDS; `status` 0); after serving the modules stop (the visits are
// flushed), and either way the pool is closed.
asio::awaitable<void> Serve(asio::io_context& io, std::vector<asio::io_context*> workers,
                            const Settings& settings, const App& app, const pages::Site& site,
                            const Modules& modules, operations::Runtime& ops,
                            std::expected<int, StartupError>& status) {
  pages::LinkFeatureSet* links = modules.links.get();
  std::expected<void, StartupError> started = co_await StartModules(app, modules);
  if (!started) {
    status = std::unexpected(std::move(started.error()));
    app.db.Close();
    io.stop();
    co_return;
  }
  // Every route that resolves a token asks the one resolver; the link page and QR codes answer
  // what is not found as "/{token}" does.
  std::unique_ptr<Resolution> resolution =
      MakeResolution(app, links, modules.defence.get(), modules.link_api.get());
  if (links != nullptr) links->AnswerWith(*resolution->redirects);

  http::Router router;
  AddRoutes(app, site, router, modules, &ops, *resolution);
  http::ServerOptions options;
  options.host = settings.core.listen_host;
  options.port = settings.core.listen_port;
  options.observer = ops.ServerCounts();
  std::vector<asio::io_context*> workers_copy = workers;
  http::Server server(io, std::move(workers), router.AsHandler(), options);
  status = 1;
  if (auto listening = server.Listen(); !listening) {
    logging::Print(listening.error());
  } else if (auto admin = ops.Listen(io, workers_copy); !admin) {
    logging::Print(admin.error());
  } else {
    // Runs until ops.Stop(); its accept must have ended before the contexts go away.
    auto admin_done = std::make_shared<bool>(false);
    asio::co_spawn(io, ops.Serve(), [admin_done](std::exception_ptr, std::string why) {
      if (!why.empty()) logging::Print(why);
      *admin_done = true;
    });
    // With a drain time, SIGTERM and SIGINT begin the drain; a second one ends the process
    // by the signal's default action. Without one no handler is installed at all.
    bool draining = false;
    std::optional<asio::signal_set> signals;
    if (ops.drain_seconds()) {
      signals.emplace(io, SIGTERM, SIGINT);
      signals->async_wait([&](const asio::error_code& ec, int) {
        if (ec) return;
        draining = true;
        ops.drain().Begin();
        logging::Print("Draining: " + std::to_string(server.OpenConnections()) +
                       " connections open, up to " + std::to_string(ops.drain_seconds()->count()) +
                       "s");
        server.Stop();
        server.Drain();
        signals->async_wait([](const asio::error_code& again, int sig) {
          if (again) return;
          std::signal(sig, SIG_DFL);
          std::raise(sig);
        });
      });
    }
    std::string why = co_await server.Serve();
    if (draining) {
      // Requests in flight finish (their connections close after the answer) until none is
      // left or the time is up.
      auto deadline = std::chrono::steady_clock::now() + *ops.drain_seconds();
      asio::steady_timer tick(io);
      while (server.OpenConnections() != 0 && std::chrono::steady_clock::now() < deadline) {
        tick.expires_after(std::chrono::milliseconds(20));
        co_await tick.async_wait(asio::use_awaitable);
      }
      logging::Print("Drained: " + std::to_string(server.OpenConnections()) + " connections left");
      status = 0;
    } else {
      logging::Print(why);
    }
    ops.Stop();
    asio::steady_timer tick(io);
    for (int i = 0; i < 200 && !*admin_done; ++i) {
      tick.expires_after(std::chrono::milliseconds(5));
      co_await tick.async_wait(asio::use_awaitable);
    }
  }
  for (Module* m : modules.list) co_await m->Stop();
  app.db.Close();
  io.stop();
}

void AddRoutes(const App& app, const pages::Site& site, http::Router& router,
               const Modules& modules, const operations::Runtime* ops,
               const Resolution& resolution) {
  // Each route counted in the metrics when the operator listener is on.
  auto count = [ops](operations::Route route, http::Handler h) {
    return ops != nullptr ? ops->Count(route, std::move(h)) : h;
  };
  using R = operations::Route;
  // The modules' routes first, "/{token}" would take their paths: the link page and QR codes
  // (not counted), the link-management API under /api/v1/.
  RouteWrap wrap = [&count](std::string_view pattern, http::Handler h) {
    return count(operations::ApiRoute(pattern), std::move(h));
  };
  for (const Module* m : modules.list) m->AddPublicRoutes(router, wrap);
  PublicHandlers handlers{
      .index = count(R::kHome, Bind(site, pages::IndexHandler)),
      .stats = count(R::kStats, Bind(site, pages::HandleStats)),
      .about = count(R::kAbout, Bind(site, pages::AboutPage)),
      .shorten = count(R::kShorten, Bind(app, api::ShortenApi)),
      .unshorten_api = count(R::kUnshorten, Bind(*resolution.resolver, api::UnshortenApi)),
      .unshorten = count(R::kRedirect, Bind(*resolution.redirects, pages::Redirect)),
      .assets = count(R::kStatic, http::StripPrefix("/static", http::FileServer(site.asset_dir))),
  };
  // Paths no route takes, counted too; the answer is the router's own.
  http::Handler unmatched;
  if (ops != nullptr && ops->metrics() != nullptr)
    unmatched = count(R::kUnmatched, RouterNotFound());
  AddPublicRoutes(router, handlers, std::move(unmatched));
}

}  // namespace

// Makes what the settings switch on (the error: a template, status 2; the blocklist, status 1),
// then serves.
std::expected<int, StartupError> Run(const Settings& settings, const pages::Templates& templates) {
  // One context that accepts, and one context per CPU that serves connections, each run by
  // a thread of its own: measured about 1.6 times the throughput of one context shared by all
  // threads, which spent their time waiting on each other.
  asio::io_context io(1);
  // As many workers as CPUs this process may use (its affinity mask and cgroup quota), not the
  // host's core count: more threads than CPUs only wait on each other.
  unsigned threads = sys::UsableCpus();
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::io_context*> workers;
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    workers.push_back(contexts.back().get());
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  for (auto* w : workers) keep_running.emplace_back(w->get_executor());

  mysql::Pool db(settings.core.db, settings.core.pool);
  App app{db, settings.core.public_base};
  // Whether the metrics have the link-management API's route label.
  operations::Runtime ops(settings.operations, db, settings.link_api.enabled);
  app.metrics = ops.metrics();
  // Every front end that creates links counts its outcomes in the metrics (store/create.h).
  app.create.observer = ops.metrics();
  app.create.token_length = settings.core.token_length;
  pages::Site site{app, templates, settings.core.about_page, settings.core.asset_dir};
  Modules modules;
  // The link page, the redirect cache and the visit counter (pages/link_page.h).
  auto links = pages::LinkFeatureSet::Make(app, io.get_executor(), settings.visits, settings.cache,
                                           settings.link_page);
  if (!links) return std::unexpected(std::move(links.error()));
  modules.links = std::move(*links);
  if (modules.links && modules.links->features().visits != nullptr)
    modules.links->features().visits->CountTokensUpTo(settings.core.token_length);
  // The abuse defence (abuse/defence.h): when any of its settings is given.
  auto defence = MakeDefence(app, settings.abuse);
  if (!defence) return std::unexpected(std::move(defence.error()));
  modules.defence = std::move(*defence);
  if (modules.defence) modules.defence->SetListeners(AbuseListeners(settings));
  // The link-management API (linkapi/link_api.h): when SHORTENER_API=on.
  auto link_api = MakeLinkApi(app, settings.link_api, modules.defence.get(), modules.links.get());
  if (!link_api) return std::unexpected(std::move(link_api.error()));
  modules.link_api = std::move(*link_api);
  modules.List();

  // What the modules add to every create (store/create.h): the defence's rate limit and link
  // policy; the link API's rule that /api/shorten and the home page hand out only tokens
  // anyone may have.
  for (const Module* m : modules.list) m->AddCreateRules(app.create);
  if (metrics::Registry* registry = ops.registry()) {
    for (const Module* m : modules.list) m->AddMetrics(*registry);
    operations::AddTokenSpace(*registry, db, io.get_executor(), settings.core.token_length);
  }
  // Operator calls (the takedowns) go on the operator listener, when there is one.
  for (const Module* m : modules.list) {
    ops.AddOperatorRoutes([m](http::Router& r) { m->AddOperatorRoutes(r); });
  }
  // A token taken down here leaves this instance's redirect cache at once; other instances
  // keep it for at most their cache time.
  if (modules.links && modules.links->features().store.cache != nullptr && modules.defence &&
      modules.defence->takedown_api()) {
    cache::LinkCache* c = modules.links->features().store.cache;
    modules.defence->takedown_api()->SetOnDisabled([c](std::string_view t) { c->Erase(t); });
  }

  std::expected<int, StartupError> status = 0;
  asio::co_spawn(io, Serve(io, workers, settings, app, site, modules, ops, status), asio::detached);
  std::vector<std::thread> pool;
  for (auto* w : workers) pool.emplace_back([w] { w->run(); });
  io.run();
  // Serving has ended: the pool is closed; drop the connections still open.
  keep_running.clear();
  for (auto* w : workers) w->stop();
  for (auto& t : pool) t.join();
  return status;
}

std::expected<int, StartupError> Start(const Environment& env) {
  CoreSettings builtin;
  auto templates = pages::LoadTemplates(builtin.index_template, builtin.stats_template,
                                        builtin.success_template);
  if (!templates) return std::unexpected(StartupError::Template(templates.error()));
  auto settings = LoadSettings(env);
  if (!settings) return std::unexpected(StartupError::Line(std::move(settings.error())));
  return Run(*settings, *templates);
}

int Main() {
  RaiseFileLimit();
  std::expected<int, StartupError> status = Start(ProcessEnvironment());
  if (status) return *status;
  Report(status.error());
  return status.error().status;
}

}  // namespace shortener
