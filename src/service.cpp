#include "service.h"

#include <sys/resource.h>
#include <unistd.h>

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
#include "abuse/front_ends.h"
#include "abuse/redirect_guard.h"
#include "api/api.h"
#include "api/cached.h"
#include "cache/link_cache.h"
#include "http/file_server.h"
#include "http/server.h"
#include "linkapi/link_api.h"
#include "linkapi/redirect.h"
#include "linkapi/settings.h"
#include "log/log.h"
#include "operations/feature_metrics.h"
#include "operations/runtime.h"
#include "pages/link_page.h"
#include "pages/pages.h"
#include "pages/qr_cache.h"
#include "routes.h"
#include "sys/cpus.h"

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

// What the abuse defence's handlers use (abuse/front_ends.h, abuse/redirect_guard.h); lives as
// long as the router.
struct AbuseRoutes {
  abuse::GuardedApp api;
  abuse::GuardedSite site;
  std::optional<abuse::RedirectChecks> redirects;  // when takedowns or a blocklist are on
};

void AddRoutes(const App& app, const pages::Site& site, http::Router& router,
               const pages::LinkFeatureSet* links, const operations::Runtime* ops,
               const AbuseRoutes* abuse, const linkapi::LinkApi* link_api);

AbuseRoutes MakeAbuseRoutes(const App& app, const pages::Site& site,
                            const pages::LinkFeatureSet* links, const abuse::Defence& defence) {
  AbuseRoutes r{{app, defence}, {site, defence}, std::nullopt};
  if (!defence.ChecksRedirects()) return r;
  r.redirects.emplace(abuse::RedirectChecks{defence, app.db, app.public_host});
  if (links != nullptr) {
    // A takedown drops its token from this instance's cache at once (see Run).
    r.redirects->cache = links->features().store.cache;
    r.redirects->visits = links->features().visits;
  }
  return r;
}

// The service's listeners, which the link policy counts as this service.
std::vector<abuse::Listener> AbuseListeners(const Settings& settings,
                                            const operations::OperationsSettings& ops) {
  std::vector<abuse::Listener> l{{settings.listen_host, settings.listen_port}};
  if (ops.admin_listen) {
    l.push_back({ops.admin_listen->address.to_string(), ops.admin_listen->port});
  }
  return l;
}

// Serving ends when the listener cannot be opened or accepting fails for good (the error is
// logged, `status` 1), or after a drain (SHORTENER_DRAIN_SECONDS; `status` 0); either way the
// visits are flushed and the pool closed.
asio::awaitable<void> Serve(asio::io_context& io, std::vector<asio::io_context*> workers,
                            const Settings& settings, const App& app, const pages::Site& site,
                            pages::LinkFeatureSet* links, operations::Runtime& ops,
                            abuse::Defence* defence, linkapi::LinkApi* link_api, int& status) {
  auto ping = co_await app.db.Ping();
  if (!ping) {
    logging::Print(ping.error().text);
    _exit(1);
  }
  logging::Print("Database connection established");
  // The optional link features: their migration check, then the visit counts' writing.
  if (links != nullptr && !co_await links->Start()) _exit(1);
  // The abuse defence: its migration check and the blocklist's watcher, then its handlers.
  std::optional<AbuseRoutes> guarded;
  if (defence != nullptr) {
    if (!co_await defence->Start()) _exit(1);
    guarded.emplace(MakeAbuseRoutes(app, site, links, *defence));
    // The link page and QR codes of a short link that is gone answer as "/{token}" does.
    if (links != nullptr && guarded->redirects) {
      const abuse::RedirectChecks* checks = &*guarded->redirects;
      links->SetGate([checks](http::Request& req, http::ResponseWriter& w) {
        return abuse::GuardedLookUp(*checks, req, w);
      });
    }
  }
  const AbuseRoutes* abuse_routes = guarded ? &*guarded : nullptr;
  // The link-management API: its migration check. The link page and QR codes then resolve a
  // token as its "/{token}" does (aliases, expiry, caps, takedowns), in place of the abuse
  // defence's gate, whose checks it makes too.
  if (link_api != nullptr && !co_await link_api->Start()) _exit(1);
  if (link_api != nullptr && links != nullptr) links->SetGate(link_api->Gate());

  http::Router router;
  AddRoutes(app, site, router, links, &ops, abuse_routes, link_api);
  http::ServerOptions options;
  options.host = settings.listen_host;
  options.port = settings.listen_port;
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
  if (links != nullptr) co_await links->Flush();
  app.db.Close();
  io.stop();
}

void AddRoutes(const App& app, const pages::Site& site, http::Router& router,
               const pages::LinkFeatureSet* links, const operations::Runtime* ops,
               const AbuseRoutes* abuse, const linkapi::LinkApi* link_api) {
  // Each route counted in the metrics when the operator listener is on.
  auto count = [ops](operations::Route route, http::Handler h) {
    return ops != nullptr ? ops->Count(route, std::move(h)) : h;
  };
  using R = operations::Route;
  // The link page and QR routes first: "/{token}" would take their paths.
  if (links != nullptr) pages::AddLinkRoutes(router, links->features());
  PublicHandlers handlers{
      .index = count(R::kHome, Bind(site, pages::IndexHandler)),
      .stats = count(R::kStats, Bind(site, pages::HandleStats)),
      .about = count(R::kAbout, Bind(site, pages::AboutPage)),
      .shorten = count(R::kShorten, Bind(app, api::ShortenApi)),
      .unshorten_api = count(R::kUnshorten, links != nullptr && links->cache_on()
                                                ? Bind(links->store(), api::CachedUnshortenApi)
                                                : Bind(app, api::UnshortenApi)),
      .unshorten =
          count(R::kRedirect, links != nullptr ? Bind(links->features(), pages::CountedRedirect)
                                               : Bind(site, pages::UnshortenHandler)),
      .assets = count(R::kStatic, http::StripPrefix("/static", http::FileServer(site.asset_dir))),
  };
  // The abuse defence's handlers in place of the usual ones (abuse/defence.h).
  if (abuse != nullptr) {
    handlers.index = count(R::kHome, Bind(abuse->site, pages::GuardedIndexHandler));
    handlers.shorten = count(R::kShorten, Bind(abuse->api, api::GuardedShortenApi));
    if (abuse->redirects) {
      handlers.unshorten_api =
          count(R::kUnshorten, Bind(*abuse->redirects, abuse::GuardedUnshortenApi));
      handlers.unshorten = count(R::kRedirect, Bind(*abuse->redirects, abuse::GuardedRedirect));
    }
  }
  // The link-management API (linkapi/link_api.h): its routes under /api/v1/, and the redirects
  // that know expiry, caps and tokens of any length, in place of the usual ones and of the abuse
  // defence's (whose checks they make too).
  if (link_api != nullptr) {
    link_api->AddRoutes(router, [&](std::string_view pattern, http::Handler h) {
      return count(operations::ApiRoute(pattern), std::move(h));
    });
    handlers.unshorten_api = count(R::kUnshorten, link_api->Unshorten());
    handlers.unshorten = count(R::kRedirect, link_api->Redirect());
  }
  // Paths no route takes, counted too; the answer is the router's own.
  http::Handler unmatched;
  if (ops != nullptr && ops->metrics() != nullptr)
    unmatched = count(R::kUnmatched, RouterNotFound());
  AddPublicRoutes(router, handlers, std::move(unmatched));
}

}  // namespace

void BuildRoutes(const App& app, const pages::Site& site, http::Router& router,
                 const pages::LinkFeatureSet* links, const operations::Runtime* ops) {
  AddRoutes(app, site, router, links, ops, nullptr, nullptr);
}

int Run(const Settings& settings, const pages::Templates& templates,
        const operations::OperationsSettings& ops_settings) {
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

  mysql::Pool db(settings.db, settings.pool);
  App app{db, settings.public_host};
  // Whether the metrics have the link-management API's route label (a bad value of the setting
  // stops start-up below, where the API is made).
  auto api_settings =
      linkapi::LoadLinkApiSettings([](const char* name) { return std::getenv(name); });
  operations::Runtime ops(ops_settings, db, api_settings && api_settings->enabled);
  app.metrics = ops.metrics();
  pages::Site site{app, templates, settings.about_page, settings.asset_dir};
  // The optional link features (pages/link_page.h): null when none is switched on.
  auto links = pages::LinkFeatureSet::FromEnvironment(app, io.get_executor());
  if (!links) _exit(links.error());
  // The abuse defence (abuse/defence.h): null when none of its settings is given.
  auto defence = abuse::Defence::FromEnvironment(app);
  if (!defence) _exit(defence.error());
  if (*defence) (*defence)->SetListeners(AbuseListeners(settings, ops_settings));
  if (metrics::Registry* registry = ops.registry()) {
    operations::AddFeatureMetrics(*registry, links->get(), defence->get());
    if (*links && (*links)->renderer()) pages::qr::AddMetrics(*registry, *(*links)->renderer());
  }
  // A token taken down here leaves this instance's redirect cache at once; other instances
  // keep it for at most their cache time.
  if (*links && (*links)->features().store.cache != nullptr && *defence &&
      (*defence)->takedown_api()) {
    cache::LinkCache* c = (*links)->features().store.cache;
    (*defence)->takedown_api()->SetOnDisabled([c](std::string_view t) { c->Erase(t); });
  }
  // Takedowns are operator calls: on the operator listener, when there is one.
  if (*defence && (*defence)->takedown_api()) {
    ops.AddOperatorRoutes(
        [api = (*defence)->takedown_api()](http::Router& r) { api->AddRoutes(r); });
  }

  // The link-management API (linkapi/link_api.h): null unless SHORTENER_API=on.
  auto link_api = linkapi::LinkApi::FromEnvironment(app, defence->get(), links->get());
  if (!link_api) _exit(link_api.error());
  // Shortening through /api/shorten and the home page hands out only tokens anyone may have.
  if (*link_api) app.token_reuse = &(*link_api)->token_reuse();
  if (*link_api && *defence && (*defence)->takedown_api() &&
      (*link_api)->context().cache != nullptr) {
    // The API keeps its own cache entries (linkapi/redirect.h): a takedown drops both.
    cache::LinkCache* c = (*link_api)->context().cache;
    (*defence)->takedown_api()->SetOnDisabled([c](std::string_view t) {
      c->Erase(t);
      c->Erase(linkapi::CacheKey(t));
    });
  }

  int status = 0;
  asio::co_spawn(io,
                 Serve(io, workers, settings, app, site, links->get(), ops, defence->get(),
                       link_api->get(), status),
                 asio::detached);
  std::vector<std::thread> pool;
  for (auto* w : workers) pool.emplace_back([w] { w->run(); });
  io.run();
  // Serving has ended: the pool is closed; drop the connections still open.
  keep_running.clear();
  for (auto* w : workers) w->stop();
  for (auto& t : pool) t.join();
  return status;
}

int Main() {
  RaiseFileLimit();
  Settings builtin;
  auto templates = pages::LoadTemplates(builtin.index_template, builtin.stats_template,
                                        builtin.success_template);
  if (!templates) {
    logging::WriteRaw("panic: " + templates.error() +
                      "\n\nstart-up stopped: a page template could not be loaded\n");
    _exit(2);
  }
  auto settings = LoadSettings();
  if (!settings) {
    logging::Print(settings.error());
    _exit(1);
  }
  auto ops_settings = operations::LoadOperationsSettings();
  if (!ops_settings) {
    logging::Print(ops_settings.error());
    _exit(1);
  }
  return Run(*settings, *templates, *ops_settings);
}

}  // namespace shortener
