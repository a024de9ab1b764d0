/*
 * Ties the metrics, the connection pool and the operator endpoints together, all depending on
 * whether an admin listen address is set. Without one, Count hands handlers back unwrapped,
 * ServerCounts gives null, and Listen and Serve finish at once with nothing to report. With one,
 * Listen must come before Serve, and Stop ends the serving. The wrapped handlers and the observers
 * refer to the metrics held here, so they must not be used after the Runtime is gone.
 */
#include "operations/runtime.h"

#include "operations/build_info.h"

namespace shortener::operations {
namespace {

// The public server's own doings into the metrics; each is a relaxed add on the caller's shard.
class ServerCounter final : public http::ServerObserver {
 public:
  explicit ServerCounter(const Metrics& m) : m_(m) {}
  void ConnectionAccepted() override {
    m_.connections_accepted.Inc();
    m_.connections_open.Inc();
  }
  void ConnectionEnded() override { m_.connections_open.Dec(); }
  void AcceptFailed() override { m_.accept_errors.Inc(); }
  void Refused(int status) override { m_.CountRefused(status); }

 private:
  const Metrics& m_;
};

}  // namespace

Runtime::Runtime(const OperationsSettings& settings, mysql::Pool& pool, bool api_v1)
    : settings_(settings), pool_(pool) {
  if (settings_.admin_listen) {
    metrics_.emplace(registry_, BuildVersion(), BuildCommit(), api_v1);
    // Built on the metrics, so those must be in place first; the pool then gets a pointer to this
    // member.
    pool_counts_.emplace(*metrics_);
    pool_.SetObserver(&*pool_counts_);
    endpoints_ =
        std::make_unique<OperatorEndpoints>(registry_, pool_, drain_, settings_.admin_token);
  }
}

Runtime::~Runtime() {
  // The pool is only borrowed and may live on, so it has to drop its pointer before the observer
  // is destroyed.
  if (pool_counts_) pool_.SetObserver(nullptr);
}

http::Handler Runtime::Count(Route route, http::Handler handler) const {
  if (!metrics_) return handler;
  http::Handler counted = Instrument(*metrics_, route, std::move(handler));
  if (route != Route::kRedirect && route != Route::kUnshorten) return counted;
  // Lookups by token: what the answer says of the lookup.
  const Metrics& m = *metrics_;
  return [&m, route, counted = std::move(counted)](
             http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    // If the handler throws, the exception leaves here and none of the counts below happen;
    // Instrument has already counted the request.
    co_await counted(req, w);
    int status = w.Status();
    // A 503 on the redirect route counts twice, here and as "unavailable" below; on the unshorten
    // route it counts only here.
    if (status == 503) m.lookups_failed.Inc();
    if (route != Route::kRedirect) co_return;
    if (status == 303) m.CountRedirect(RedirectOutcome::kServed);
    if (status == 404) m.CountRedirect(RedirectOutcome::kNotFound);
    if (status == 503) m.CountRedirect(RedirectOutcome::kUnavailable);
  };
}

std::shared_ptr<http::ServerObserver> Runtime::ServerCounts() const {
  if (!metrics_) return nullptr;
  return std::make_shared<ServerCounter>(*metrics_);
}

std::expected<void, std::string> Runtime::Listen(asio::io_context& io,
                                                 std::vector<asio::io_context*> workers) {
  if (!settings_.admin_listen) return {};
  http::ServerOptions options;
  options.host = settings_.admin_listen->address.to_string();
  options.port = settings_.admin_listen->port;
  // Keeps just the first worker context, so the operator endpoints do not spread over the others.
  workers.resize(1);
  server_ =
      std::make_unique<http::Server>(io, std::move(workers), endpoints_->AsHandler(), options);
  return server_->Listen();
}

asio::awaitable<std::string> Runtime::Serve() {
  if (!server_) co_return std::string();
  std::string why = co_await server_->Serve();
  // After Stop the server's reason is expected, so it is cleared and the caller sees an empty
  // string.
  if (stopped_.load(std::memory_order_acquire)) why.clear();
  co_return why;
}

void Runtime::Stop() {
  // Set before the server is stopped; otherwise Serve could wake, find the flag unset and report a
  // requested stop as a failure.
  stopped_.store(true, std::memory_order_release);
  if (server_) server_->Stop();
}

void Runtime::PoolCounts::Opened() {
  m_.pool_open.Inc();
  m_.pool_opened.Inc();
}

void Runtime::PoolCounts::Closed() {
  m_.pool_open.Dec();
  m_.pool_closed.Inc();
}

void Runtime::PoolCounts::IdleChanged(int delta) {
  if (delta > 0) m_.pool_idle.Inc();
  if (delta < 0) m_.pool_idle.Dec();
}

void Runtime::PoolCounts::WaitingChanged(int delta) {
  if (delta > 0) m_.pool_waiting.Inc();
  if (delta < 0) m_.pool_waiting.Dec();
}

void Runtime::PoolCounts::Statement(std::chrono::steady_clock::duration took,
                                    const mysql::Error* error) {
  // Failed statements are timed too. A kNoRows result adds to the duration but not to the errors.
  m_.statement_duration.ObserveDuration(took);
  if (error != nullptr) m_.CountStatementError(error->kind);
}

}  // namespace shortener::operations
