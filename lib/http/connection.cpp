#include "http/connection.h"

#include <execinfo.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "log/log.h"

namespace http {
namespace {

constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kInitialBuffer = 4096;
// A buffer grown past this for a huge head is not kept once the head is done with.
constexpr std::size_t kKeepBuffer = 64 * 1024;
// Room for a head at the limit plus one more read, so the parser can tell it is over.
constexpr std::size_t kMaxBuffer = kMaxHeadBytes + 16384;
constexpr std::size_t kScratch = 16384;
constexpr std::size_t kMaxTrace = 64 * 1024;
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

// A listing of the calling thread's frames, at most kMaxTrace bytes.
std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && names != nullptr; ++i) {
    std::string_view line = names[i];
    if (out.size() + line.size() + 1 > kMaxTrace) break;
    out.append(line);
    out.push_back('\n');
  }
  std::free(names);
  return out;
}

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

void Connection::Start(asio::ip::tcp::socket socket, std::shared_ptr<const ServerShared> shared,
                       std::atomic<int>* count) {
  try {
    auto conn = std::make_shared<Connection>(std::move(socket), std::move(shared), count);
    auto executor = conn->socket_.get_executor();
    asio::co_spawn(executor, Run(std::move(conn)), asio::detached);
  } catch (...) {
    // Run never began, so it will not count the connection out.
    if (count) count->fetch_sub(1, std::memory_order_relaxed);
    throw;
  }
}

Connection::Connection(asio::ip::tcp::socket socket, std::shared_ptr<const ServerShared> shared,
                       std::atomic<int>* count)
    : socket_(std::move(socket)),
      shared_(std::move(shared)),
      count_(count),
      buf_(new char[kInitialBuffer]),
      cap_(kInitialBuffer),
      timer_(socket_.get_executor()) {}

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
  if (self->count_) self->count_->fetch_sub(1, std::memory_order_relaxed);
}

void Connection::ResetRequest() {
  Request& r = request_;
  r.method.clear();
  r.target.clear();
  r.proto.clear();
  r.proto_major = 1;
  r.proto_minor = 1;
  r.scheme.clear();
  r.authority.clear();
  r.path.clear();
  r.raw_path.clear();
  r.raw_query.clear();
  r.has_query = false;
  r.headers.Clear();
  r.host.clear();
  r.content_length = 0;
  r.vars.clear();
  r.body = &body_;
  r.form.reset();
  r.close_after_answer = false;
  r.on_finish.clear();
}

void Connection::RunOnFinish() {
  for (auto& f : request_.on_finish) {
    try {
      if (f) f();
    } catch (...) {
      // A clean-up step that fails must not take the connection down with it.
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
    body_chunked_ = parser_.Chunked();
    body_remaining_ = body_chunked_ ? -1 : request_.content_length;
    decoder_ = ChunkedDecoder();
    body_eof_ = !body_chunked_ && body_remaining_ == 0;
    body_failed_ = false;
    body_error_.clear();
    continue_sent_ = false;
    expect_continue_ = false;

    const bool http11 = request_.proto_minor >= 1;
    writer_.Reset(AnswerContext{.head = request_.method == "HEAD",
                                .http11 = http11,
                                .close = parser_.WantsClose(),
                                .keep_alive_10 = parser_.WantsKeepAlive10()});

    if (const std::string* expect = request_.headers.Get("Expect")) {
      if (HasToken(*expect, "100-continue")) {
        expect_continue_ = http11 && request_.content_length != 0;
      } else if (!expect->empty()) {
        // An expectation the server cannot meet: answered without running any route.
        writer_.Header().Set("Connection", "close");
        writer_.WriteHeader(417);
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
      ReportHandlerFault(what);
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
    bool close = writer_.MustClose() || body_failed_ || request_.close_after_answer || !body_eof_;
    if (close) {
      co_await Close(BodyLeftUnread() || InputLeftUnread());
      co_return;
    }
    last_was_post_ = request_.method == "POST";
  }
}

asio::awaitable<bool> Connection::ReadHead() {
  parser_.Reset();
  ResetRequest();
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
  }
  auto [err, n] =
      co_await socket_.async_read_some(asio::buffer(buf_.get() + wpos_, cap_ - wpos_), kUse);
  wpos_ += n;
  ec = err;
  co_return !err;
}

asio::awaitable<void> Connection::Refuse(HeadError error) {
  std::string answer = RefusalAnswer(error);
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

bool Connection::BodyLeftUnread() const {
  if (body_eof_ || body_failed_) return false;
  // A client that waits for "100 Continue" has not sent its body.
  return !(expect_continue_ && !continue_sent_);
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

void Connection::ReportHandlerFault(std::string_view what) {
  std::string entry = "http: panic serving ";
  entry.append(remote_addr_);
  entry.append(": ");
  entry.append(what);
  entry.push_back('\n');
  entry.append(StackTrace());
  logging::Print(entry);
}

std::expected<std::size_t, std::string> Connection::FailBody(std::string text) {
  body_failed_ = true;
  body_error_ = std::move(text);
  return std::unexpected(body_error_);
}

asio::awaitable<std::expected<std::size_t, std::string>> Connection::ReadBody(std::span<char> out,
                                                                              bool send_continue) {
  if (body_failed_) co_return std::unexpected(body_error_);
  if (body_eof_) co_return std::size_t{0};
  if (send_continue && expect_continue_ && !continue_sent_ && !writer_.HeadFormed()) {
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kUse);
    if (ec) co_return FailBody(ec.message());
  }
  if (out.empty()) co_return std::size_t{0};

  if (!body_chunked_) {
    std::size_t want = out.size();
    if (static_cast<std::uint64_t>(body_remaining_) < want) {
      want = static_cast<std::size_t>(body_remaining_);
    }
    std::size_t got = 0;
    if (rpos_ < wpos_) {
      got = std::min(want, wpos_ - rpos_);
      std::memcpy(out.data(), buf_.get() + rpos_, got);
      rpos_ += got;
    } else {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), want), kUse);
      if (ec) co_return FailBody(ec == asio::error::eof ? "unexpected EOF" : ec.message());
      got = n;
    }
    body_remaining_ -= static_cast<std::int64_t>(got);
    if (body_remaining_ == 0) body_eof_ = true;
    co_return got;
  }

  for (;;) {
    if (rpos_ < wpos_) {
      auto step = decoder_.Decode(std::string_view(buf_.get() + rpos_, wpos_ - rpos_), out);
      rpos_ += step.consumed;
      if (step.status == ChunkedDecoder::Status::kError) co_return FailBody(decoder_.ErrorText());
      if (step.status == ChunkedDecoder::Status::kDone) body_eof_ = true;
      if (step.produced > 0 || body_eof_) co_return step.produced;
    }
    if (rpos_ == wpos_) rpos_ = wpos_ = 0;
    asio::error_code ec;
    if (!co_await Fill(ec)) {
      co_return FailBody(ec == asio::error::eof ? "unexpected EOF" : ec.message());
    }
  }
}

asio::awaitable<bool> Connection::Send(std::string& bytes) {
  // An answer nearly always fits the socket's send buffer: written here at once, it needs no
  // round through the event loop. Only what is left goes the asynchronous way.
  std::size_t sent = 0;
  ssize_t n =
      ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) sent = static_cast<std::size_t>(n);
  bool ok = true;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    ok = false;
  } else if (sent < bytes.size()) {
    auto [ec, m] = co_await asio::async_write(
        socket_, asio::buffer(bytes.data() + sent, bytes.size() - sent), kUse);
    ok = !ec;
  }
  bytes.clear();
  co_return ok;
}

asio::awaitable<bool> Connection::BeforeHead() {
  if (request_.close_after_answer || body_failed_) co_return true;
  if (body_eof_) co_return false;
  // Asking for the body now would only waste it; the connection closes instead.
  if (expect_continue_ && !continue_sent_) co_return true;
  if (!body_chunked_ && static_cast<std::uint64_t>(body_remaining_) > kMaxDrainBytes) {
    co_return true;
  }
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
