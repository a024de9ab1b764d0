#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fstream>

#include "http/connection.h"
#include "log/log.h"

namespace http {
namespace {

using asio::ip::tcp;
constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);
constexpr int kKeepAliveSeconds = 15;
// Once every worker has a connection, the connections a worker takes before the next one
// gets more. A thread with several busy connections finds work waiting when it looks and
// seldom sleeps, and waking a sleeping thread is what costs most at high request rates (for
// the sender of each request as well): packing like this measured about 1.2 to 1.4 times the
// light requests per second of spreading every connection evenly over all workers (see
// bench/README.md). Past this many per worker the connections are spread evenly.
constexpr int kPackPerWorker = 12;

int ListenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long n = 0;
  if (in >> n && n > 0) return static_cast<int>(std::min<long>(n, 1 << 30));
  return 128;
}

// Failures that say nothing about the listening socket itself: retry after a pause.
bool TransientAcceptError(const asio::error_code& ec) {
  if (ec.category() != asio::system_category()) return false;
  switch (ec.value()) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
    case ETIMEDOUT:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

std::string FormatPause(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

void ConfigureSocket(tcp::socket& socket) {
  asio::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  int secs = kKeepAliveSeconds;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

Server::Server(asio::io_context& io, Handler handler, ServerOptions options)
    : Server(io, {}, std::move(handler), std::move(options)) {}

Server::Server(asio::io_context& io, std::vector<asio::io_context*> workers, Handler handler,
               ServerOptions options)
    : io_(io),
      workers_(std::move(workers)),
      strand_(asio::make_strand(io)),
      acceptor_(std::make_shared<tcp::acceptor>(strand_)),
      shared_(std::make_shared<ServerShared>(
          ServerShared{std::move(handler), std::move(options),
                       std::make_unique<std::atomic<int>[]>(workers_.size())})) {}

std::size_t Server::PickWorker() const {
  // An idle worker first: a few busy connections (database-bound ones, say) get a thread each.
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (shared_->worker_connections[i].load(std::memory_order_relaxed) == 0) return i;
  }
  std::size_t best = 0;
  int best_n = shared_->worker_connections[0].load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    int n = shared_->worker_connections[i].load(std::memory_order_relaxed);
    if (n < kPackPerWorker) return i;
    if (n < best_n) {
      best = i;
      best_n = n;
    }
  }
  return best;
}

std::expected<void, std::string> Server::Listen() {
  const ServerOptions& opt = shared_->options;
  std::string shown = (opt.host.find(':') != std::string::npos ? "[" + opt.host + "]" : opt.host) +
                      ":" + std::to_string(opt.port);
  auto fail = [&](std::string_view step, const asio::error_code& ec) {
    asio::error_code ignored;
    acceptor_->close(ignored);
    return std::unexpected("listen tcp " + shown + ": " + std::string(step) + ": " + ec.message());
  };

  asio::error_code ec;
  tcp::endpoint endpoint;
  if (opt.host.empty()) {
    // One socket for both families where the host can map IPv4 into IPv6, else IPv4 alone.
    acceptor_->open(tcp::v6(), ec);
    if (!ec) acceptor_->set_option(asio::ip::v6_only(false), ec);
    if (!ec) {
      endpoint = tcp::endpoint(asio::ip::address_v6::any(), opt.port);
    } else {
      asio::error_code ignored;
      acceptor_->close(ignored);
      endpoint = tcp::endpoint(asio::ip::address_v4::any(), opt.port);
      acceptor_->open(tcp::v4(), ec);
      if (ec) return fail("socket", ec);
    }
  } else {
    auto address = asio::ip::make_address(opt.host, ec);
    if (ec) {
      tcp::resolver resolver(io_);
      auto results = resolver.resolve(opt.host, std::to_string(opt.port), ec);
      if (ec || results.empty()) return fail("lookup", ec);
      endpoint = *results.begin();
    } else {
      endpoint = tcp::endpoint(address, opt.port);
    }
    acceptor_->open(endpoint.protocol(), ec);
    if (ec) return fail("socket", ec);
  }
  acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  acceptor_->bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor_->listen(ListenBacklog(), ec);
  if (ec) return fail("listen", ec);
  port_ = acceptor_->local_endpoint(ec).port();
  return {};
}

asio::awaitable<std::string> Server::Serve() {
  // The acceptor lives on its own strand so that Stop, posted there, never races an accept.
  co_return co_await asio::co_spawn(strand_, AcceptLoop(), asio::use_awaitable);
}

asio::awaitable<std::string> Server::AcceptLoop() {
  std::chrono::milliseconds pause{0};
  asio::steady_timer timer(strand_);
  for (;;) {
    // A worker context has one thread, which already serializes a connection's handlers.
    std::size_t worker = workers_.empty() ? 0 : PickWorker();
    asio::any_io_executor home = workers_.empty()
                                     ? asio::any_io_executor(asio::make_strand(io_))
                                     : asio::any_io_executor(workers_[worker]->get_executor());
    auto [ec, socket] = co_await acceptor_->async_accept(home, kUse);
    if (ec) {
      if (!TransientAcceptError(ec)) co_return ec.message();
      pause = pause.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(pause * 2, std::chrono::milliseconds(1000));
      logging::Print("http: Accept error: " + ec.message() + "; retrying in " + FormatPause(pause));
      timer.expires_after(pause);
      co_await timer.async_wait(kUse);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    ConfigureSocket(socket);
    std::atomic<int>* count = nullptr;
    if (!workers_.empty()) {
      count = &shared_->worker_connections[worker];
      count->fetch_add(1, std::memory_order_relaxed);
    }
    Connection::Start(std::move(socket), shared_, count);
  }
}

void Server::Stop() {
  asio::post(strand_, [acceptor = acceptor_] {
    asio::error_code ec;
    acceptor->close(ec);
  });
}

}  // namespace http
