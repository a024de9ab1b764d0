#include "mysql/pool.h"

#include <asio/this_coro.hpp>
#include <utility>

#include "mysql/connection.h"
#include "mysql/error.h"

namespace mysql {

namespace {
constexpr size_t kMaxIdle = 2;
// Attempts on an idle or new connection before the last one on a newly opened connection.
constexpr int kCachedAttempts = 2;
}  // namespace

Pool::Pool(asio::any_io_executor ex, Config cfg) : ex_(std::move(ex)), cfg_(std::move(cfg)) {}

Pool::~Pool() { Close(); }

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  for (auto& c : idle) c->Quit();
}

size_t Pool::IdleCount() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::unique_ptr<Connection> Pool::TakeIdle() {
  std::lock_guard lock(mu_);
  if (idle_.empty()) return nullptr;
  std::unique_ptr<Connection> c = std::move(idle_.back());
  idle_.pop_back();
  c->MarkReused();
  return c;
}

void Pool::HandBack(std::unique_ptr<Connection> conn, bool broken) {
  if (!broken && !conn->broken()) {
    std::lock_guard lock(mu_);
    if (!closed_ && idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  conn->Quit();  // sends nothing when the connection is broken
}

template <typename T, typename Op>
asio::awaitable<std::expected<T, Error>> Pool::Run(Op op) {
  for (int attempt = 0; attempt <= kCachedAttempts; ++attempt) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return std::unexpected(Make(Error::Kind::kClosed, kPoolClosed));
    }
    // A connection serves on the caller's executor, so that with one context per thread the
    // database traffic of a request stays on that request's thread.
    auto ex = co_await asio::this_coro::executor;
    std::unique_ptr<Connection> conn;
    if (attempt < kCachedAttempts) conn = TakeIdle();
    if (conn) conn->MoveTo(ex);
    if (!conn) {
      auto opened = co_await Connection::Open(ex, cfg_);
      if (!opened) {
        if (opened.error().kind == Error::Kind::kBadConn) continue;
        co_return std::unexpected(std::move(opened.error()));
      }
      conn = std::move(*opened);
    }
    auto r = co_await op(*conn);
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

asio::awaitable<std::expected<void, Error>> Pool::Ping() {
  co_return co_await Run<void>(
      [](Connection& c) -> asio::awaitable<std::expected<void, Error>> { return c.Ping(); });
}

asio::awaitable<std::expected<std::string, Error>> Pool::QueryRow(std::string_view sql,
                                                                  Params params) {
  co_return co_await Run<std::string>(
      [&](Connection& c) { return c.QueryRow(sql, params.span()); });
}

asio::awaitable<std::expected<void, Error>> Pool::Exec(std::string_view sql, Params params) {
  co_return co_await Run<void>([&](Connection& c) { return c.Exec(sql, params.span()); });
}

asio::awaitable<std::expected<std::string, Error>> Pool::QueryRowText(std::string_view sql) {
  co_return co_await Run<std::string>([&](Connection& c) { return c.QueryRowText(sql); });
}

}  // namespace mysql
