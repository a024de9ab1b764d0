// The HTTP/1.1 server: one listening socket, one coroutine per accepted connection (each on its
// own strand, or on a single-threaded worker context), the request head limits, the raw refusals
// and the answer form.
//
// The server hands every request to one Handler (usually a Router) and knows nothing of what
// the handler does. Listen and Port are called from one thread before serving; Serve runs as a
// coroutine on the io_context; Stop may be called from any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/handler.h"

namespace http {

class Connection;

// Told what the server does on its own, from the thread doing it (the accepting thread, or a
// connection's worker), at once: it must be cheap and must not block or throw. For counting.
class ServerObserver {
 public:
  virtual ~ServerObserver() = default;
  virtual void ConnectionAccepted() {}
  // Once per accepted connection, when it is closed.
  virtual void ConnectionEnded() {}
  // A failed accept, transient or not.
  virtual void AcceptFailed() {}
  // An answer the server gave without a handler (a refused head: 400, 431, 501, 505; a 417
  // for an expectation it cannot meet), by its status.
  virtual void Refused(int /*status*/) {}
};

struct ServerOptions {
  // "" = every local address (one dual-stack "::" socket with IPv4-mapped addresses where the
  // host has IPv6, else 0.0.0.0).
  std::string host;
  uint16_t port = 5252;  // 0 = any free port (tests)
  // The whole request head must arrive within this from its first byte; else the connection
  // is closed without an answer.
  std::chrono::seconds header_timeout{60};
  // A connection waiting this long for the first byte of its next request is closed silently.
  std::chrono::seconds idle_timeout{120};
  // Bytes that request heads still arriving may hold, all connections together (see
  // HeadBudget); each head keeps its own limit of kMaxHeadBytes besides.
  std::size_t head_budget_bytes = std::size_t{256} << 20;
  // Null: nothing is told, at no cost.
  std::shared_ptr<ServerObserver> observer;
};

// The memory held by request heads still arriving, over all connections of one server. A head
// no longer than a connection's first read buffer (4 KiB) costs nothing here; a connection
// whose head has outgrown that holds its whole buffer against the budget until the head is
// complete or refused. Past the budget, the holders of the largest buffers are told to give
// their heads up (the connection answers 431 and closes), so many half-sent huge heads cannot
// pile up while small requests go on being served. A connection touches the budget only when
// its buffer changes size (at most once per doubling), never per read. Thread-safe.
class HeadBudget {
 public:
  // One connection's account. Everything but the eviction flag belongs to the budget's lock.
  class Holder {
   public:
    virtual ~Holder() = default;
    // Whether the budget has told this holder to give up its head; read on the owner's thread
    // to learn that it must refuse the head it is reading. Cleared by Hold(*this, 0).
    bool EvictionRequested() const { return evict_.load(std::memory_order_acquire); }

   protected:
    // The budget has just set the flag, under its lock, from any thread: the owner is to
    // notice soon (a read it waits on must end). Must not call back into the budget.
    virtual void OnEviction() = 0;

   private:
    friend class HeadBudget;
    std::size_t held_ = 0;
    int bucket_ = -1;  // the list it is on; -1: none (holds nothing, or told to leave)
    Holder* prev_ = nullptr;
    Holder* next_ = nullptr;
    std::atomic<bool> evict_{false};
  };

  explicit HeadBudget(std::size_t limit) : limit_(limit) {}

  // Sets what `holder` holds; 0 ends its account (it must, before it goes away). When the
  // total is then over the limit, the largest holders are told to leave until it no longer
  // is once they have; `holder` itself may be among them.
  void Hold(Holder& holder, std::size_t bytes);
  // The bytes held now, those of holders told to leave included.
  std::size_t Held() const;

 private:
  // Holders are listed by the bit width of what they hold, so the largest are found at once.
  static constexpr int kBuckets = 64;
  void Link(Holder& h);
  void Unlink(Holder& h);

  mutable std::mutex mu_;
  const std::size_t limit_;
  std::size_t held_ = 0;
  std::size_t leaving_ = 0;  // part of held_ whose holders were told to leave
  Holder* first_[kBuckets] = {};
  Holder* last_[kBuckets] = {};
};

// The open connections of one worker context (or of a server without workers), so that Drain
// can reach each of them. A connection joins when it starts and leaves when it ends; only its
// own worker and a Drain take the lock, so it is hardly ever contended.
struct ConnectionList {
  std::mutex mu;
  Connection* first = nullptr;
};

// What every connection of one server shares; kept alive by the connections themselves so that
// a connection may outlive the Server object.
struct ServerShared {
  Handler handler;
  ServerOptions options;
  ServerObserver* observer = nullptr;  // options.observer, or null
  // Open connections per worker context (see Server::PickWorker); empty without workers.
  std::unique_ptr<std::atomic<int>[]> worker_connections;
  std::unique_ptr<HeadBudget> head_budget;
  // One list per worker context; one list without workers.
  std::unique_ptr<ConnectionList[]> lists;
  // Set once by Drain: each answer from now on closes its connection, and no connection reads
  // another request.
  mutable std::atomic<bool> draining{false};
  mutable std::atomic<std::size_t> open{0};  // connections accepted and not yet closed
};

class Server {
 public:
  Server(asio::io_context& io, Handler handler, ServerOptions options);
  // Accepts on `io` and hands the connections to `workers`, each of which must be run by
  // exactly one thread (no shared run queue between threads); such a connection already runs
  // on one thread only, so it needs no strand of its own. Each worker gets one connection,
  // then a worker is filled with a few before the next one gets more, then they are spread
  // evenly (server.cpp says why). The contexts must outlive the server and its connections.
  Server(asio::io_context& io, std::vector<asio::io_context*> workers, Handler handler,
         ServerOptions options);

  // Opens the listening socket (SO_REUSEADDR, backlog from /proc/sys/net/core/somaxconn, 128
  // when unreadable), and gives every worker context its event loop's descriptors now, while
  // the process surely has them (else the first connection a context gets would make them,
  // and could find none left). The error reads e.g. "listen tcp :5252: bind: address already
  // in use".
  std::expected<void, std::string> Listen();

  // The bound port (after Listen).
  uint16_t Port() const { return port_; }

  // Accepts until an accept failure that is not transient; returns that failure's text, e.g.
  // "accept tcp :5252: invalid argument". Transient failures, and anything thrown while
  // taking a connection in (which ends only that connection), are logged and retried after a
  // pause of 5 ms doubling up to 1 s.
  asio::awaitable<std::string> Serve();

  // Closes the listening socket, which makes Serve return. Thread-safe.
  void Stop();

  // Makes every connection finish: a request in flight (its body still arriving, even) is
  // served to its end, its answer carrying "Connection: close", and the connection closes
  // after it; a connection waiting for its next request is closed now, and so is one accepted
  // from now on. Does not close the listener (Stop does) and does not wait: OpenConnections
  // tells when they are all gone. Thread-safe; once is enough, more is harmless.
  void Drain();

  // Connections accepted and not yet closed. Thread-safe.
  std::size_t OpenConnections() const { return shared_->open.load(std::memory_order_acquire); }

 private:
  asio::awaitable<std::string> AcceptLoop();
  std::size_t PickWorker() const;

  asio::io_context& io_;
  std::vector<asio::io_context*> workers_;  // empty: connections run on io_
  asio::strand<asio::io_context::executor_type> strand_;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;  // shared with a pending Stop
  std::shared_ptr<const ServerShared> shared_;
  std::string shown_;  // the listen address as error texts show it, e.g. ":5252"
  uint16_t port_ = 0;
};

}  // namespace http
