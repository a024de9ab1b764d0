#include "mysql/pool.h"

#include <algorithm>
#include <asio/execution/context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <iterator>
#include <utility>

#include "mysql/connection.h"
#include "mysql/error.h"

namespace mysql {

namespace {
// Attempts on an idle or new connection before the last one on a newly opened connection.
constexpr int kCachedAttempts = 2;
// With PoolLimits::hand_off, how many times an operation that found no idle connection lets
// its event loop run before it opens one (see Acquire): the rest of the current turn, then the
// next whole turn.
constexpr int kTurnsBeforeOpening = 2;
}  // namespace

// One operation waiting for a connection: in line under the cap (`waiters_`), or, without a cap,
// for the rest of its thread's event-loop turn before it opens one (`opening_`). `granted` and
// `conn` are set under the pool's mutex by whoever hands it a connection (or room to open one); the
// timer lives on the waiter's own executor, so only that executor touches it.
struct Pool::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : ex(ex), timer(ex) {}
  asio::any_io_executor ex;
  asio::steady_timer timer;
  bool granted = false;
  std::unique_ptr<Connection> conn;  // null with `granted`: room to open one
};

Pool::Pool(Config cfg, PoolLimits limits) : cfg_(std::move(cfg)), limits_(limits) {}

Pool::~Pool() { Close(); }

void Pool::Close() {
  std::vector<Idle> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
    // Whoever waits in line learns at once that no connection will come.
    for (auto& w : waiters_) asio::post(w->ex, [w] { w->timer.cancel(); });
    waiters_.clear();
  }
  for (auto& c : idle) {
    c.conn->Quit();
    if (observer_) {
      observer_->IdleChanged(-1);
      observer_->Closed();
    }
  }
}

size_t Pool::IdleCount() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::unique_ptr<Connection> Pool::TakeIdle(const void* context) {
  auto taken = std::prev(idle_.end());
  if (limits_.own_loop_first) {
    auto own = std::find_if(idle_.rbegin(), idle_.rend(),
                            [context](const Idle& i) { return i.context == context; });
    if (own != idle_.rend()) taken = std::prev(own.base());
  }
  std::unique_ptr<Connection> c = std::move(taken->conn);
  idle_.erase(taken);
  return c;
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> Pool::Acquire(
    bool may_take_idle) {
  std::shared_ptr<Waiter> waiter;
  const void* context = nullptr;
  if (limits_.own_loop_first) {
    auto ex = co_await asio::this_coro::executor;
    context = &asio::query(ex, asio::execution::context);
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return std::unexpected(Make(Error::Kind::kClosed, kPoolClosed));
    if (may_take_idle && !idle_.empty()) {
      std::unique_ptr<Connection> c = TakeIdle(context);
      c->MarkReused();
      if (observer_) observer_->IdleChanged(-1);
      co_return c;
    }
    if (limits_.hand_off && limits_.max_open == 0 && may_take_idle) {
      waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
      opening_.push_back(waiter);
    } else if (limits_.max_open == 0 || open_ < limits_.max_open) {
      ++open_;
      co_return std::unique_ptr<Connection>();
    } else {
      waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
      waiter->timer.expires_after(limits_.max_wait);
      waiters_.push_back(waiter);
    }
  }
  if (limits_.hand_off && limits_.max_open == 0) {
    // None is idle. Before opening one, this thread's event loop runs the rest of its current
    // turn and its next one: a connection handed back meanwhile (by a statement of this thread
    // or another) comes here instead of being closed for want of an idle place, which saves a
    // close and an open. Idle connections stay within the limit, and a connection is still
    // opened whenever none came.
    for (int turn = 1;; ++turn) {
      co_await asio::post(waiter->ex, asio::use_awaitable);
      std::lock_guard lock(mu_);
      if (waiter->conn) {
        waiter->conn->MarkReused();
        co_return std::move(waiter->conn);
      }
      if (turn == kTurnsBeforeOpening) {
        std::erase(opening_, waiter);
        ++open_;
        co_return std::unique_ptr<Connection>();
      }
    }
  }
  if (observer_) observer_->WaitingChanged(1);
  (void)co_await waiter->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (observer_) observer_->WaitingChanged(-1);
  std::lock_guard lock(mu_);
  if (waiter->granted) {
    if (waiter->conn) waiter->conn->MarkReused();
    co_return std::move(waiter->conn);
  }
  std::erase(waiters_, waiter);
  if (closed_) co_return std::unexpected(Make(Error::Kind::kClosed, kPoolClosed));
  co_return std::unexpected(
      Make(Error::Kind::kBusy,
           "sql: no connection free within " + std::to_string(limits_.max_wait.count()) + "ms"));
}

void Pool::HandBack(std::unique_ptr<Connection> conn, bool broken) {
  bool usable = !broken && !conn->broken();
  {
    std::lock_guard lock(mu_);
    if (!waiters_.empty() && !closed_) {
      // The first in line takes the connection, or its room when it cannot be used again.
      std::shared_ptr<Waiter> w = std::move(waiters_.front());
      waiters_.pop_front();
      w->granted = true;
      if (usable) w->conn = std::move(conn);
      asio::post(w->ex, [w] { w->timer.cancel(); });
      if (!conn) return;
    } else if (usable && !closed_ && !opening_.empty()) {
      // Its waiter looks when its turn comes (see Acquire). The first to ask on the thread the
      // connection lives on gets it (it then needs no move to another event loop), else the
      // first to ask.
      auto w = std::ranges::find_if(opening_, [&](const auto& o) { return conn->LivesOn(o->ex); });
      if (w == opening_.end()) w = opening_.begin();
      (*w)->conn = std::move(conn);
      opening_.erase(w);
      return;
    } else if (usable && !closed_ && idle_.size() < limits_.max_idle) {
      const void* context = limits_.own_loop_first ? conn->Context() : nullptr;
      idle_.push_back(Idle{std::move(conn), context});
      if (observer_) observer_->IdleChanged(1);
      return;
    } else {
      --open_;
    }
  }
  conn->Quit();  // sends nothing when the connection is broken
  if (observer_) observer_->Closed();
}

void Pool::GiveBackRoom() {
  std::lock_guard lock(mu_);
  if (!waiters_.empty() && !closed_) {
    std::shared_ptr<Waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    w->granted = true;
    asio::post(w->ex, [w] { w->timer.cancel(); });
    return;
  }
  --open_;
}

template <typename T, typename Op>
asio::awaitable<std::expected<T, Error>> Pool::Run(Op op) {
  for (int attempt = 0; attempt <= kCachedAttempts; ++attempt) {
    auto lease = co_await Acquire(attempt < kCachedAttempts);
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    std::unique_ptr<Connection> conn = std::move(*lease);
    // A connection serves on the caller's executor, so that with one context per thread the
    // database traffic of a request stays on that request's thread.
    auto ex = co_await asio::this_coro::executor;
    if (conn) {
      conn->MoveTo(ex);
    } else {
      auto opened = co_await Connection::Open(ex, cfg_);
      if (!opened) {
        GiveBackRoom();
        if (opened.error().kind == Error::Kind::kBadConn) continue;
        co_return std::unexpected(std::move(opened.error()));
      }
      conn = std::move(*opened);
      if (observer_) observer_->Opened();
    }
    const auto started = std::chrono::steady_clock::now();
    auto r = co_await op(*conn);
    if (observer_) {
      observer_->Statement(std::chrono::steady_clock::now() - started, r ? nullptr : &r.error());
    }
    if (!r && r.error().kind == Error::Kind::kBadConn) {
      HandBack(std::move(conn), true);
      continue;
    }
    HandBack(std::move(conn), false);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<void, Error>{};
    } else {
      co_return std::move(*r);
    }
  }
  co_return std::unexpected(BadConn());
}

// As the start of each attempt in Run, which keeps its own copy so that a plain statement costs
// no extra coroutine frame.
asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> Pool::Lease(int attempt) {
  auto lease = co_await Acquire(attempt < kCachedAttempts);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  std::unique_ptr<Connection> conn = std::move(*lease);
  auto ex = co_await asio::this_coro::executor;
  if (conn) {
    conn->MoveTo(ex);
    co_return conn;
  }
  auto opened = co_await Connection::Open(ex, cfg_);
  if (!opened) {
    GiveBackRoom();
    co_return std::unexpected(std::move(opened.error()));
  }
  if (observer_) observer_->Opened();
  co_return std::move(*opened);
}

asio::awaitable<std::expected<void, Error>> Pool::Command(Connection& conn, std::string_view sql) {
  const auto started = std::chrono::steady_clock::now();
  auto r = co_await conn.ExecText(sql);
  if (observer_) {
    observer_->Statement(std::chrono::steady_clock::now() - started, r ? nullptr : &r.error());
  }
  co_return r;
}

asio::awaitable<std::expected<void, Error>> Pool::RunInTransaction(TransactionBody body) {
  for (int attempt = 0; attempt <= kCachedAttempts; ++attempt) {
    auto lease = co_await Lease(attempt);
    if (!lease) {
      if (lease.error().kind == Error::Kind::kBadConn) continue;
      co_return std::unexpected(std::move(lease.error()));
    }
    std::unique_ptr<Connection> conn = std::move(*lease);
    auto begun = co_await Command(*conn, "START TRANSACTION");
    if (!begun) {
      // Nothing of the caller's has run: a connection found broken here is replaced.
      const bool broken = conn->broken() || begun.error().kind == Error::Kind::kBadConn ||
                          begun.error().kind == Error::Kind::kInvalid;
      HandBack(std::move(conn), broken);
      if (broken) continue;
      co_return std::unexpected(std::move(begun.error()));
    }
    Transaction tx(*conn, observer_);
    std::expected<void, Error> done;
    try {
      done = co_await body(tx);
    } catch (...) {
      // The transaction is left open: the connection goes, and the server rolls it back.
      HandBack(std::move(conn), true);
      throw;
    }
    if (done) {
      auto committed = co_await Command(*conn, "COMMIT");
      // After a failed COMMIT the connection's state is not known: it is never kept.
      HandBack(std::move(conn), !committed);
      co_return committed;
    }
    bool usable = !conn->broken();
    if (usable) {
      auto rolled_back = co_await Command(*conn, "ROLLBACK");
      usable = rolled_back.has_value();
    }
    HandBack(std::move(conn), !usable);
    co_return std::unexpected(std::move(done.error()));
  }
  co_return std::unexpected(BadConn());
}

template <typename T, typename Op>
asio::awaitable<std::expected<T, Error>> Transaction::Run(Op op) {
  const auto started = std::chrono::steady_clock::now();
  auto r = co_await op(conn_);
  if (observer_) {
    observer_->Statement(std::chrono::steady_clock::now() - started, r ? nullptr : &r.error());
  }
  co_return r;
}

asio::awaitable<std::expected<std::string, Error>> Transaction::QueryRow(std::string_view sql,
                                                                         Params params) {
  co_return co_await Run<std::string>(
      [&](Connection& c) { return c.QueryRow(sql, params.span()); });
}

asio::awaitable<std::expected<Rows, Error>> Transaction::Query(std::string_view sql, Params params,
                                                               size_t max_rows) {
  co_return co_await Run<Rows>(
      [&](Connection& c) { return c.Query(sql, params.span(), max_rows); });
}

asio::awaitable<std::expected<void, Error>> Transaction::Exec(std::string_view sql, Params params) {
  co_return co_await Run<void>([&](Connection& c) { return c.Exec(sql, params.span()); });
}

asio::awaitable<std::expected<uint64_t, Error>> Transaction::ExecCount(std::string_view sql,
                                                                       Params params) {
  co_return co_await Run<uint64_t>([&](Connection& c) { return c.ExecCount(sql, params.span()); });
}

asio::awaitable<std::expected<void, Error>> Pool::Ping() {
  co_return co_await Run<void>(
      [](Connection& c) -> asio::awaitable<std::expected<void, Error>> { return c.Ping(); });
}

asio::awaitable<std::expected<std::string, Error>> Pool::QueryRow(std::string_view sql,
                                                                  Params params) {
  co_return co_await Run<std::string>(
      [&](Connection& c) { return c.QueryRow(sql, params.span()); });
}

asio::awaitable<std::expected<Rows, Error>> Pool::Query(std::string_view sql, Params params,
                                                        size_t max_rows) {
  co_return co_await Run<Rows>(
      [&](Connection& c) { return c.Query(sql, params.span(), max_rows); });
}

asio::awaitable<std::expected<void, Error>> Pool::Exec(std::string_view sql, Params params) {
  co_return co_await Run<void>([&](Connection& c) { return c.Exec(sql, params.span()); });
}

asio::awaitable<std::expected<uint64_t, Error>> Pool::ExecCount(std::string_view sql,
                                                                Params params) {
  co_return co_await Run<uint64_t>([&](Connection& c) { return c.ExecCount(sql, params.span()); });
}

asio::awaitable<std::expected<std::string, Error>> Pool::QueryRowText(std::string_view sql) {
  co_return co_await Run<std::string>([&](Connection& c) { return c.QueryRowText(sql); });
}

}  // namespace mysql
