// The connection pool `db`: the service's one handle to the MySQL database.
//
// Every operation is a coroutine on the caller's executor and never blocks a thread. The pool is
// safe for concurrent use: each operation in progress holds a connection of its own, and the
// list of idle connections is guarded by the pool's own mutex. Rules by default (they cost
// throughput under load on purpose): at most 2 idle connections, the one handed back last is
// taken first, no cap on open connections, a non-blocking check of an idle connection before its
// first command, and a retry rule for operations that meet a broken connection before anything
// took effect (two attempts on an idle or new connection, then one on a newly opened one;
// "driver: bad connection" when none worked). A failure after a command was sent is reported
// unchanged.
//
// Limits may change four of those rules: more idle connections kept, a short wait for a
// connection handed back before opening one (`hand_off`), a cap on open ones, and the order
// (`own_loop_first`: the last handed back among those of the caller's own event loop first).
// Under a cap, an operation that finds every connection busy waits in line (first come, first
// served) for one to be handed back, or for room to open one, and fails with kBusy when none
// came within `max_wait`.
//
// A transaction (RunInTransaction) holds one connection from its START TRANSACTION to its
// COMMIT or ROLLBACK, and every statement of its body runs on that connection, so the body's
// writes take effect together or not at all. Its rules: the connection comes as for any other
// operation (the same limits, cap and wait); the retry rule covers only START TRANSACTION,
// which changes nothing, so a connection found broken there is replaced and the body runs at
// most once; after the body fails, ROLLBACK is sent and the connection kept only when that
// succeeded; a connection that broke, or whose COMMIT or ROLLBACK failed, is closed, never kept
// idle. A failed COMMIT is reported as it came: kBadConn when nothing of it was sent (the
// server rolls back when the connection closes), otherwise its outcome is unknown. The body
// must keep the transaction short and must not ask the pool for another connection (under a
// cap it could wait for one that only its own end would free).
//
// Used by the link store (src/store), the link-management API (src/linkapi) and by start-up.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mysql/config.h"
#include "mysql/error.h"
#include "mysql/params.h"
#include "mysql/rows.h"

namespace mysql {

class Connection;

// Told what the pool does, for metrics; every call comes from the thread doing it and must be
// cheap and thread-safe. The pool works the same without one.
class PoolObserver {
 public:
  virtual ~PoolObserver() = default;
  virtual void Opened() {}
  virtual void Closed() {}
  virtual void IdleChanged(int delta) { (void)delta; }
  virtual void WaitingChanged(int delta) { (void)delta; }
  // One operation's command on a connection: how long it took, and its error (null: none).
  virtual void Statement(std::chrono::steady_clock::duration took, const Error* error) {
    (void)took;
    (void)error;
  }
};

// The statements of one transaction, on the connection it holds (Pool::RunInTransaction): the
// same statements and failure rules as Pool's, without any retry. Only valid inside the body it
// is handed to; one statement at a time.
class Transaction {
 public:
  asio::awaitable<std::expected<std::string, Error>> QueryRow(std::string_view sql, Params params);
  asio::awaitable<std::expected<Rows, Error>> Query(std::string_view sql, Params params,
                                                    size_t max_rows = 10000);
  asio::awaitable<std::expected<void, Error>> Exec(std::string_view sql, Params params);
  asio::awaitable<std::expected<uint64_t, Error>> ExecCount(std::string_view sql, Params params);

 private:
  friend class Pool;
  Transaction(Connection& conn, PoolObserver* observer) : conn_(conn), observer_(observer) {}
  template <typename T, typename Op>
  asio::awaitable<std::expected<T, Error>> Run(Op op);

  Connection& conn_;
  PoolObserver* observer_;
};

// The body of a transaction: its statements on `tx`; an error makes the pool roll it back and
// is passed up unchanged.
using TransactionBody = std::function<asio::awaitable<std::expected<void, Error>>(Transaction& tx)>;

struct PoolLimits {
  size_t max_idle = 2;
  size_t max_open = 0;  // 0: no cap
  std::chrono::milliseconds max_wait{1000};
  // Without a cap: an operation that finds no idle connection lets the rest of its thread's
  // event-loop turn and the next one run before it opens one, and takes a connection handed
  // back meanwhile (which would otherwise be closed beyond the idle limit). Off: it opens one
  // at once.
  bool hand_off = false;
  // An operation takes the idle connection handed back last among those served by its own
  // event loop (no move between threads), and the one handed back last of all only when its
  // loop has none. Off: the one handed back last of all, whichever loop serves it.
  bool own_loop_first = false;
};

class Pool {
 public:
  // Contacts nobody; the first operation opens the first connection. Connections are opened on
  // the executor of the coroutine that needs one and stay bound to its context, so every
  // context that runs pool operations must outlive the pool.
  explicit Pool(Config cfg, PoolLimits limits = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The protocol's ping on a pooled connection (opening one when none is idle).
  asio::awaitable<std::expected<void, Error>> Ping();

  // Parameters are written as a braced list: QueryRow(sql, {link}), Exec(sql, {link, token}).
  // Prepares `sql`, executes it once with every parameter bound as a string, reads the result to
  // its end and closes the statement. Yields the first row's only column as text; fails when there
  // is no row (kNoRows), another number of columns (kColumns), a NULL (kNullValue), or any other
  // error, each with its own kind.
  asio::awaitable<std::expected<std::string, Error>> QueryRow(std::string_view sql, Params params);

  // Like QueryRow, keeping every row and column of the first result set as text (NULL as
  // nullopt). The answer is always read to its end; more than `max_rows` rows fail with kOther
  // (statements say LIMIT; the bound only caps the memory a read may take).
  asio::awaitable<std::expected<Rows, Error>> Query(std::string_view sql, Params params,
                                                    size_t max_rows = 10000);

  // Prepare, execute, close, for statements without a result set (INSERT).
  asio::awaitable<std::expected<void, Error>> Exec(std::string_view sql, Params params);
  // Exec yielding the number of rows the statement affected (the OK packet's count; an UPDATE
  // counts the rows it changed, not those it matched).
  asio::awaitable<std::expected<uint64_t, Error>> ExecCount(std::string_view sql, Params params);

  // One plain text query (COM_QUERY); the first row's only column as text, same failure rules.
  asio::awaitable<std::expected<std::string, Error>> QueryRowText(std::string_view sql);

  // START TRANSACTION, `body` on the same connection, then COMMIT; ROLLBACK when the body
  // fails. Yields the body's error, or COMMIT's, or the failure to get a connection or begin
  // (see the transaction rules above). What `body` refers to must outlive the call.
  asio::awaitable<std::expected<void, Error>> RunInTransaction(TransactionBody body);

  // Closes the idle connections now and every other one when it is handed back. Operations
  // started afterwards fail with "sql: database is closed".
  void Close();

  // Sets the observer before the first operation; it must outlive the pool.
  void SetObserver(PoolObserver* observer) { observer_ = observer; }

  // Number of idle connections (for tests and benchmarks).
  size_t IdleCount();

 private:
  struct Waiter;
  // A connection to use, or (null) room to open one.
  asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> Acquire(bool may_take_idle);
  template <typename T, typename Op>
  asio::awaitable<std::expected<T, Error>> Run(Op op);
  // Hands `conn` to the first waiter, keeps it idle, or closes it.
  void HandBack(std::unique_ptr<Connection> conn, bool broken);
  // A connection that could not be opened gives its room back.
  void GiveBackRoom();
  // A connection for an operation on the caller's executor: one taken from the pool (`attempt`
  // below kCachedAttempts) or newly opened; kBadConn from opening means try again.
  asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> Lease(int attempt);
  // One text command of a transaction on `conn`, told to the observer.
  asio::awaitable<std::expected<void, Error>> Command(Connection& conn, std::string_view sql);

  Config cfg_;
  PoolLimits limits_;
  std::mutex mu_;
  struct Idle {
    std::unique_ptr<Connection> conn;
    const void* context;  // Connection::Context()
  };
  // Takes the idle connection an operation on `context` gets (idle_ not empty).
  std::unique_ptr<Connection> TakeIdle(const void* context);
  std::vector<Idle> idle_;  // back() is the one handed back last
  size_t open_ = 0;         // idle, in use, or being opened
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::deque<std::shared_ptr<Waiter>> opening_;  // no idle one was there; see Acquire
  bool closed_ = false;
  PoolObserver* observer_ = nullptr;
};

}  // namespace mysql
