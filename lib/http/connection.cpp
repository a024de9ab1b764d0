// The life of one connection (connection.h): its start on its own executor, the wait for each
// request (WaitForRequest; the reactor operation it starts is in connection_first_bytes.cpp),
// the one end of every connection (Finish), and the server's list of open connections, which a
// drain walks. Beside it, each on the same socket, buffer and per-request state: the request
// loop and the head budget (connection_loop.cpp), the reads and sends of a request
// (connection_io.cpp), the time limits (connection_deadlines.cpp), the per-request state and
// its cache (connection_exchange.h). What needs no connection stands apart: head parsing
// (request_parser), body framing (body_framing), the answer's form (response_writer), the
// fault report (handler_fault).
#include "http/connection.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <typeinfo>
#include <utility>

#include "http/connection_exchange.h"
#include "log/log.h"

namespace http {
namespace {

// How long a persistent connection waits silent after an answer before it looks for a FIN
// that came with the request (Connection::ProbeHalfClose).
constexpr auto kHalfCloseProbe = std::chrono::milliseconds(500);

std::string FormatAddress(const asio::ip::tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string out = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  out.push_back(':');
  out.append(std::to_string(ep.port()));
  return out;
}

}  // namespace

void Connection::ReleaseExchange() {
  Exchange* x = ex_;
  if (x == nullptr) return;
  ex_ = nullptr;
  x->Clear();
  GiveBackExchange(x);
}

void Connection::Start(asio::ip::tcp::socket socket, std::shared_ptr<const ServerShared> shared,
                       std::atomic<int>* count, ConnectionList* list) {
  shared->open.fetch_add(1, std::memory_order_acq_rel);
  std::shared_ptr<Connection> conn;
  try {
    conn = std::make_shared<Connection>(std::move(socket), shared, count, list);
    conn->JoinList();
    auto executor = conn->socket_.get_executor();
    asio::post(executor, [conn] { conn->Guarded([&] { conn->Begin(); }); });
  } catch (...) {
    // Begin never ran, so nothing will count the connection out.
    if (conn) {
      conn->Ended();
    } else {
      // The socket went with the failed construction.
      shared->open.fetch_sub(1, std::memory_order_acq_rel);
      if (shared->observer != nullptr) shared->observer->ConnectionEnded();
    }
    if (count) count->fetch_sub(1, std::memory_order_relaxed);
    throw;
  }
}

Connection::Connection(asio::ip::tcp::socket socket, std::shared_ptr<const ServerShared> shared,
                       std::atomic<int>* count, ConnectionList* list)
    : socket_(std::move(socket)), shared_(std::move(shared)), count_(count), list_(list) {}

Connection::~Connection() {
  // Only when Finish never ran; the budget must not keep a pointer to this.
  if (head_held_ != 0) shared_->head_budget->Hold(*this, 0);
  LeaveDeadlines();
  ReleaseExchange();
}

void Connection::LogEnded(const char* what) {
  try {
    logging::Print("http: connection from " + remote_addr_ + " ended: " + what);
  } catch (...) {
  }
}

void Connection::Begin() {
  asio::error_code ec;
  auto remote = socket_.remote_endpoint(ec);
  if (ec) {
    Finish();
    return;
  }
  remote_addr_ = FormatAddress(remote);
  auto executor = socket_.get_executor();
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  reactor_ = &asio::use_service<asio::detail::reactor>(context);
  JoinDeadlines(context);
  // (target<>() would not do: asio 1.22 hands out a strand's executor as the context's.)
  on_own_thread_ = executor.target_type() == typeid(asio::io_context::executor_type);
  WaitForRequest(false);
}

void Connection::WaitForRequest(bool after_request) {
  // Draining: no next request is waited for (Wake ends a wait that began before the flag).
  if (Draining()) {
    Finish();
    return;
  }
  const Clock::time_point now = Clock::now();
  SetDeadline(now + shared_->options.idle_timeout);
  if (after_request) {
    // The bytes of the request just served may have come with the client's FIN, which the
    // reactor then reports no more (see FirstBytes): looked for once the client has been
    // silent for a while.
    probe_at_ = now + kHalfCloseProbe;
    if (probe_at_ < armed_) Arm(probe_at_);
  }
  AwaitBytes();
}

void Connection::OnFirstBytes(const asio::error_code& ec, Exchange* taken) {
  waiting_ = false;
  if (taken != nullptr) {
    taken->conn = this;
    ex_ = taken;
  }
  // Closed by the idle limit, woken by a drain, or failed, or the client closed between
  // requests: nothing of a request was received, so the connection ends without a word.
  if (ec || stopped_ || !socket_.is_open() || ex_ == nullptr) {
    Finish();
    return;
  }
  probe_at_ = Clock::time_point::max();
  asio::co_spawn(socket_.get_executor(), Serve(shared_from_this()), asio::detached);
}

bool Connection::Idle() const {
  return waiting_ || (in_head_ && ex_ != nullptr && ex_->rpos == ex_->wpos);
}

void Connection::Finish() {
  if (stopped_) return;
  EndHead(true);
  ReleaseExchange();
  stopped_ = true;
  waiting_ = false;
  LeaveDeadlines();
  asio::error_code ec;
  socket_.close(ec);
  Ended();
  if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
}

void Connection::JoinList() {
  std::lock_guard lock(list_->mu);
  next_in_list_ = list_->first;
  if (next_in_list_ != nullptr) next_in_list_->prev_in_list_ = this;
  list_->first = this;
  listed_ = true;
}

void Connection::LeaveList() {
  std::lock_guard lock(list_->mu);
  if (!listed_) return;
  (prev_in_list_ != nullptr ? prev_in_list_->next_in_list_ : list_->first) = next_in_list_;
  if (next_in_list_ != nullptr) next_in_list_->prev_in_list_ = prev_in_list_;
  prev_in_list_ = next_in_list_ = nullptr;
  listed_ = false;
}

void Connection::Ended() {
  LeaveList();
  if (shared_->observer != nullptr) shared_->observer->ConnectionEnded();
  shared_->open.fetch_sub(1, std::memory_order_acq_rel);
}

void Connection::Wake() {
  // Any thread, under the list's lock: the connection stays alive while it is listed.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    // A wait that began before the flag was set waits on; one that begins later sees the flag
    // (WaitForRequest). A head partly received is a request in flight: it goes on.
    if (self->Idle() && !self->stopped_) {
      asio::error_code ec;
      self->socket_.cancel(ec);
    }
  });
}

}  // namespace http
