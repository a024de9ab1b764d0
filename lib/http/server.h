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
#include <string>
#include <vector>

#include "http/handler.h"

namespace http {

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
};

// What every connection of one server shares; kept alive by the connections themselves so that
// a connection may outlive the Server object.
struct ServerShared {
  Handler handler;
  ServerOptions options;
  // Open connections per worker context (see Server::PickWorker); empty without workers.
  std::unique_ptr<std::atomic<int>[]> worker_connections;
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
  // when unreadable).
  std::expected<void, std::string> Listen();

  // The bound port (after Listen).
  uint16_t Port() const { return port_; }

  // Accepts until an accept failure that is not transient; returns that failure's text.
  // Transient failures are logged and retried after a pause of 5 ms doubling up to 1 s.
  asio::awaitable<std::string> Serve();

  // Closes the listening socket, which makes Serve return. Thread-safe.
  void Stop();

 private:
  asio::awaitable<std::string> AcceptLoop();
  std::size_t PickWorker() const;

  asio::io_context& io_;
  std::vector<asio::io_context*> workers_;  // empty: connections run on io_
  asio::strand<asio::io_context::executor_type> strand_;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;  // shared with a pending Stop
  std::shared_ptr<const ServerShared> shared_;
  uint16_t port_ = 0;
};

}  // namespace http
