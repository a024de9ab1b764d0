// One client connection of the server: it owns the socket, the read buffer, the head parser,
// the request body's framing (http/body_framing.h), the answer writer and the two time limits,
// and runs the request loop (read a head, refuse it or run the handler, finish the answer,
// drain the body, go on while the connection stays persistent). It answers two requests
// itself, without a handler: "OPTIONS *" and an expectation other than 100-continue (417).
// Everything of one connection runs on its own strand (or on a context run by one thread), so
// the timer never races the socket. Created by the Server for each accepted socket.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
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
                         private AnswerTransport,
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

 private:
  using Clock = std::chrono::steady_clock;

  // The body of the current request as the handler reads it.
  class ConnectionBody final : public Body {
   public:
    explicit ConnectionBody(Connection& c) : c_(c) {}
    asio::awaitable<std::expected<std::size_t, std::string>> Read(std::span<char> out) override {
      return c_.ReadBody(out, true);
    }

   private:
    Connection& c_;
  };

  static asio::awaitable<void> Run(std::shared_ptr<Connection> self);
  asio::awaitable<void> Serve();
  // Reads the next request head; false when the connection is to end (after any refusal).
  asio::awaitable<bool> ReadHead();
  asio::awaitable<void> Refuse(HeadError error);
  asio::awaitable<void> AnswerServerOptions();
  asio::awaitable<void> Close(bool linger);
  void JoinList();
  void LeaveList();
  // The connection is closed for good: it leaves the list and is counted out.
  void Ended();
  bool Draining() const { return shared_->draining.load(std::memory_order_acquire); }
  // Waiting for the first byte of the next request, with nothing of it received.
  bool Idle() const { return in_head_ && rpos_ == wpos_; }
  void RunOnFinish();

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

  // AnswerTransport
  asio::awaitable<bool> Send(std::string& bytes) override;
  asio::awaitable<bool> BeforeHead() override;

  // The time limits: one timer and a moving deadline; the timer is re-armed only when a
  // deadline comes earlier than the pending wait, so the common path touches no timer.
  void SetDeadline(Clock::time_point deadline);
  void Arm(Clock::time_point at);
  void OnTimer(std::uint64_t generation);

  asio::ip::tcp::socket socket_;
  std::shared_ptr<const ServerShared> shared_;
  std::atomic<int>* count_;
  ConnectionList* list_;
  Connection* prev_in_list_ = nullptr;  // the list's, under its lock
  Connection* next_in_list_ = nullptr;
  bool listed_ = false;
  std::string remote_addr_;

  // Bytes received and not yet used are buf_[rpos_, wpos_).
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t rpos_ = 0;
  std::size_t wpos_ = 0;
  bool in_head_ = false;       // a head is being read
  std::size_t head_held_ = 0;  // what this connection holds against the head budget

  RequestParser parser_;
  Request request_;
  ConnectionBody body_{*this};
  AnswerWriter writer_{*this};
  bool last_was_post_ = false;

  BodyFraming framing_;              // the current request's body
  std::unique_ptr<char[]> scratch_;  // where drained bytes go

  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  std::uint64_t generation_ = 0;
  bool timed_out_ = false;
  bool stopped_ = false;
};

}  // namespace http
