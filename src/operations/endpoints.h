// The operator endpoints, served on their own listener apart from the public routes:
//
//   GET /healthz   200 "ok" while the process serves at all
//   GET /readyz    200 "ok" when ready (see operations/readiness.h), else 503 with the reason
//                  as the body ("draining", "database: ...")
//   GET /metrics   200 the metrics exposition (Content-Type "text/plain; version=0.0.4;
//                  charset=utf-8")
//
// HEAD is answered like GET; other methods get 405, other paths 404 (and unclean paths the
// router's 301). With a token configured, every request — whatever its path — must carry
// "Authorization: Bearer <token>" (see operations/bearer.h), else 401 with
// "WWW-Authenticate: Bearer". Every answer is plain text with "Cache-Control: no-store".
//
// Mounting: give the listener `endpoints.AsHandler()` as its handler, e.g.
//   operations::OperatorEndpoints ops(registry, pool, drain, settings.admin_token);
//   http::Server admin(admin_io, ..., ops.AsHandler());
// Thread-safe: Serve may run on any number of connections and threads at once. The registry,
// the pool and the drain flag must outlive the object; the object must outlive its handler.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "http/handler.h"
#include "http/router.h"
#include "metrics/registry.h"
#include "mysql/pool.h"
#include "operations/bearer.h"
#include "operations/drain.h"
#include "operations/readiness.h"

namespace shortener::operations {

class OperatorEndpoints {
 public:
  // An empty `token` turns the bearer check off (for a loopback-only listener).
  OperatorEndpoints(const metrics::Registry& registry, mysql::Pool& pool, const DrainFlag& drain,
                    std::string_view token,
                    std::chrono::milliseconds ready_timeout = std::chrono::seconds(1));
  OperatorEndpoints(const OperatorEndpoints&) = delete;
  OperatorEndpoints& operator=(const OperatorEndpoints&) = delete;

  asio::awaitable<void> Serve(http::Request& req, http::ResponseWriter& w);
  http::Handler AsHandler();

  // The operator listener's routes, for features that add calls of their own (takedowns);
  // before serving only. The built-in three answer GET and HEAD alone; added routes see every
  // method, behind the same bearer check.
  http::Router& router() { return router_; }

 private:
  asio::awaitable<void> Healthz(http::Request& req, http::ResponseWriter& w);
  asio::awaitable<void> Readyz(http::Request& req, http::ResponseWriter& w);
  asio::awaitable<void> Exposition(http::Request& req, http::ResponseWriter& w);

  const metrics::Registry& registry_;
  ReadinessProbe probe_;
  BearerCheck bearer_;
  http::Router router_;
};

}  // namespace shortener::operations
