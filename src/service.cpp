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
#include "accounts/accounts_module.h"
#include "accounts/team_visits.h"
#include "api/api.h"
#include "cache/cache_module.h"
#include "core/module.h"
#include "http/file_server.h"
#include "http/server.h"
#include "linkapi/link_api.h"
#include "linkapi/settings.h"
#include "log/log.h"
#include "operations/runtime.h"
#include "operations/token_space.h"
#include "pages/link_page.h"
#include "pages/pages.h"
#include "pages/redirect.h"
#include "resolver/resolver.h"
#include "routes.h"
#include "store/token_columns.h"
#include "sys/cpus.h"
#include "visits/visits_module.h"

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
  std::unique_ptr<cache::CacheModule> cache;
  std::unique_ptr<visits::VisitsModule> visits;
  std::unique_ptr<LinkVisits> page_visits;  // with accounts: the counts the link page shows
  std::unique_ptr<pages::LinkPageModule> link_page;
  std::unique_ptr<abuse::Defence> defence;
  std::unique_ptr<linkapi::LinkApi> link_api;
  std::unique_ptr<accounts::Accounts> accounts;
  std::vector<Module*> list;

  void List() {
    for (Module* m : std::initializer_list<Module*>{cache.get(), visits.get(), link_page.get(),
                                                    defence.get(), link_api.get(), accounts.get()})
      if (m != nullptr) list.push_back(m);
  }
};

// The resolver of every route that resolves a token, made of the parts the modules contribute
// (resolver/parts.h), and the answers of "/{token}"; lives as long as the router.
struct Resolution {
  std::unique_ptr<resolver::Composition> composition;
  std::unique_ptr<pages::Redirects> redirects;
};

void AddRoutes(const App& app, const pages::Site& site, http::Router& router,
               const Modules& modules, const operations::Runtime* ops,
               const Resolution& resolution);

std::expected<std::unique_ptr<Resolution>, StartupError> MakeResolution(const App& app,
                                                                        const Modules& modules) {
  resolver::Parts parts;
  const html::Template* gone = nullptr;
  for (const Module* m : modules.list) {
    m->AddResolverParts(parts);
    if (gone == nullptr) gone = m->GonePage();
  }
  auto composition = resolver::Composition::Make(app.db, parts);
  if (!composition) return std::unexpected(StartupError::Line(std::move(composition.error())));
  auto r = std::make_unique<Resolution>();
  r->composition = std::move(*composition);
  r->redirects = std::make_unique<pages::Redirects>(pages::Redirects{
      r->composition->resolver(), app.public_base.host, gone, r->composition->observer()});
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
    const Modules& modules) {
  if (!settings.enabled) return nullptr;
  linkapi::Neighbours neighbours;
  if (modules.visits) {
    // Aliases are counted like drawn tokens, so that caps work on them and their page shows
    // their visits.
    modules.visits->CountTokensUpTo(linkapi::kMaxTokenBytes);
    neighbours.counts_visits = true;
  }
  if (cache::CacheModule* c = modules.cache.get()) {
    neighbours.on_disabled = [c](std::string_view token) { c->Forget(token); };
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

// With a drain time (SHORTENER_DRAIN_SECONDS), SIGTERM and SIGINT begin the drain and set
// `draining`; a second one ends the process by the signal's default action. Without one no
// handler is installed at all.
// `signals` holds the handler while serving.
void DrainOnSignal(asio::io_context& io, http::Server& server, operations::Runtime& ops,
                   bool& draining, std::optional<asio::signal_set>& signals) {
  if (!ops.drain_seconds()) return;
  signals.emplace(io, SIGTERM, SIGINT);
  asio::signal_set* set = &*signals;
  set->async_wait([&io, &server, &ops, &draining, set](const asio::error_code& ec, int) {
    if (ec) return;
    draining = true;
    ops.drain().Begin();
    logging::Print("Draining: " + std::to_string(server.OpenConnections()) +
                   " connections open, up to " + std::to_string(ops.drain_seconds()->count()) +
                   "s");
    server.Stop();
    server.Drain();
    set->async_wait([](const asio::error_code& again, int sig) {
      if (again) return;
      std::signal(sig, SIG_DFL);
      std::raise(sig);
    });
  });
}

// Waits, polling every `step`, while `busy` holds and `until` has not passed.
template <typename Busy>
asio::awaitable<void> WaitWhile(asio::io_context& io, Busy busy,
                                std::chrono::steady_clock::time_point until,
                                std::chrono::milliseconds step) {
  asio::steady_timer tick(io);
  while (busy() && std::chrono::steady_clock::now() < until) {
    tick.expires_after(step);
    co_await tick.async_wait(asio::use_awaitable);
  }
}

// Serves on the opened listeners until the public one stops: 0 after a drain, else 1 (accepting
// failed for good; the reason is logged). The operator listener's accept has ended on return.
asio::awaitable<int> ServeListening(asio::io_context& io, http::Server& server,
                                    operations::Runtime& ops) {
  auto admin_done = std::make_shared<bool>(false);
  asio::co_spawn(io, ops.Serve(), [admin_done](std::exception_ptr, std::string why) {
    if (!why.empty()) logging::Print(why);
    *admin_done = true;
  });
  bool draining = false;
  std::optional<asio::signal_set> signals;
  DrainOnSignal(io, server, ops, draining, signals);
  std::string why = co_await server.Serve();
  int status = 1;
  if (draining) {
    // Requests in flight finish (their connections close after the answer) until none is
    // left or the time is up.
    auto deadline = std::chrono::steady_clock::now() + *ops.drain_seconds();
    auto open = [&server] { return server.OpenConnections() != 0; };
    co_await WaitWhile(io, open, deadline, std::chrono::milliseconds(20));
    logging::Print("Drained: " + std::to_string(server.OpenConnections()) + " connections left");
    status = 0;
  } else {
    logging::Print(why);
  }
  ops.Stop();
  // Named before the co_await: g++ 12 destroys a temporary of a co_await expression twice.
  auto accepting = [done = admin_done.get()] { return !*done; };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  co_await WaitWhile(io, accepting, until, std::chrono::milliseconds(5));
  co_return status;
}

// Serving ends when start-up fails (`status` the error), when the listener cannot be opened or
// accepting fails for good (the error is logged, `status` 1), or after a drain (`status` 0);
// after serving the modules stop (the visits are flushed), and either way the pool is closed.
asio::awaitable<void> Serve(asio::io_context& io, std::vector<asio::io_context*> workers,
                            const Settings& settings, const App& app, const pages::Site& site,
                            const Modules& modules, operations::Runtime& ops,
                            const Resolution& resolution,
                            std::expected<int, StartupError>& status) {
  std::expected<void, StartupError> started = co_await StartModules(app, modules);
  if (!started) {
    status = std::unexpected(std::move(started.error()));
    app.db.Close();
    io.stop();
    co_return;
  }
  http::Router router;
  AddRoutes(app, site, router, modules, &ops, resolution);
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
    status = co_await ServeListening(io, server, ops);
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
      .unshorten_api =
          count(R::kUnshorten, Bind(resolution.composition->resolver(), api::UnshortenApi)),
      .unshorten = count(R::kRedirect, Bind(*resolution.redirects, pages::Redirect)),
      .assets = count(R::kStatic, http::StripPrefix("/static", http::FileServer(site.asset_dir))),
  };
  // Paths no route takes, counted too; the answer is the router's own.
  http::Handler unmatched;
  if (ops != nullptr && ops->metrics() != nullptr)
    unmatched = count(R::kUnmatched, RouterNotFound());
  AddPublicRoutes(router, handlers, std::move(unmatched));
}

// The modules the settings switch on, in their one order (the error: a template, status 2; the
// blocklist, status 1).
std::expected<Modules, StartupError> MakeModules(const App& app, const Settings& settings,
                                                 asio::any_io_executor flusher) {
  Modules modules;
  // The redirect cache, the visit counter and the link page, each when its setting is given.
  modules.cache = cache::CacheModule::Make(settings.cache);
  modules.visits = visits::VisitsModule::Make(app.db, std::move(flusher), settings.visits);
  if (modules.visits) modules.visits->CountTokensUpTo(settings.core.token_length);
  // With accounts on, a team's link shows its counts on its public page only when the team
  // says so.
  const LinkVisits* page_visits = modules.visits.get();
  if (settings.accounts.enabled && modules.visits) {
    modules.page_visits = std::make_unique<accounts::TeamVisits>(app.db, *modules.visits);
    page_visits = modules.page_visits.get();
  }
  auto link_page = pages::LinkPageModule::Make(app, settings.link_page, page_visits);
  if (!link_page) return std::unexpected(std::move(link_page.error()));
  modules.link_page = std::move(*link_page);
  // The abuse defence (abuse/defence.h): when any of its settings is given.
  auto defence = MakeDefence(app, settings.abuse);
  if (!defence) return std::unexpected(std::move(defence.error()));
  modules.defence = std::move(*defence);
  if (modules.defence) modules.defence->SetListeners(AbuseListeners(settings));
  // The link-management API (linkapi/link_api.h): when SHORTENER_API=on.
  auto link_api = MakeLinkApi(app, settings.link_api, modules.defence.get(), modules);
  if (!link_api) return std::unexpected(std::move(link_api.error()));
  modules.link_api = std::move(*link_api);
  // Accounts, teams and the dashboard (accounts/accounts_module.h): when SHORTENER_ACCOUNTS=on.
  if (settings.accounts.enabled) {
    // The dashboard's aliases are counted like drawn tokens.
    if (modules.visits) modules.visits->CountTokensUpTo(accounts::kMaxAliasBytes);
    accounts::Neighbours neighbours;
    if (cache::CacheModule* c = modules.cache.get()) {
      neighbours.on_disabled = [c](std::string_view token) { c->Forget(token); };
    }
    neighbours.qr_codes = modules.link_page != nullptr;
    neighbours.visits = modules.visits.get();
    neighbours.link_limits = modules.link_api != nullptr;
    auto accounts =
        accounts::Accounts::Make(app, settings.accounts, sys::UsableCpus(), std::move(neighbours));
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    modules.accounts = std::move(*accounts);
  }
  modules.List();
  return modules;
}

// What the modules add to the service before serving: to every create (store/create.h: the
// defence's rate limit and link policy; the link API's rule that /api/shorten and the home page
// hand out only tokens anyone may have), their metrics, their operator calls (on the operator
// listener, when there is one).
void AddModules(App& app, const Modules& modules, operations::Runtime& ops,
                asio::any_io_executor executor, int token_length) {
  for (const Module* m : modules.list) m->AddCreateRules(app.create);
  if (metrics::Registry* registry = ops.registry()) {
    for (const Module* m : modules.list) m->AddMetrics(*registry);
    operations::AddTokenSpace(*registry, app.db, std::move(executor), token_length);
  }
  for (const Module* m : modules.list) {
    ops.AddOperatorRoutes([m](http::Router& r) { m->AddOperatorRoutes(r); });
  }
  // A token taken down here leaves this instance's redirect cache at once; other instances
  // keep it for at most their cache time.
  if (modules.cache && modules.defence && modules.defence->takedown_api()) {
    cache::CacheModule* c = modules.cache.get();
    modules.defence->takedown_api()->SetOnDisabled([c](std::string_view t) { c->Forget(t); });
  }
}

// One context that accepts (the caller's), and one context per CPU that serves connections,
// each run by a thread of its own: measured about 1.6 times the throughput of one context
// shared by all threads, which spent their time waiting on each other. As many as CPUs this
// process may use (its affinity mask and cgroup quota), not the host's core count: more
// threads than CPUs only wait on each other.
class Workers {
 public:
  explicit Workers(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      keep_running_.emplace_back(contexts_.back()->get_executor());
    }
  }
  std::vector<asio::io_context*> contexts() const {
    std::vector<asio::io_context*> all;
    for (const auto& c : contexts_) all.push_back(c.get());
    return all;
  }
  void Run() {
    for (const auto& c : contexts_) threads_.emplace_back([c = c.get()] { c->run(); });
  }
  // Serving has ended: drops the connections still open.
  void Stop() {
    keep_running_.clear();
    for (const auto& c : contexts_) c->stop();
    for (auto& t : threads_) t.join();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> threads_;
};

}  // namespace

// Makes what the settings switch on, then serves.
std::expected<int, StartupError> Run(const Settings& settings, const pages::Templates& templates) {
  // The workers outlive the accepting context: an accept still pending when it goes away holds a
  // socket made on a worker.
  Workers workers(sys::UsableCpus());
  asio::io_context io(1);
  mysql::Pool db(settings.core.db, settings.core.pool);
  App app{db, settings.core.public_base};
  // Whether the metrics have the link-management API's route label.
  operations::Runtime ops(settings.operations, db, settings.link_api.enabled);
  // Every front end that creates links counts its outcomes in the metrics (store/create.h).
  app.create.observer = ops.metrics();
  app.create.token_length = settings.core.token_length;
  pages::Site site{app, templates, settings.core.about_page, settings.core.asset_dir};
  auto modules = MakeModules(app, settings, io.get_executor());
  if (!modules) return std::unexpected(std::move(modules.error()));
  AddModules(app, *modules, ops, io.get_executor(), settings.core.token_length);
  // Every route that resolves a token asks the one resolver; the link page and QR codes answer
  // what is not found as "/{token}" does.
  auto resolution = MakeResolution(app, *modules);
  if (!resolution) return std::unexpected(std::move(resolution.error()));
  if (modules->link_page) modules->link_page->AnswerWith(*(*resolution)->redirects);

  std::expected<int, StartupError> status = 0;
  asio::co_spawn(
      io, Serve(io, workers.contexts(), settings, app, site, *modules, ops, **resolution, status),
      asio::detached);
  workers.Run();
  io.run();
  workers.Stop();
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
