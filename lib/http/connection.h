// One client connection of the server: it owns the socket and the two time limits, and runs
// the request loop (read a head, refuse it or run the handler, finish the answer, drain the
// body, go on while the connection stays persistent). It answers two requests itself, without
// a handler: "OPTIONS *" and an expectation other than 100-continue (417).
//
// A persistent connection spends most of its life waiting for its next request, so what a
// request needs (the read buffer, the head parser, the request, the answer writer, the body's
// framing: an Exchange) is taken from a small per-thread cache when the first bytes of a
// request arrive and given back once nothing more is buffered. The wait itself is a reactor
// operation kept inside this object (FirstBytes), not a suspended coroutine, so a waiting
// connection holds only this object and its place in the time limits' queue.
//
// Everything of one connection runs on its own strand (or on a context run by one thread), so
// the time limits never race the socket. Created by the Server for each accepted socket.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "http/body_framing.h"
#include "http/request.h"
#include "http/request_parser.h"
#include "http/response_writer.h"
#include "http/server.h"

namespace http {

// Request body bytes the server reads and drops after a handler to keep a connection.
inline constexpr std::size_t kMaxDrainBytes = 262144;
// Body bytes read and dropped for "OPTIONS *".
inline constexpr std::size_t kMaxOptionsBodyBytes = 4096;

class Connection final : public std::enable_shared_from_this<Connection>,
                         private HeadBudget::Holder {
 public:
  // Serves `socket` (whose executor is a strand of its own, or a context run by one thread)
  // until the connection ends.
  // `count`, when given, is decremented when the connection ends (also when Start throws,
  // which only running out of memory makes it do). The connection is on `list` (one of
  // shared's lists) while it runs.
  static void Start(asio::ip::tcp::socket socket, std::shared_ptr<const ServerShared> shared,
                    std::atomic<int>* count, ConnectionList* list);

  Connection(asio::ip::tcp::socket socket, std::shared_ptr<const ServerShared> shared,
             std::atomic<int>* count, ConnectionList* list);
  ~Connection() override;

  // For Server::Drain, under the list's lock (which keeps `c` alive): the next connection on
  // the list, and the wake-up that closes the connection now if it waits for its next request.
  static Connection* NextInList(const Connection& c) { return c.next_in_list_; }
  void Wake();

  // One request's state (connection_exchange.h); exists while a request is read or answered, or
  // while bytes of the next one are buffered.
  struct Exchange;

 private:
  using Clock = std::chrono::steady_clock;
  // kMore: the head has begun and more of it must be read; kError: it is malformed.
  enum class HeadRead { kHead, kIdle, kMore, kError, kEnd };
  // The time limits of all connections of one io_context: one heap and one timer (in
  // connection_deadlines.cpp), so that a waiting connection holds no timer of its own.
  struct DeadlineQueue;
  // The wait for the first bytes of the next request: one reactor operation that reads them
  // into an Exchange when the socket becomes readable (connection_first_bytes.cpp says why it is
  // our own).
  struct FirstBytes final : asio::detail::reactor_op {
    FirstBytes();
    static status Perform(asio::detail::reactor_op* base);
    static void Complete(void* owner, asio::detail::operation* base, const asio::error_code&,
                         std::size_t);
    std::shared_ptr<Connection> self;  // while it is pending
    int fd = -1;
    Exchange* taken = nullptr;  // where Perform read the bytes
  };

  // Plain callbacks on the connection's executor, around the waits between requests.
  void Begin();
  // `after_request`: a request was served on this connection before.
  void WaitForRequest(bool after_request);
  void AwaitBytes();
  void OnFirstBytes(const asio::error_code& ec, Exchange* taken);
  // Runs `step`; anything it throws (memory running out, say) ends this connection only.
  template <typename Step>
  void Guarded(Step step);

  // Serves the requests whose bytes have arrived (`self` keeps the connection alive), then
  // waits for the next one or ends the connection.
  asio::awaitable<void> Serve(std::shared_ptr<Connection> self);
  // Begins the next request head from what is buffered: kIdle when nothing of it is, else as
  // ParseBuffered.
  HeadRead StartHead();
  HeadRead ParseBuffered();
  // Reads the rest of a head that has begun: kHead, kError, or kEnd when the connection is to
  // end (after any refusal).
  asio::awaitable<HeadRead> ReadHead();
  asio::awaitable<void> Refuse(HeadError error);
  asio::awaitable<void> AnswerServerOptions();
  asio::awaitable<void> Close(bool linger);
  void JoinList();
  void LeaveList();
  // The end of every connection, once: it leaves the time limits, the socket closes, the request
  // state goes back, and Ended() follows.
  void Finish();
  // The connection is closed for good: it leaves the list and is counted out.
  void Ended();
  bool Draining() const { return shared_->draining.load(std::memory_order_acquire); }
  // Waiting for the first byte of the next request, with nothing of it received.
  bool Idle() const;
  void RunOnFinish();
  void ReleaseExchange();
  void LogEnded(const char* what);

  // Reads what has arrived into `into` at once: true with `ec` and `n` set (eof when the client
  // has closed), false when nothing has arrived and the read must wait. Every read of the
  // request after its first bytes starts here rather than with the reactor: FirstBytes tells
  // the reactor that a short read drained the socket, which is wrong when the client's FIN came
  // with those bytes (no later event would report it).
  bool TryRead(asio::mutable_buffer into, asio::error_code& ec, std::size_t& n);
  asio::awaitable<std::expected<std::size_t, std::string>> ReadBody(std::span<char> out,
                                                                    bool send_continue);
  // Reads more bytes into the buffer; false on end of stream or error (set in `ec`).
  asio::awaitable<bool> Fill(asio::error_code& ec);
  // Whether the client sent bytes that will never be read: closing at once would reset the
  // connection and could destroy the answer before the client reads it.
  bool InputLeftUnread();

  // The head budget (see HeadBudget): what the buffer holds while a head is arriving.
  void HoldHead();
  // The head is complete, refused or abandoned: its account ends. `closing`: the connection
  // ends next, so the buffer goes at once.
  void EndHead(bool closing);
  void OnEviction() override;
  bool Evicted() const { return head_held_ != 0 && EvictionRequested(); }

  // The answer's transport (see AnswerTransport), for the Exchange.
  bool SendNow(std::string& bytes);
  asio::awaitable<bool> Send(std::string& bytes);
  asio::awaitable<bool> BeforeHead();
  std::optional<bool> BeforeHeadNow();

  // The time limits: a moving deadline and the half-close probe, with one place in the
  // context's DeadlineQueue; it moves only when one of them comes earlier than the pending one,
  // so the common path touches no queue.
  void JoinDeadlines(asio::execution_context& context);
  // Out of the queue for good (the connection ends) or until the next Arm.
  void LeaveDeadlines() noexcept;
  void SetDeadline(Clock::time_point deadline);
  void Arm(Clock::time_point at);
  // The queue's wake-up for the place armed as `generation`, on the connection's executor.
  void OnTimer(std::uint64_t generation);
  // Ends the wait for the next request when the client has closed its side.
  void ProbeHalfClose();

  asio::ip::tcp::socket socket_;
  std::shared_ptr<const ServerShared> shared_;
  std::atomic<int>* count_;
  ConnectionList* list_;
  Connection* prev_in_list_ = nullptr;  // the list's, under its lock
  Connection* next_in_list_ = nullptr;
  std::string remote_addr_;
  Exchange* ex_ = nullptr;  // null while the connection waits for a request
  FirstBytes first_bytes_;
  asio::detail::reactor* reactor_ = nullptr;  // the one the socket is registered with
  bool on_own_thread_ = false;  // the executor is a context run by one thread, not a strand
  std::size_t head_held_ = 0;   // what this connection holds against the head budget

  static constexpr std::uint32_t kNoDeadlineSlot = UINT32_MAX;
  DeadlineQueue* deadlines_ = nullptr;             // the context's; set when the connection begins
  std::uint32_t deadline_slot_ = kNoDeadlineSlot;  // its place in the queue's heap
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  Clock::time_point probe_at_ = Clock::time_point::max();  // see ProbeHalfClose
  std::uint64_t generation_ = 0;

  bool listed_ = false;
  bool in_head_ = false;  // a head is being read
  bool waiting_ = false;  // the wait for the next request's first bytes is pending
  // Line ends still to drop before the next head: old clients may follow a POST body with one.
  std::uint8_t skip_line_ends_ = 0;
  bool timed_out_ = false;
  bool stopped_ = false;
};

// In the header, as the steps of connection.cpp, connection_loop.cpp and
// connection_first_bytes.cpp each run under it.
template <typename Step>
void Connection::Guarded(Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    LogEnded(e.what());
    Finish();
  } catch (...) {
    Finish();
  }
}

}  // namespace http
