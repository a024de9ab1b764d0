#include "service.h"

#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "api/api.h"
#include "http/file_server.h"
#include "http/server.h"
#include "log/log.h"
#include "pages/pages.h"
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

// Serving ends only when the listener cannot be opened or accepting fails for good; either way
// the error is logged, the pool closed, and the process ends with `status` 1.
asio::awaitable<void> Serve(asio::io_context& io, std::vector<asio::io_context*> workers,
                            const Settings& settings, const App& app, const pages::Site& site,
                            int& status) {
  auto ping = co_await app.db.Ping();
  if (!ping) {
    logging::Print(ping.error().text);
    _exit(1);
  }
  logging::Print("Database connection established");

  http::Router router;
  BuildRoutes(app, site, router);
  http::ServerOptions options;
  options.host = settings.listen_host;
  options.port = settings.listen_port;
  http::Server server(io, std::move(workers), router.AsHandler(), options);
  if (auto listening = server.Listen(); !listening) {
    logging::Print(listening.error());
  } else {
    logging::Print(co_await server.Serve());
  }
  status = 1;
  app.db.Close();
  io.stop();
}

}  // namespace

void BuildRoutes(const App& app, const pages::Site& site, http::Router& router) {
  AddPublicRoutes(router,
                  PublicHandlers{
                      .index = Bind(site, pages::IndexHandler),
                      .stats = Bind(site, pages::HandleStats),
                      .about = Bind(site, pages::AboutPage),
                      .shorten = Bind(app, api::ShortenApi),
                      .unshorten_api = Bind(app, api::UnshortenApi),
                      .unshorten = Bind(site, pages::UnshortenHandler),
                      .assets = http::StripPrefix("/static", http::FileServer(site.asset_dir)),
                  });
}

int Run(const Settings& settings, const pages::Templates& templates) {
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
  pages::Site site{app, templates, settings.about_page, settings.asset_dir};

  int status = 0;
  asio::co_spawn(io, Serve(io, workers, settings, app, site, status), asio::detached);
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
  return Run(*settings, *templates);
}

}  // namespace shortener
