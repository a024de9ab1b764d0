// The request loop of one connection. About 450 lines, and kept in one file on purpose: every
// step here (reading a head against the head budget, reading and draining the body, sending
// the answer and the interim 100, the two time limits, the answers the server gives itself)
// works on the same socket, buffer and per-request state, which are the connection's own.
// What does not need them stands apart: head parsing (request_parser), body framing
// (body_framing), the answer's form (response_writer), the fault report (handler_fault).
#include "http/connection.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <exception>

#include "http/handler_fault.h"
#include "log/log.h"
#include "net/eager_send.h"

namespace http {
namespace {

constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kInitialBuffer = 4096;
// A buffer grown past this for a huge head is not kept once the head is done with.
constexpr std::size_t kKeepBuffer = 64 * 1024;
// Room for a head at the limit plus one more read, so the parser can tell it is over.
constexpr std::size_t kMaxBuffer = kMaxHeadBytes + 16384;
constexpr std::size_t kScratch = 16384;
constexpr auto kLinger = std::chrono::milliseconds(500);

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

void Connection::Start(asio::ip::tcp::socket socket, std::shared_ptr<const ServerShared> shared,
                       std::atomic<int>* count, ConnectionList* list) {
  shared->open.fetch_add(1, std::memory_order_acq_rel);
  std::shared_ptr<Connection> conn;
  try {
    conn = std::make_shared<Connection>(std::move(socket), shared, count, list);
    conn->JoinList();
    auto executor = conn->socket_.get_executor();
    asio::co_spawn(executor, Run(conn), asio::detached);
  } catch (...) {
    // Run never began, so it will not count the connection out.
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
    : socket_(std::move(socket)),
      shared_(std::move(shared)),
      count_(count),
      list_(list),
      buf_(new char[kInitialBuffer]),
      cap_(kInitialBuffer),
      timer_(socket_.get_executor()) {
  request_.body = &body_;
}

Connection::~Connection() {
  // Only when Run never ran to its end; the budget must not keep a pointer to this.
  if (head_held_ != 0) shared_->head_budget->Hold(*this, 0);
}

asio::awaitable<void> Connection::Run(std::shared_ptr<Connection> self) {
  // A handler's fault is caught where it runs; this is for anything else (memory running
  // out, say), which must end this connection only, never the worker thread.
  try {
    co_await self->Serve();
  } catch (const std::exception& e) {
    try {
      logging::Print("http: connection from " + self->remote_addr_ + " ended: " + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  self->EndHead(true);
  self->stopped_ = true;
  self->timer_.cancel();
  asio::error_code ec;
  self->socket_.close(ec);
  self->Ended();
  if (self->count_) self->count_->fetch_sub(1, std::memory_order_relaxed);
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
  // Any thread, under the list's lock: Run holds the connection while it is listed.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    // A read that began before the flag was set waits on; one that begins later sees the flag
    // (Fill). A head partly received is a request in flight: it goes on.
    if (self->Idle() && !self->stopped_) {
      asio::error_code ec;
      self->socket_.cancel(ec);
    }
  });
}

void Connection::RunOnFinish() {
  // A clean-up step that fails must not take the connection down with it, nor stop the others.
  for (auto& f : request_.on_finish) {
    std::string what;
    try {
      if (f) f();
      continue;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    try {
      logging::Print("http: clean-up after a request from " + remote_addr_ + " failed: " + what);
    } catch (...) {
    }
  }
  request_.on_finish.clear();
}

asio::awaitable<void> Connection::Serve() {
  asio::error_code ec;
  auto remote = socket_.remote_endpoint(ec);
  if (ec) co_return;
  remote_addr_ = FormatAddress(remote);

  for (;;) {
    if (!co_await ReadHead()) co_return;
    SetDeadline(Clock::time_point::max());

    request_.remote_addr = remote_addr_;
    framing_.Start(parser_.Chunked(), request_.content_length);

    const bool http11 = request_.proto_minor >= 1;
    writer_.Reset(AnswerContext{.head = request_.method == "HEAD",
                                .http11 = http11,
                                .close = parser_.WantsClose(),
                                .keep_alive_10 = parser_.WantsKeepAlive10()});

    if (const std::string* expect = request_.headers.Get("Expect")) {
      if (ListHasToken(*expect, "100-continue")) {
        if (http11 && request_.content_length != 0) framing_.ExpectContinue();
      } else if (!expect->empty()) {
        // An expectation the server cannot meet: answered without running any route.
        writer_.Header().Set("Connection", "close");
        writer_.WriteHeader(417);
        if (shared_->observer != nullptr) shared_->observer->Refused(417);
        co_await writer_.Finish();
        co_return;
      }
    }

    bool fault = false;
    std::string what;
    try {
      if (request_.method == "OPTIONS" && request_.target == "*") {
        co_await AnswerServerOptions();
      } else {
        co_await shared_->handler(request_, writer_);
      }
    } catch (const std::exception& e) {
      fault = true;
      what = e.what();
    } catch (...) {
      fault = true;
      what = "unknown exception";
    }
    if (fault) {
      logging::Print(HandlerFaultEntry(remote_addr_, what));
      writer_.Abandon();
      RunOnFinish();
      co_return;
    }
    if (request_.raw_query.find(';') != std::string::npos) {
      logging::Print(
          "http: the URL query holds a semicolon, which no longer separates query parameters; "
          "parts of the query may be dropped when it is parsed");
    }

    bool sent = co_await writer_.Finish();
    RunOnFinish();
    if (!sent) co_return;
    bool close = writer_.MustClose() || framing_.Failed() || request_.close_after_answer ||
                 !framing_.Ended();
    if (close) {
      co_await Close(framing_.MayBeArriving() || InputLeftUnread());
      co_return;
    }
    last_was_post_ = request_.method == "POST";
  }
}

asio::awaitable<bool> Connection::ReadHead() {
  parser_.Reset();
  request_.Reset();
  if (rpos_ == wpos_) {
    rpos_ = wpos_ = 0;
    if (cap_ > kKeepBuffer) {
      // A huge head is rare; do not keep its buffer for the rest of the connection.
      buf_.reset(new char[kInitialBuffer]);
      cap_ = kInitialBuffer;
    }
  }
  SetDeadline(Clock::now() + shared_->options.idle_timeout);
  std::size_t skip = last_was_post_ ? 4 : 0;
  bool head_clock = false;
  in_head_ = true;
  for (;;) {
    // Old clients may follow a POST body with a stray line end.
    while (skip > 0 && rpos_ < wpos_ && (buf_[rpos_] == '\r' || buf_[rpos_] == '\n')) {
      ++rpos_;
      --skip;
    }
    if (rpos_ < wpos_) {
      skip = 0;
      auto status = parser_.Parse(std::string_view(buf_.get() + rpos_, wpos_ - rpos_), request_);
      if (status == RequestParser::Status::kDone) {
        rpos_ += parser_.HeadSize();
        EndHead(false);
        co_return true;
      }
      if (status == RequestParser::Status::kError) {
        EndHead(true);
        co_await Refuse(parser_.Error());
        co_return false;
      }
      if (!head_clock) {
        // The head has begun: from now on it must arrive in full within the header timeout.
        head_clock = true;
        SetDeadline(Clock::now() + shared_->options.header_timeout);
      }
    }
    asio::error_code ec;
    const bool filled = co_await Fill(ec);
    if (Evicted()) {
      // The heads arriving hold more than the server allows, this one among the most.
      EndHead(true);
      co_await Refuse(HeadError::kTooLarge);
      co_return false;
    }
    if (!filled) {
      // A head cut off partway is malformed; a close before any byte is a quiet goodbye.
      const bool cut_off = !timed_out_ && ec == asio::error::eof && rpos_ < wpos_;
      EndHead(true);
      if (cut_off) co_await Refuse(HeadError::kBadRequest);
      co_return false;
    }
  }
}

void Connection::HoldHead() {
  // A buffer kept from an earlier request is not charged for a head that would fit the first
  // one: a connection with the usual small heads never takes the budget's lock.
  const std::size_t held = wpos_ - rpos_ >= kInitialBuffer ? cap_ : 0;
  if (held == head_held_) return;
  head_held_ = held;
  shared_->head_budget->Hold(*this, held);
}

void Connection::EndHead(bool closing) {
  in_head_ = false;
  if (head_held_ != 0) {
    head_held_ = 0;
    shared_->head_budget->Hold(*this, 0);
  }
  if (cap_ <= kInitialBuffer) return;
  const std::size_t left = wpos_ - rpos_;
  if (closing) {
    buf_.reset();
    cap_ = rpos_ = wpos_ = 0;
  } else if (cap_ > kKeepBuffer && left <= kInitialBuffer) {
    // What follows the head (the start of a body) fits the usual buffer: the big one goes now,
    // not when the request is over, so a slow body does not keep it.
    std::unique_ptr<char[]> small(new char[kInitialBuffer]);
    std::memcpy(small.get(), buf_.get() + rpos_, left);
    buf_ = std::move(small);
    cap_ = kInitialBuffer;
    rpos_ = 0;
    wpos_ = left;
  }
}

void Connection::OnEviction() {
  // Any thread, under the budget's lock. A connection already being destroyed gives up its
  // account in its destructor.
  auto self = weak_from_this().lock();
  if (!self) return;
  auto executor = socket_.get_executor();
  asio::post(executor, [self = std::move(self)] {
    // The read a head waits on ends, and ReadHead refuses the head. The request may have
    // come in whole meanwhile (its account ended, and with it the eviction).
    if (self->in_head_ && self->Evicted()) {
      asio::error_code ec;
      self->socket_.cancel(ec);
    }
  });
}

asio::awaitable<bool> Connection::Fill(asio::error_code& ec) {
  if (wpos_ == cap_) {
    if (rpos_ > 0) {
      std::memmove(buf_.get(), buf_.get() + rpos_, wpos_ - rpos_);
      wpos_ -= rpos_;
      rpos_ = 0;
    } else {
      std::size_t bigger = std::min(cap_ * 2, kMaxBuffer);
      if (bigger <= cap_) {
        ec = asio::error::no_buffer_space;
        co_return false;
      }
      std::unique_ptr<char[]> grown(new char[bigger]);
      std::memcpy(grown.get(), buf_.get(), wpos_);
      buf_ = std::move(grown);
      cap_ = bigger;
    }
  }
  if (in_head_) {
    HoldHead();
    if (Evicted()) {
      ec = asio::error::operation_aborted;
      co_return false;
    }
    // Draining: no next request is waited for (Wake ends a wait that began before the flag).
    if (Idle() && Draining()) {
      ec = asio::error::operation_aborted;
      co_return false;
    }
  }
  auto [err, n] =
      co_await socket_.async_read_some(asio::buffer(buf_.get() + wpos_, cap_ - wpos_), kUse);
  wpos_ += n;
  ec = err;
  co_return !err;
}

asio::awaitable<void> Connection::Refuse(HeadError error) {
  std::string answer = RefusalAnswer(error);
  if (shared_->observer != nullptr) {
    // "HTTP/1.1 400 ...": the status is the second word.
    int status = 0;
    for (std::size_t i = 9; i < 12 && i < answer.size(); ++i)
      status = status * 10 + (answer[i] - '0');
    shared_->observer->Refused(status);
  }
  co_await asio::async_write(socket_, asio::buffer(answer), kUse);
  // The client may still be sending its oversized head: closing at once would reset the
  // connection and could destroy the answer before it is read.
  co_await Close(error == HeadError::kTooLarge);
}

asio::awaitable<void> Connection::Close(bool linger) {
  asio::error_code ec;
  if (linger) {
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    asio::steady_timer wait(socket_.get_executor(), kLinger);
    co_await wait.async_wait(kUse);
  }
  socket_.close(ec);
}

bool Connection::InputLeftUnread() {
  if (rpos_ < wpos_) return true;
  asio::error_code ec;
  return socket_.available(ec) > 0 && !ec;
}

asio::awaitable<void> Connection::AnswerServerOptions() {
  writer_.Header().Set("Content-Length", "0");
  if (request_.content_length == 0) co_return;
  char sink[1024];
  std::size_t total = 0;
  while (total <= kMaxOptionsBodyBytes) {
    auto n = co_await ReadBody(std::span<char>(sink, sizeof sink), true);
    if (!n || *n == 0) co_return;
    total += *n;
  }
  // More than the server will read for this: refuse the rest by closing.
  request_.close_after_answer = true;
  writer_.Header().Set("Connection", "close");
}

asio::awaitable<std::expected<std::size_t, std::string>> Connection::ReadBody(std::span<char> out,
                                                                              bool send_continue) {
  if (framing_.Failed()) co_return std::unexpected(framing_.Error());
  if (framing_.Ended()) co_return std::size_t{0};
  if (send_continue && framing_.ContinuePending() && !writer_.HeadFormed()) {
    framing_.ContinueSent();
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kUse);
    if (ec) co_return framing_.Fail(ec.message());
  }
  if (out.empty()) co_return std::size_t{0};

  for (;;) {
    if (rpos_ < wpos_) {
      auto step = framing_.Take(std::string_view(buf_.get() + rpos_, wpos_ - rpos_), out);
      rpos_ += step.consumed;
      if (framing_.Failed()) co_return std::unexpected(framing_.Error());
      if (step.produced > 0 || framing_.Ended()) co_return step.produced;
    }
    if (!framing_.Chunked()) {
      // Nothing is buffered: the bytes go straight to the handler, not through the buffer.
      auto [ec, n] = co_await socket_.async_read_some(
          asio::buffer(out.data(), framing_.DirectReadSize(out.size())), kUse);
      if (ec) co_return framing_.Fail(ec == asio::error::eof ? "unexpected EOF" : ec.message());
      framing_.Took(n);
      co_return n;
    }
    if (rpos_ == wpos_) rpos_ = wpos_ = 0;
    asio::error_code ec;
    if (!co_await Fill(ec)) {
      co_return framing_.Fail(ec == asio::error::eof ? "unexpected EOF" : ec.message());
    }
  }
}

asio::awaitable<bool> Connection::Send(std::string& bytes) {
  auto sent = co_await net::SendEagerly(socket_, asio::buffer(bytes));
  bytes.clear();
  co_return !sent.error;
}

asio::awaitable<bool> Connection::BeforeHead() {
  // Draining: this answer is the connection's last; what is left of the body is not read.
  if (Draining() || request_.close_after_answer || framing_.Failed()) co_return true;
  if (framing_.Ended()) co_return false;
  // Asking for the body now would only waste it; the connection closes instead.
  if (framing_.ContinuePending()) co_return true;
  if (framing_.MoreThanLeft(kMaxDrainBytes)) co_return true;
  if (!scratch_) scratch_.reset(new char[kScratch]);
  std::size_t total = 0;
  while (total <= kMaxDrainBytes) {
    std::size_t want = std::min(kScratch, kMaxDrainBytes + 1 - total);
    auto n = co_await ReadBody(std::span<char>(scratch_.get(), want), false);
    if (!n) co_return true;
    if (*n == 0) co_return false;
    total += *n;
  }
  co_return true;
}

void Connection::SetDeadline(Clock::time_point deadline) {
  deadline_ = deadline;
  if (deadline < armed_) Arm(deadline);
}

void Connection::Arm(Clock::time_point at) {
  armed_ = at;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), generation = ++generation_](
                        const asio::error_code&) { self->OnTimer(generation); });
}

void Connection::OnTimer(std::uint64_t generation) {
  if (generation != generation_ || stopped_) return;
  armed_ = Clock::time_point::max();
  if (deadline_ == Clock::time_point::max()) return;
  if (Clock::now() >= deadline_) {
    timed_out_ = true;
    asio::error_code ec;
    socket_.close(ec);
    return;
  }
  Arm(deadline_);
}

}  // namespace http
