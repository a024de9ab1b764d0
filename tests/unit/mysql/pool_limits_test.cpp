// The pool's optional limits against a scripted server: a cap on open connections is never
// passed however many operations run at once, they are served in the order they came, a wait
// past the bound fails as kBusy, and closing the pool wakes whoever waits.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "mysql/pool.h"
#include "support/fake_mysql.h"

namespace {

using fake::FakeConn;
using Reply = fake::FakeConn::Reply;
using namespace std::chrono_literals;

// Answers every statement with "v" after `delay`, counting the connections open at once.
struct SlowServer {
  explicit SlowServer(std::chrono::milliseconds delay)
      : server([this, delay](FakeConn& conn, int) {
          if (!conn.Accept()) return;
          int now = ++open;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          conn.ServeStatements([&](std::string_view) {
            std::this_thread::sleep_for(delay);
            return Reply{Reply::Kind::kRow, "v", 0, ""};
          });
          --open;
        }) {}
  std::atomic<int> open{0}, most{0};
  fake::FakeServer server;
};

// Starts `n` QueryRow operations at once on `io`; returns each one's outcome in the order they
// finished ("v" or the error's text).
std::vector<std::string> RunConcurrently(asio::io_context& io, mysql::Pool& pool, int n,
                                         std::vector<int>* finish_order = nullptr) {
  std::vector<std::string> out(n);
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await pool.QueryRow("SELECT ?", {"x"});
          out[i] = r ? *r : r.error().text;
          if (finish_order) finish_order->push_back(i);
        },
        asio::detached);
  }
  io.run();
  return out;
}

TEST(PoolLimits, TheCapOnOpenConnectionsHoldsAndEveryoneIsServedInOrder) {
  SlowServer slow(20ms);
  asio::io_context io;
  mysql::Pool pool(slow.server.Config(),
                   mysql::PoolLimits{.max_idle = 2, .max_open = 2, .max_wait = 10s});
  std::vector<int> order;
  auto out = RunConcurrently(io, pool, 12, &order);
  for (const auto& o : out) EXPECT_EQ(o, "v");
  EXPECT_EQ(slow.most.load(), 2);
  EXPECT_EQ(slow.server.connections(), 2);
  // The first two run at once; after them, the waiters in the order they came.
  ASSERT_EQ(order.size(), 12u);
  for (size_t i = 4; i < order.size(); ++i) EXPECT_LT(order[i - 2], order[i]) << i;
  pool.Close();
}

TEST(PoolLimits, AWaitPastTheBoundFailsAsBusy) {
  SlowServer slow(500ms);
  asio::io_context io;
  mysql::Pool pool(slow.server.Config(),
                   mysql::PoolLimits{.max_idle = 2, .max_open = 1, .max_wait = 50ms});
  auto out = RunConcurrently(io, pool, 2);
  EXPECT_EQ(out[0], "v");
  EXPECT_EQ(out[1], "sql: no connection free within 50ms");
  pool.Close();
}

TEST(PoolLimits, ClosingThePoolWakesTheWaiters) {
  SlowServer slow(300ms);
  asio::io_context io;
  mysql::Pool pool(slow.server.Config(),
                   mysql::PoolLimits{.max_idle = 2, .max_open = 1, .max_wait = 60s});
  std::vector<std::string> out(2);
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await pool.QueryRow("SELECT ?", {"x"});
          out[i] = r ? *r : r.error().text;
        },
        asio::detached);
  }
  asio::steady_timer later(io, 50ms);
  later.async_wait([&](auto) { pool.Close(); });
  io.run();
  EXPECT_EQ(out[0], "v");
  // Not the time-out's text: the close woke it.
  EXPECT_EQ(out[1], "sql: database is closed");
}

TEST(PoolLimits, MoreIdleConnectionsAreKeptWhenAsked) {
  SlowServer slow(20ms);
  asio::io_context io;
  mysql::Pool pool(slow.server.Config(), mysql::PoolLimits{.max_idle = 8, .max_open = 0});
  RunConcurrently(io, pool, 8);
  EXPECT_EQ(pool.IdleCount(), 8u);
  pool.Close();
}

}  // namespace
