#include "http/server.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <bit>
#include <cerrno>
#include <exception>
#include <fstream>
#include <system_error>

#include "http/connection.h"
#include "log/log.h"
#include "net/socket_options.h"
#include "text/error_message.h"

namespace http {
namespace {

using asio::ip::tcp;
constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);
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

}  // namespace

void HeadBudget::Link(Holder& h) {
  int b = std::bit_width(h.held_) - 1;
  h.bucket_ = b;
  h.next_ = nullptr;
  h.prev_ = last_[b];
  if (last_[b] != nullptr) {
    last_[b]->next_ = &h;
  } else {
    first_[b] = &h;
  }
  last_[b] = &h;
}

void HeadBudget::Unlink(Holder& h) {
  int b = h.bucket_;
  if (b < 0) return;
  (h.prev_ != nullptr ? h.prev_->next_ : first_[b]) = h.next_;
  (h.next_ != nullptr ? h.next_->prev_ : last_[b]) = h.prev_;
  h.prev_ = h.next_ = nullptr;
  h.bucket_ = -1;
}

void HeadBudget::Hold(Holder& holder, std::size_t bytes) {
  std::lock_guard lock(mu_);
  held_ = held_ - holder.held_ + bytes;
  if (holder.evict_.load(std::memory_order_relaxed)) {
    // Already told to leave: it stays off the lists until its account ends.
    leaving_ = leaving_ - holder.held_ + bytes;
    holder.held_ = bytes;
    if (bytes == 0) holder.evict_.store(false, std::memory_order_release);
    return;
  }
  Unlink(holder);
  holder.held_ = bytes;
  if (bytes == 0) return;
  Link(holder);
  // The oldest holder of the largest bucket leaves first: within a bucket no holder has twice
  // what another has.
  for (int b = kBuckets - 1; b >= 0 && held_ - leaving_ > limit_; --b) {
    while (first_[b] != nullptr && held_ - leaving_ > limit_) {
      Holder& h = *first_[b];
      Unlink(h);
      leaving_ += h.held_;
      h.evict_.store(true, std::memory_order_release);
      h.OnEviction();
    }
  }
}

std::size_t HeadBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

Server::Server(asio::io_context& io, Handler handler, ServerOptions options)
    : Server(io, {}, std::move(handler), std::move(options)) {}

Server::Server(asio::io_context& io, std::vector<asio::io_context*> workers, Handler handler,
               ServerOptions options)
    : io_(io),
      workers_(std::move(workers)),
      strand_(asio::make_strand(io)),
      acceptor_(std::make_shared<tcp::acceptor>(strand_)) {
  auto shared = std::make_shared<ServerShared>();
  shared->handler = std::move(handler);
  shared->options = std::move(options);
  shared->observer = shared->options.observer.get();
  shared->worker_connections = std::make_unique<std::atomic<int>[]>(workers_.size());
  shared->head_budget = std::make_unique<HeadBudget>(shared->options.head_budget_bytes);
  shared->lists = std::make_unique<ConnectionList[]>(std::max<std::size_t>(workers_.size(), 1));
  shared_ = std::move(shared);
}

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
  shown_ = (opt.host.find(':') != std::string::npos ? "[" + opt.host + "]" : opt.host) + ":" +
           std::to_string(opt.port);
  auto fail = [&](std::string_view step, const asio::error_code& ec) {
    asio::error_code ignored;
    acceptor_->close(ignored);
    return std::unexpected("listen tcp " + shown_ + ": " + std::string(step) + ": " +
                           text::ErrorMessage(ec));
  };

  // A context makes its reactor (an epoll descriptor, an eventfd, a timerfd) when it first
  // needs one: for a worker, when the accept that hands it its first connection begins. When
  // descriptors are scarce that fails by throwing inside the accept loop, so every worker makes
  // its reactor here instead, and an accept later only ever fails with an error code.
  for (asio::io_context* w : workers_) {
    try {
      asio::use_service<asio::detail::reactor>(*w);
    } catch (const std::system_error& e) {
      return fail("epoll", e.code());
    }
  }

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
  // From now on errors name the port actually bound (they differ for port 0).
  shown_.resize(shown_.rfind(':') + 1);
  shown_.append(std::to_string(port_));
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
    std::string failure;
    // Nothing below is known to throw; should something (memory running out, say), the
    // listening socket is still sound: it costs one connection and a pause, not the process.
    try {
      // A worker context has one thread, which already serializes a connection's handlers.
      std::size_t worker = workers_.empty() ? 0 : PickWorker();
      asio::any_io_executor home = workers_.empty()
                                       ? asio::any_io_executor(asio::make_strand(io_))
                                       : asio::any_io_executor(workers_[worker]->get_executor());
      auto [ec, socket] = co_await acceptor_->async_accept(home, kUse);
      if (!ec) {
        pause = std::chrono::milliseconds(0);
        net::ConfigureConnection(socket);
        std::atomic<int>* count = nullptr;
        if (!workers_.empty()) {
          count = &shared_->worker_connections[worker];
          count->fetch_add(1, std::memory_order_relaxed);
        }
        if (shared_->observer != nullptr) shared_->observer->ConnectionAccepted();
        Connection::Start(std::move(socket), shared_, count, &shared_->lists[worker]);
        continue;
      }
      if (shared_->observer != nullptr) shared_->observer->AcceptFailed();
      if (!TransientAcceptError(ec))
        co_return "accept tcp " + shown_ + ": " + text::ErrorMessage(ec);
      failure = ec.message();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    pause = pause.count() == 0 ? std::chrono::milliseconds(5)
                               : std::min(pause * 2, std::chrono::milliseconds(1000));
    logging::Print("http: Accept error: " + failure + "; retrying in " + FormatPause(pause));
    timer.expires_after(pause);
    co_await timer.async_wait(kUse);
  }
}

void Server::Drain() {
  shared_->draining.store(true, std::memory_order_seq_cst);
  // A connection that joins a list after this walk reads the flag before its first head.
  for (std::size_t i = 0; i < std::max<std::size_t>(workers_.size(), 1); ++i) {
    ConnectionList& list = shared_->lists[i];
    std::lock_guard lock(list.mu);
    for (Connection* c = list.first; c != nullptr; c = Connection::NextInList(*c)) c->Wake();
  }
}

void Server::Stop() {
  asio::post(strand_, [acceptor = acceptor_] {
    asio::error_code ec;
    acceptor->close(ec);
  });
}

}  // namespace http
