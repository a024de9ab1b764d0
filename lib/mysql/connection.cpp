/*
 * Speaks the client side of the MySQL protocol over one TCP socket: it connects, logs in, and then
 * runs one command at a time. A command is built in out_, written by Flush and answered through
 * ReadPacket, which feeds the readers prepare_ and result_. Calls with parameters all pass through
 * Statement, which sends prepare, execute and close either in two steps or in one write; the text
 * calls send a single COM_QUERY. seq_ must be set before each answer is read, and result_ holds
 * its outcome only until the next command. Close sets broken_, and after that Flush refuses to
 * send.
 */
#include "mysql/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "net/eager_send.h"
#include "net/socket_options.h"
#include "text/error_message.h"

namespace mysql {

namespace {

// Makes a co_await yield the error code as the first tuple element instead of throwing, hence the
// [ec, n] bindings below.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// An IPv6 address gets brackets so that its colons cannot be confused with the one before the
// port: ::1 with port 3306 gives "[::1]:3306".
std::string HostPort(const asio::ip::tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// A command over the size limit is refused before anything is sent; the connection stays usable.
Error TooLargeToSend() {
  // The kind stays kOther, so this is not mistaken for a lost connection; only the fault marks the
  // cause.
  Error e = Other(kPacketTooLarge);
  e.fault = Error::Fault::kPacketTooLarge;
  return e;
}

}  // namespace

Connection::Connection(asio::any_io_executor ex) : socket_(ex) {}

// Closes without COM_QUIT; an owner that wants to take leave of the server calls Quit first.
Connection::~Connection() { Close(); }

// May be called repeatedly. The error code overload keeps close from throwing, which matters in
// the destructor. broken_ is set even if the socket was closed already, and nothing here resets
// it, so a closed connection cannot come back into use.
void Connection::Close() {
  asio::error_code ec;
  if (socket_.is_open()) socket_.close(ec);
  broken_ = true;
}

// Compares the contexts by address, not the executors, so two different executors of the same
// context count as one home.
bool Connection::LivesOn(const asio::any_io_executor& ex) {
  return &asio::query(socket_.get_executor(), asio::execution::context) ==
         &asio::query(ex, asio::execution::context);
}

const void* Connection::Context() {
  return &asio::query(socket_.get_executor(), asio::execution::context);
}

// An asio socket stays bound to the context it was made on, so the descriptor is taken out of the
// old socket and wrapped in a new one on `ex`. A closed socket has no descriptor to hand over.
void Connection::MoveTo(const asio::any_io_executor& ex) {
  if (!socket_.is_open() || LivesOn(ex)) return;
  asio::error_code ec;
  int fd = socket_.release(ec);
  if (ec) return;  // still on its old context, which works, only more slowly
  asio::ip::tcp::socket moved(ex);
  // A bare descriptor does not tell asio its protocol, so the one remembered by Open is passed
  // along.
  moved.assign(protocol_, fd, ec);
  // After the release no object owns the descriptor, and `moved` did not take it; without an
  // explicit close it would leak.
  if (ec) {
    ::close(fd);
    broken_ = true;  // the check before the next command sees a closed socket
    return;
  }
  socket_ = std::move(moved);
}

// The packet is laid out by hand: a three-byte little-endian length of 1, sequence number 0 and
// the command byte. That leaves out_ alone and needs no coroutine. MSG_NOSIGNAL prevents a SIGPIPE
// when the server has already gone.
void Connection::Quit() {
  if (socket_.is_open() && !broken_) {
    // Five bytes on an idle socket: sent at once or not at all, never waited for.
    const uint8_t quit[] = {1, 0, 0, 0, kComQuit};
    (void)::send(socket_.native_handle(), quit, sizeof quit, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  Close();
}

// The detail goes only to the diagnostic line. The caller gets the same text for every cause and
// tells them apart by the fault.
Error Connection::Broken(Error::Fault fault, std::string_view detail) {
  Diagnose(detail);
  Close();
  return Invalid(fault);
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> Connection::Open(
    asio::any_io_executor ex, const Config& cfg) {
  asio::error_code ec;
  // No name lookup takes place: the host must be a numeric address, and "localhost" is the one
  // name accepted, as IPv4 loopback. Any other name fails below as "no such host".
  std::string host = cfg.host == "localhost" ? "127.0.0.1" : cfg.host;
  asio::ip::address addr = asio::ip::make_address(host, ec);
  if (ec) {
    co_return std::unexpected(
        Make(Error::Kind::kConnect, "dial tcp: lookup " + cfg.host + ": no such host"));
  }
  asio::ip::tcp::endpoint ep(addr, cfg.port);
  auto conn = std::make_unique<Connection>(ex);
  conn->protocol_ = ep.protocol();
  auto [cec] = co_await conn->socket_.async_connect(ep, kAwait);
  if (cec) {
    co_return std::unexpected(
        Make(Error::Kind::kConnect,
             "dial tcp " + HostPort(ep) + ": connect: " + text::ErrorMessage(cec)));
  }
  net::ConfigureConnection(conn->socket_);
  auto login = co_await conn->Login(cfg);
  if (!login) {
    Error e = std::move(login.error());
    // A refused login (too many connections, access denied, a node not ready) means no
    // connection, whatever the server's number says.
    if (e.kind == Error::Kind::kServer) e.kind = Error::Kind::kConnect;
    // Other kinds pass unchanged, so a kBadConn from a server that hung up before its greeting can
    // still be retried. Returning destroys `conn`, which closes the socket.
    co_return std::unexpected(std::move(e));
  }
  co_return conn;
}

// Sequence numbers run on through the whole login instead of restarting: the greeting is 0, the
// login reply 1, the server's next packet 2, and so on.
asio::awaitable<std::expected<void, Error>> Connection::Login(const Config& cfg) {
  seq_ = 0;
  auto packet = co_await ReadPacket();
  if (!packet) {
    // Closed before its greeting: nothing happened yet, so the pool may try again.
    if (packet.error().kind == Error::Kind::kBadConn) {
      co_return std::unexpected(BadConn(packet.error().fault));
    }
    co_return std::unexpected(packet.error());
  }
  std::string detail;
  auto greeting = ParseGreeting(*packet, &detail);
  if (!greeting) {
    if (!detail.empty()) Diagnose(detail);
    Close();
    co_return std::unexpected(greeting.error());
  }

  // Both sides must agree: the configuration may switch the single write off, but cannot switch it
  // on for a server whose greeting does not qualify.
  takes_last_prepared_ = cfg.pipeline && greeting->takes_last_prepared;
  Authenticator auth(*greeting, cfg.password);
  std::string method, note;
  std::vector<uint8_t> response;
  if (auto s = auth.Start(method, response, note); !s) {
    Close();
    co_return std::unexpected(s.error());
  }
  if (!note.empty()) Diagnose(note);

  out_.Clear();
  WriteLogin(out_, seq_, *greeting,
             LoginFields{cfg.user, cfg.database, cfg.collation, method, Bytes(response)});
  ++seq_;
  // Flush may report kBadConn here, but once the greeting has arrived a lost connection leaves
  // Login as kInvalid, so it does not count as retryable.
  if (auto w = co_await Flush(); !w) co_return std::unexpected(Invalid(w.error().fault));

  std::vector<uint8_t> send;
  // The number of rounds depends on the authentication method. The loop ends when the
  // authenticator reports success or failure, or when the connection fails.
  while (true) {
    auto p = co_await ReadPacket();
    if (!p) co_return std::unexpected(Invalid(p.error().fault));
    Authenticator::Step step = auth.OnPacket(*p, send);
    switch (step.kind) {
      case Authenticator::Step::Kind::kDone:
        co_return std::expected<void, Error>{};
      case Authenticator::Step::Kind::kRead:
        break;
      case Authenticator::Step::Kind::kSend:
        out_.Clear();
        // The reply takes the number now due, and the increment makes the server's next packet due
        // with the one after it.
        out_.Begin(seq_++);
        out_.PutBytes(send);
        out_.End();
        if (auto w = co_await Flush(); !w) co_return std::unexpected(Invalid(w.error().fault));
        break;
      case Authenticator::Step::Kind::kFail:
        if (!step.detail.empty()) Diagnose(step.detail);
        Close();
        co_return std::unexpected(step.error);
    }
  }
}

// The idle check comes first, so a dead pooled connection is found before anything is sent. On
// success the command is only queued; the caller must still Flush it.
std::expected<void, Error> Connection::StartCommand(Command cmd, Bytes arg) {
  if (auto c = CheckIdle(); !c) return c;
  out_.Clear();
  if (!WriteCommand(out_, cmd, arg)) return std::unexpected(TooLargeToSend());
  // The command is packet 0, so its answer starts at 1.
  seq_ = 1;
  return {};
}

std::expected<void, Error> Connection::CheckIdle() {
  if (!check_before_command_) return {};
  // Cleared before the outcome is known: one MarkReused buys one check, and later commands skip
  // the extra system call.
  check_before_command_ = false;
  std::string cause;
  Error::Fault fault = Error::Fault::kUnsolicitedData;
  // Bytes already taken into the decoder are out of the kernel's sight, so the peek below would
  // miss them.
  if (in_.Buffered() > 0) {
    cause = "unexpected read from socket";
  } else {
    uint8_t b;
    // The peek leaves any byte in place and returns at once. Zero means the server closed its
    // side, a positive count means data nobody asked for, and EAGAIN is the healthy idle case. A
    // socket lost in MoveTo has no valid descriptor and ends in the errno branch.
    ssize_t n = ::recv(socket_.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) {
      cause = "EOF";
      fault = Error::Fault::kConnectionLost;
    } else if (n > 0) {
      cause = "unexpected read from socket";
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      cause = text::ErrorMessage(errno);
      fault = Error::Fault::kConnectionLost;
    }
  }
  if (cause.empty()) return {};
  Diagnose("closing bad idle connection: " + cause);
  Close();
  // Nothing of the command has been sent yet, so kBadConn is right and the pool may retry
  // elsewhere.
  return std::unexpected(BadConn(fault));
}

asio::awaitable<std::expected<void, Error>> Connection::Flush() {
  if (broken_) co_return std::unexpected(BadConn(Error::Fault::kConnectionLost));
  Bytes data = out_.data();
  auto [ec, sent] = co_await net::SendEagerly(socket_, asio::buffer(data.data(), data.size()));
  if (!ec) co_return std::expected<void, Error>{};
  // How much was written decides whether a retry is possible. Of a 40-byte command, 0 bytes sent
  // means the server saw nothing, hence kBadConn; 12 bytes sent means it saw a part, hence
  // kInvalid through Broken.
  if (sent == 0) {
    Close();
    co_return std::unexpected(BadConn(Error::Fault::kConnectionLost));
  }
  co_return std::unexpected(Broken(Error::Fault::kConnectionLost, text::ErrorMessage(ec)));
}

// Returns the next packet, reading from the socket only when the decoder has no whole one. One
// read can bring several packets, so waiting on the socket first could hang with the answer
// already buffered.
asio::awaitable<std::expected<Bytes, Error>> Connection::ReadPacket() {
  while (true) {
    Bytes payload;
    switch (in_.Next(seq_, payload)) {
      case PacketDecoder::Status::kPacket:
        co_return payload;
      case PacketDecoder::Status::kBadSequence:
        co_return std::unexpected(Broken(Error::Fault::kSequenceMismatch,
                                         "commands out of sync: packet sequence number mismatch"));
      case PacketDecoder::Status::kTooLarge:
        co_return std::unexpected(Broken(Error::Fault::kPacketTooLarge, "packet too large"));
      case PacketDecoder::Status::kNeedMore:
        break;
    }
    // Checked only once more bytes are needed, so a packet buffered before the close is still
    // delivered.
    if (broken_) co_return std::unexpected(Invalid(Error::Fault::kConnectionLost));
    std::span<uint8_t> space = in_.Prepare();
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), kAwait);
    if (ec) {
      // Called for its log line and the close; the kInvalid it returns is dropped in favour of the
      // kBadConn below, which callers past the greeting turn back into kInvalid.
      Broken(Error::Fault::kConnectionLost,
             ec == asio::error::eof ? "unexpected EOF" : text::ErrorMessage(ec));
      // Only the greeting read tells the two apart (see Login).
      co_return std::unexpected(BadConn(Error::Fault::kConnectionLost));
    }
    // The bytes may still be less than a packet, so the loop asks the decoder again.
    in_.Commit(n);
  }
}

asio::awaitable<std::expected<uint32_t, Error>> Connection::Prepare(std::string_view sql,
                                                                    size_t param_count) {
  if (auto c = StartCommand(kComStmtPrepare, AsBytes(sql)); !c) {
    co_return std::unexpected(c.error());
  }
  if (auto w = co_await Flush(); !w) {
    // Nothing of a prepare takes effect, so any failure to send it may be retried.
    Close();
    co_return std::unexpected(BadConn(w.error().fault));
  }
  if (auto a = co_await ReadPrepareAnswer(); !a) co_return std::unexpected(a.error());
  // The server refused the text, so there is no statement to close, and the connection stays
  // usable.
  if (prepare_.Failure()) co_return std::unexpected(*prepare_.Failure());
  uint32_t id = prepare_.Ok().statement_id;
  // Records the server's own parameter count, even if this caller passed a different number.
  // Nothing is evicted: once 32 texts are held, a new one is not remembered and keeps taking the
  // two-step path.
  if (known_statements_.size() < kMaxKnownStatements &&
      std::ranges::find(known_statements_, sql, &decltype(known_statements_)::value_type::first) ==
          known_statements_.end()) {
    known_statements_.emplace_back(sql, prepare_.Ok().params);
  }
  // If the server counts 2 placeholders and the caller passed 1, the error reads "expected 2
  // arguments, got 1". The statement exists on the server by now and would stay there for the life
  // of the connection, so it is closed first.
  if (prepare_.Ok().params != param_count) {
    co_await CloseStatement(id);
    co_return std::unexpected(Other("sql: expected " + std::to_string(prepare_.Ok().params) +
                                    " arguments, got " + std::to_string(param_count)));
  }
  co_return id;
}

// Success means only that the answer was read to its end. A refusal by the server is also success
// here, so callers must look at prepare_.Failure().
asio::awaitable<std::expected<void, Error>> Connection::ReadPrepareAnswer() {
  prepare_.Start();
  while (true) {
    auto p = co_await ReadPacket();
    if (!p) co_return std::unexpected(Invalid(p.error().fault));
    PrepareReader::Step step = prepare_.OnPacket(*p);
    if (step == PrepareReader::Step::kFault) {
      co_return std::unexpected(Broken(prepare_.FaultKind(), prepare_.Fault()));
    }
    if (step == PrepareReader::Step::kDone) co_return std::expected<void, Error>{};
  }
}

asio::awaitable<std::expected<void, Error>> Connection::Statement(
    std::string_view sql, std::span<const std::string_view> params, ResultReader::Keep keep,
    size_t max_rows) {
  // A text's first run on a connection takes two round trips, because only Prepare fills the list;
  // later runs can take one. A differing parameter count falls through to Prepare, which reports
  // it.
  if (takes_last_prepared_) {
    auto known =
        std::ranges::find(known_statements_, sql, &decltype(known_statements_)::value_type::first);
    if (known != known_statements_.end() && known->second == params.size()) {
      co_return co_await StatementInOneWrite(sql, params, keep, max_rows);
    }
  }
  auto id = co_await Prepare(sql, params.size());
  if (!id) co_return std::unexpected(id.error());
  co_return co_await Execute(*id, params, keep, max_rows);
}

asio::awaitable<std::expected<void, Error>> Connection::StatementInOneWrite(
    std::string_view sql, std::span<const std::string_view> params, ResultReader::Keep keep,
    size_t max_rows) {
  // StartCommand would queue just one command, so the idle check and the queueing are done
  // separately here.
  if (auto c = CheckIdle(); !c) co_return std::unexpected(c.error());
  out_.Clear();
  if (!WriteCommand(out_, kComStmtPrepare, AsBytes(sql)) ||
      !WriteExecute(out_, kLastPrepared, params)) {
    co_return std::unexpected(TooLargeToSend());
  }
  WriteStatementCommand(out_, kComStmtClose, kLastPrepared);
  seq_ = 1;
  // Nothing written: nothing took effect, and the pool may try again (kBadConn). Part of it
  // written: the execute may have run, so the failure stands.
  if (auto w = co_await Flush(); !w) co_return std::unexpected(w.error());
  // A refused prepare is not returned yet: the server still answers the execute, and that answer
  // must be read too, or the next command would take it for its own.
  if (auto a = co_await ReadPrepareAnswer(); !a) co_return std::unexpected(a.error());
  // The execute is a command of its own, so its answer starts again at 1.
  seq_ = 1;
  auto r = co_await ReadResult(ResultReader::Format::kBinary, keep, max_rows);
  // A failed prepare leaves no statement, so the execute failed too ("unknown prepared
  // statement handler"); the prepare's error is the one that tells why.
  if (r && prepare_.Failure()) co_return std::unexpected(*prepare_.Failure());
  co_return r;
}

asio::awaitable<std::expected<void, Error>> Connection::Execute(
    uint32_t id, std::span<const std::string_view> params, ResultReader::Keep keep,
    size_t max_rows) {
  out_.Clear();
  if (!WriteExecute(out_, id, params)) {
    // The prepared statement exists although its execute cannot be sent. CloseStatement clears
    // out_ first, so nothing of the refused execute goes out.
    co_await CloseStatement(id);
    co_return std::unexpected(TooLargeToSend());
  }
  // The statement's close travels in the same write: the server reads it only after it has sent
  // the execute's whole answer, and it has none of its own, so one write and one wake-up of the
  // server serve both. The server still sees prepare, execute, close, in that order.
  WriteStatementCommand(out_, kComStmtClose, id);
  seq_ = 1;
  // A kBadConn passes through: if nothing of the execute was written, the earlier prepare alone
  // changed no data, and a retry is harmless.
  if (auto w = co_await Flush(); !w) co_return std::unexpected(w.error());
  co_return co_await ReadResult(ResultReader::Format::kBinary, keep, max_rows);
}

// As with ReadPrepareAnswer, success means that the answer is complete, not that the server
// accepted the statement; that is for the caller to read from result_.
asio::awaitable<std::expected<void, Error>> Connection::ReadResult(ResultReader::Format format,
                                                                   ResultReader::Keep keep,
                                                                   size_t max_rows) {
  result_.Start(format, keep, max_rows);
  while (true) {
    auto p = co_await ReadPacket();
    if (!p) co_return std::unexpected(Invalid(p.error().fault));
    switch (result_.OnPacket(*p)) {
      case ResultReader::Step::kNeedPacket:
        break;
      case ResultReader::Step::kDone:
        co_return std::expected<void, Error>{};
      case ResultReader::Step::kFault:
        co_return std::unexpected(Broken(result_.FaultKind(), result_.Fault()));
      case ResultReader::Step::kSendEmpty: {
        // A packet without payload, just its header, under the number now due. The server's answer
        // continues after it, so the loop goes on reading.
        out_.Clear();
        out_.Begin(seq_++);
        out_.End();
        if (auto w = co_await Flush(); !w) co_return std::unexpected(Invalid(w.error().fault));
        break;
      }
    }
  }
}

asio::awaitable<void> Connection::CloseStatement(uint32_t id) {
  // COM_STMT_CLOSE has no answer. A failure to send it leaves the connection broken, which
  // the pool sees; the statement's own result stands.
  out_.Clear();
  WriteStatementCommand(out_, kComStmtClose, id);
  // seq_ is left alone, since no answer follows and the next command sets its own.
  co_await Flush();
}

asio::awaitable<std::expected<std::string, Error>> Connection::QueryRow(
    std::string_view sql, std::span<const std::string_view> params) {
  auto r = co_await Statement(sql, params);
  if (!r) {
    co_return std::unexpected(r.error().kind == Error::Kind::kBadConn ? BadConn(r.error().fault)
                                                                      : r.error());
  }
  // Unlike Exec, this makes no separate check of result_.Failure(); whatever Value() returns,
  // value or error, is the outcome of the call.
  co_return result_.Value();
}

asio::awaitable<std::expected<Rows, Error>> Connection::Query(
    std::string_view sql, std::span<const std::string_view> params, size_t max_rows) {
  auto r = co_await Statement(sql, params, ResultReader::Keep::kAllRows, max_rows);
  if (!r) {
    co_return std::unexpected(r.error().kind == Error::Kind::kBadConn ? BadConn(r.error().fault)
                                                                      : r.error());
  }
  co_return result_.TakeRows();
}

asio::awaitable<std::expected<void, Error>> Connection::Exec(
    std::string_view sql, std::span<const std::string_view> params) {
  auto r = co_await Statement(sql, params);
  if (!r) co_return std::unexpected(r.error());
  // Without this check a statement the server refused, such as an insert of a duplicate key, would
  // look like a success. The connection stays open after such an error.
  if (auto failure = result_.Failure()) co_return std::unexpected(*failure);
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<uint64_t, Error>> Connection::ExecCount(
    std::string_view sql, std::span<const std::string_view> params) {
  auto r = co_await Exec(sql, params);
  if (!r) co_return std::unexpected(std::move(r.error()));
  // result_ still describes the statement just run, as no other command has started since.
  co_return result_.AffectedRows();
}

asio::awaitable<std::expected<std::string, Error>> Connection::QueryRowText(std::string_view sql) {
  if (auto c = StartCommand(kComQuery, AsBytes(sql)); !c) co_return std::unexpected(c.error());
  if (auto w = co_await Flush(); !w) co_return std::unexpected(w.error());
  if (auto r = co_await ReadResult(ResultReader::Format::kText); !r) {
    co_return std::unexpected(r.error());
  }
  co_return result_.Value();
}

// Takes the same steps as QueryRowText, but ends by checking for a server error instead of taking
// a value.
asio::awaitable<std::expected<void, Error>> Connection::ExecText(std::string_view sql) {
  if (auto c = StartCommand(kComQuery, AsBytes(sql)); !c) co_return std::unexpected(c.error());
  if (auto w = co_await Flush(); !w) co_return std::unexpected(w.error());
  if (auto r = co_await ReadResult(ResultReader::Format::kText); !r) {
    co_return std::unexpected(r.error());
  }
  if (auto failure = result_.Failure()) co_return std::unexpected(*failure);
  co_return std::expected<void, Error>{};
}

// The answer is a single packet, so it is judged here without a reader: an error, an OK, or
// anything else, which breaks the connection.
asio::awaitable<std::expected<void, Error>> Connection::Ping() {
  if (auto c = CheckIdle(); !c) co_return std::unexpected(c.error());
  out_.Clear();
  WriteCommand(out_, kComPing);
  seq_ = 1;
  if (auto w = co_await Flush(); !w) co_return std::unexpected(w.error());
  auto p = co_await ReadPacket();
  if (!p) co_return std::unexpected(Invalid(p.error().fault));
  if (IsErr(*p)) {
    Error e = ParseErr(*p);
    // kInvalid means the error packet itself could not be parsed, so the stream is given up. A
    // well-formed server error is returned and leaves the connection open.
    if (e.kind == Error::Kind::kInvalid) {
      co_return std::unexpected(Broken(e.fault, "malformed error packet"));
    }
    co_return std::unexpected(std::move(e));
  }
  if (!IsOk(*p)) {
    co_return std::unexpected(Broken(Error::Fault::kUnexpectedPacket, "malformed answer to ping"));
  }
  OkPacket ok;
  Error::Fault why = Error::Fault::kNone;
  // The parsed fields are not used; parsing serves to catch a malformed OK.
  if (!ParseOk(*p, ok, &why)) co_return std::unexpected(Broken(why, "malformed answer to ping"));
  co_return std::expected<void, Error>{};
}

}  // namespace mysql
