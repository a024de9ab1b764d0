#include "service.h"

#include <sys/resource.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "api/api.h"
#include "http/file_server.h"
#include "http/server.h"
#include "log/log.h"
#include "pages/pages.h"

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

template <typename F>
http::Handler Bind(const App& app, F f) {
  return [&app, f](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    return f(app, req, w);
  };
}

asio::awaitable<void> Serve(asio::io_context& io, const Settings& settings, const App& app) {
  auto ping = co_await app.db.Ping();
  if (!ping) {
    logging::Print(ping.error());
    _exit(1);
  }
  logging::Print("Database connection established");

  http::Router router;
  BuildRoutes(app, router);
  http::ServerOptions options;
  options.host = settings.listen_host;
  options.port = settings.listen_port;
  http::Server server(io, router.AsHandler(), options);
  if (server.Listen()) {
    // Serving ends only on a failure that is not transient; its error is dropped.
    (void)co_await server.Serve();
  }
  app.db.Close();
  io.stop();
}

}  // namespace

void BuildRoutes(const App& app, http::Router& router) {
  router.Exact("/", Bind(app, pages::IndexHandler));
  router.Exact("/stats", Bind(app, pages::HandleStats));
  router.Exact("/about", Bind(app, pages::AboutPage));
  router.Exact("/api/shorten", Bind(app, api::ShortenApi));
  router.Template("/api/unshorten/{token}", Bind(app, api::UnshortenApi));
  router.Template("/{token}", Bind(app, pages::UnshortenHandler));
  router.Prefix("/static/", http::StripPrefix("/static", http::FileServer(app.asset_dir)));
}

int Run(const Settings& settings, const pages::Templates& templates) {
  asio::io_context io;
  mysql::Pool db(io.get_executor(), settings.db);
  App app{db, settings.public_host, templates, settings.about_page, settings.asset_dir};

  asio::co_spawn(io, Serve(io, settings, app), asio::detached);
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}

int Main() {
  RaiseFileLimit();
  Settings builtin;
  auto templates = pages::LoadTemplates(builtin.index_template, builtin.stats_template,
                                        builtin.success_template);
  if (!templates) {
    logging::WriteRaw("panic: " + templates.error() + "\n\nstart-up stopped: a page template could not be loaded\n");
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
