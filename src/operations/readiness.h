// The readiness check behind /readyz: the process is ready when it is not draining and a
// ping through the connection pool answers within the time limit (1 s by default).
//
// The pool's operations have no time limit of their own, so a ping may never answer (a server
// that accepted the connection and hangs). Check therefore never waits for the ping past the
// limit: the ping runs as a detached coroutine that holds the shared state it reports into, and
// the waiting check gives up at its deadline. A ping that answers later still finishes cleanly
// — its connection goes back to the pool or is closed — even when the probe is gone by then.
//
// Checks that arrive while a ping is in flight and younger than the limit wait for that ping
// instead of starting another, so a busy prober costs at most one ping per limit. Pings that
// never answer each hold a connection, so at most `max_pending` are left in flight; beyond that
// a check waits on the newest of them and starts none.
//
// Check runs on the caller's executor, and so does the ping it starts (the pool opens its
// connection there). Any number of checks may run at once, from any threads.
//
// Lifetimes: the pool must outlive every execution context that ran a Check (as for every pool
// operation: a ping left in flight completes there). The probe itself may be destroyed at any
// time after its checks have returned.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "mysql/pool.h"
#include "operations/drain.h"

namespace shortener::operations {

class ReadinessProbe {
 public:
  ReadinessProbe(mysql::Pool& pool, const DrainFlag& drain,
                 std::chrono::milliseconds timeout = std::chrono::seconds(1),
                 std::size_t max_pending = 4);
  ~ReadinessProbe();
  ReadinessProbe(const ReadinessProbe&) = delete;
  ReadinessProbe& operator=(const ReadinessProbe&) = delete;

  // Ready, or the reason why not: "draining", "database: " and the pool's error text
  // ("database: dial tcp 127.0.0.1:3306: connect: connection refused"), or "database: no answer
  // within 1s".
  asio::awaitable<std::expected<void, std::string>> Check();

  // The number of checks waiting for a ping right now (for tests).
  std::size_t Waiting() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  const DrainFlag& drain_;
};

}  // namespace shortener::operations
