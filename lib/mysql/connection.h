// One client connection to the MySQL server: the coroutine loop that does the socket work for
// the sans-I/O pieces (PacketDecoder, Authenticator, PrepareReader, ResultReader).
//
// Opening connects by TCP (keep-alive every 15 s, no time limits of its own), reads the greeting
// and logs in; nothing is sent after the login until the first command. Each command resets the
// sequence number, and every answer is read to its end, so the connection is always ready for
// the next one unless it is broken(). Not thread-safe: one operation at a time. The Pool owns
// connections; the benchmark also uses one directly as its ceiling.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mysql/auth.h"
#include "mysql/config.h"
#include "mysql/error.h"
#include "mysql/packet.h"
#include "mysql/result.h"
#include "mysql/rows.h"

namespace mysql {

enum Command : uint8_t;  // mysql/protocol.h

class Connection {
 public:
  // Connects and logs in. A dial failure reads "dial tcp 127.0.0.1:3306: connect: connection
  // refused"; a server that closes before its greeting gives kBadConn.
  static asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> Open(
      asio::any_io_executor ex, const Config& cfg);

  explicit Connection(asio::any_io_executor ex);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<std::expected<void, Error>> Ping();
  // Prepare, execute (parameters as strings), read to the end, close the statement.
  asio::awaitable<std::expected<std::string, Error>> QueryRow(
      std::string_view sql, std::span<const std::string_view> params);
  // The same, keeping every row of the first result set; more than `max_rows` rows fail with
  // kOther after the answer was read to its end.
  asio::awaitable<std::expected<Rows, Error>> Query(std::string_view sql,
                                                    std::span<const std::string_view> params,
                                                    size_t max_rows);
  asio::awaitable<std::expected<void, Error>> Exec(std::string_view sql,
                                                   std::span<const std::string_view> params);
  // Exec yielding the OK packet's affected-rows count.
  asio::awaitable<std::expected<uint64_t, Error>> ExecCount(
      std::string_view sql, std::span<const std::string_view> params);
  // One COM_QUERY; the first row's only value in the text protocol.
  asio::awaitable<std::expected<std::string, Error>> QueryRowText(std::string_view sql);
  // One COM_QUERY of a statement without a result set ("START TRANSACTION", "COMMIT"); its
  // failure as Exec's.
  asio::awaitable<std::expected<void, Error>> ExecText(std::string_view sql);

  // Marks the connection as taken from the pool: its next command first checks, without
  // waiting, that the server has not closed it or sent bytes nobody asked for.
  void MarkReused() { check_before_command_ = true; }
  // Moves the socket to `ex`'s execution context when it lives on another one, so that a
  // connection taken from the pool by a request of another thread completes its reads and
  // writes on that thread instead of hopping between threads for every packet. Only while no
  // operation is in progress (an idle connection).
  void MoveTo(const asio::any_io_executor& ex);
  // Whether the socket is served by `ex`'s execution context (MoveTo would do nothing).
  bool LivesOn(const asio::any_io_executor& ex);
  // The execution context that serves the socket, as an identity to compare (never used).
  const void* Context();
  bool broken() const { return broken_; }

  // Sends COM_QUIT without waiting, then closes the socket.
  void Quit();
  // Closes the socket without a word (for a broken connection).
  void Close();

 private:
  asio::awaitable<std::expected<void, Error>> Login(const Config& cfg);
  // Before a command: the idle check, when one is due. Fails with kBadConn.
  std::expected<void, Error> CheckIdle();
  // CheckIdle, then `cmd` with `arg` queued as the first packet of a new command. Not a
  // coroutine, so that a statement costs no extra frame for it.
  std::expected<void, Error> StartCommand(Command cmd, Bytes arg);
  // Writes the queued packets. When nothing at all could be written the error is kBadConn,
  // otherwise the connection is broken and the error is "invalid connection".
  asio::awaitable<std::expected<void, Error>> Flush();
  asio::awaitable<std::expected<Bytes, Error>> ReadPacket();
  // Prepares, executes and closes `sql`, reading both answers; the execute's is left in
  // result_. In one write when the server takes kLastPrepared and an earlier prepare of the
  // same text on this connection gave as many parameters as `params` has (so a wrong count never
  // reaches an execute); otherwise the prepare's answer is read before the execute goes out.
  asio::awaitable<std::expected<void, Error>> Statement(
      std::string_view sql, std::span<const std::string_view> params,
      ResultReader::Keep keep = ResultReader::Keep::kFirstValue, size_t max_rows = 0);
  asio::awaitable<std::expected<void, Error>> StatementInOneWrite(
      std::string_view sql, std::span<const std::string_view> params, ResultReader::Keep keep,
      size_t max_rows);
  // Prepares `sql`; kBadConn when the prepare could not be sent.
  asio::awaitable<std::expected<uint32_t, Error>> Prepare(std::string_view sql, size_t param_count);
  // Reads the answer to a prepare into prepare_.
  asio::awaitable<std::expected<void, Error>> ReadPrepareAnswer();
  // Executes the prepared statement and reads its answer to the end. It always closes the
  // statement: the close goes out with the execute, or alone when the execute is too large.
  asio::awaitable<std::expected<void, Error>> Execute(
      uint32_t id, std::span<const std::string_view> params,
      ResultReader::Keep keep = ResultReader::Keep::kFirstValue, size_t max_rows = 0);
  asio::awaitable<std::expected<void, Error>> ReadResult(
      ResultReader::Format format, ResultReader::Keep keep = ResultReader::Keep::kFirstValue,
      size_t max_rows = 0);
  asio::awaitable<void> CloseStatement(uint32_t id);
  // Logs `detail`, closes the socket; the error is "invalid connection" with `fault`.
  Error Broken(Error::Fault fault, std::string_view detail);

  asio::ip::tcp::socket socket_;
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();  // of the socket, for MoveTo
  PacketDecoder in_;
  PacketWriter out_;
  uint8_t seq_ = 0;
  bool broken_ = false;
  bool check_before_command_ = false;
  PrepareReader prepare_;
  ResultReader result_;
  bool takes_last_prepared_ = false;
  // Statement texts prepared on this connection, with their parameter counts (the first
  // kMaxKnownStatements).
  std::vector<std::pair<std::string, uint16_t>> known_statements_;
  static constexpr size_t kMaxKnownStatements = 32;
};

}  // namespace mysql
