// The operations features as the running process holds them: the metrics registry and the
// service's metric families, the drain flag, and the operator listener with its endpoints.
// Made at start-up only when SHORTENER_ADMIN_LISTEN or SHORTENER_DRAIN_SECONDS asks for it;
// without them the service has none of this and serves exactly as it always did.
// Thread-safe after Listen: handlers on every worker count into the metrics.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/handler.h"
#include "http/server.h"
#include "metrics/registry.h"
#include "mysql/pool.h"
#include "operations/drain.h"
#include "operations/endpoints.h"
#include "operations/metrics.h"
#include "operations/settings.h"

namespace shortener::operations {

class Runtime {
 public:
  // With metrics, `pool` reports into them from now on; it must outlive the runtime or be
  // closed first. `api_v1`: the link-management API is on (the route label "api_v1").
  Runtime(const OperationsSettings& settings, mysql::Pool& pool, bool api_v1 = false);
  ~Runtime();  // the pool stops reporting here
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The metric families; null without an operator listener (nobody could read them, so nothing
  // is counted).
  const Metrics* metrics() const { return metrics_ ? &*metrics_ : nullptr; }
  // The registry, for families of the optional features; null without metrics.
  metrics::Registry* registry() { return metrics_ ? &registry_ : nullptr; }
  DrainFlag& drain() { return drain_; }
  const std::optional<std::chrono::seconds>& drain_seconds() const { return settings_.drain; }

  // `handler` counted as `route` when there are metrics, else unchanged; the redirect and the
  // lookup by token also count what their answer says of the lookup.
  http::Handler Count(Route route, http::Handler handler) const;
  // What the public server does on its own (connections, accept errors, refusals), counted in
  // the metrics; null without metrics.
  std::shared_ptr<http::ServerObserver> ServerCounts() const;

  // Opens the operator listener (when one is asked for): accepting on `io`, serving on the
  // first of `workers`, which must outlive the pool (the readiness ping opens its connection
  // there). The error reads like the public listener's.
  std::expected<void, std::string> Listen(asio::io_context& io,
                                          std::vector<asio::io_context*> workers);
  // Lets a feature add calls of its own to the operator listener (before Listen); without a
  // listener, nothing is added.
  void AddOperatorRoutes(const std::function<void(http::Router&)>& add) {
    if (endpoints_) add(endpoints_->router());
  }

  // Serves the operator listener until it stops; the text says why it stopped.
  asio::awaitable<std::string> Serve();
  void Stop();

 private:
  // The pool's doings into the metrics.
  class PoolCounts final : public mysql::PoolObserver {
   public:
    explicit PoolCounts(const Metrics& m) : m_(m) {}
    void Opened() override;
    void Closed() override;
    void IdleChanged(int delta) override;
    void WaitingChanged(int delta) override;
    void Statement(std::chrono::steady_clock::duration took, const mysql::Error* error) override;

   private:
    const Metrics& m_;
  };

  OperationsSettings settings_;
  mysql::Pool& pool_;
  metrics::Registry registry_;
  std::optional<Metrics> metrics_;
  DrainFlag drain_;
  std::optional<PoolCounts> pool_counts_;
  std::unique_ptr<OperatorEndpoints> endpoints_;
  std::unique_ptr<http::Server> server_;
  std::atomic<bool> stopped_{false};  // Stop was called: the listener's end is no failure
};

}  // namespace shortener::operations
