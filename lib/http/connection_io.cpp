// A request's bytes on a connection's socket: more of a head into the exchange's buffer (Fill),
// the body for the handler and the interim 100 before it (ReadBody), what is left of a body
// dropped before the answer's head so the connection can go on (BeforeHead), and the answer
// sent (SendNow, Send). The Exchange offers these to the handler as its Body and the answer
// writer's AnswerTransport; the request loop (connection_loop.cpp) reads heads with Fill.
#include <sys/socket.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <tuple>

#include "http/connection.h"
#include "http/connection_exchange.h"
#include "net/eager_send.h"
#include "net/plain_calls.h"

namespace http {
namespace {

constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);
// Room for a head at the limit plus one more read, so the parser can tell it is over.
constexpr std::size_t kMaxBuffer = kMaxHeadBytes + 16384;
constexpr std::size_t kScratch = 16384;

}  // namespace

asio::awaitable<bool> Connection::Fill(asio::error_code& ec) {
  Exchange& x = *ex_;
  if (!x.buf) {
    if (!x.buf.Allocate(kInitialBuffer)) throw std::bad_alloc();
    x.cap = kInitialBuffer;
  }
  if (x.wpos == x.cap) {
    if (x.rpos > 0) {
      std::memmove(x.buf.get(), x.buf.get() + x.rpos, x.wpos - x.rpos);
      x.wpos -= x.rpos;
      x.rpos = 0;
    } else {
      std::size_t bigger = std::min(x.cap * 2, kMaxBuffer);
      if (bigger <= x.cap) {
        ec = asio::error::no_buffer_space;
        co_return false;
      }
      x.buf.Grow(bigger, x.wpos);
      x.cap = bigger;
    }
  }
  if (in_head_) {
    HoldHead();
    if (Evicted()) {
      ec = asio::error::operation_aborted;
      co_return false;
    }
  }
  const asio::mutable_buffer room = asio::buffer(x.buf.get() + x.wpos, x.cap - x.wpos);
  std::size_t n = 0;
  if (!TryRead(room, ec, n)) std::tie(ec, n) = co_await socket_.async_read_some(room, kUse);
  x.wpos += n;
  co_return !ec;
}

bool Connection::TryRead(asio::mutable_buffer into, asio::error_code& ec, std::size_t& n) {
  for (;;) {
    const ssize_t got =
        net::PlainRecv(socket_.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    if (got > 0) {
      ec = asio::error_code();
      n = static_cast<std::size_t>(got);
      return true;
    }
    n = 0;
    if (got == 0) {
      ec = into.size() == 0 ? asio::error_code() : asio::error_code(asio::error::eof);
      return true;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return false;
    ec = asio::error_code(err, asio::error::get_system_category());
    return true;
  }
}

bool Connection::InputLeftUnread() {
  if (ex_->rpos < ex_->wpos) return true;
  asio::error_code ec;
  return socket_.available(ec) > 0 && !ec;
}

asio::awaitable<std::expected<std::size_t, std::string>> Connection::ReadBody(std::span<char> out,
                                                                              bool send_continue) {
  Exchange& x = *ex_;
  BodyFraming& framing = x.framing;
  if (framing.Failed()) co_return std::unexpected(framing.Error());
  if (framing.Ended()) co_return std::size_t{0};
  if (send_continue && framing.ContinuePending() && !x.writer.HeadFormed()) {
    framing.ContinueSent();
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kUse);
    if (ec) co_return framing.Fail(ec.message());
  }
  if (out.empty()) co_return std::size_t{0};

  for (;;) {
    if (x.rpos < x.wpos) {
      auto step = framing.Take(std::string_view(x.buf.get() + x.rpos, x.wpos - x.rpos), out);
      x.rpos += step.consumed;
      if (framing.Failed()) co_return std::unexpected(framing.Error());
      if (step.produced > 0 || framing.Ended()) co_return step.produced;
    }
    if (!framing.Chunked()) {
      // Nothing is buffered: the bytes go straight to the handler, not through the buffer.
      const asio::mutable_buffer direct =
          asio::buffer(out.data(), framing.DirectReadSize(out.size()));
      asio::error_code ec;
      std::size_t n = 0;
      if (!TryRead(direct, ec, n)) std::tie(ec, n) = co_await socket_.async_read_some(direct, kUse);
      if (ec) co_return framing.Fail(ec == asio::error::eof ? "unexpected EOF" : ec.message());
      framing.Took(n);
      co_return n;
    }
    if (x.rpos == x.wpos) x.rpos = x.wpos = 0;
    asio::error_code ec;
    if (!co_await Fill(ec)) {
      co_return framing.Fail(ec == asio::error::eof ? "unexpected EOF" : ec.message());
    }
  }
}

asio::awaitable<bool> Connection::Send(std::string& bytes) {
  auto sent = co_await net::SendEagerly(socket_, asio::buffer(bytes));
  bytes.clear();
  co_return !sent.error;
}

bool Connection::SendNow(std::string& bytes) {
  // As net::SendEagerly begins: the answer nearly always fits the socket's send buffer.
  ssize_t n = net::PlainSend(socket_.native_handle(), bytes.data(), bytes.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) {
    bytes.erase(0, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    bytes.clear();
    return false;
  }
  return true;
}

std::optional<bool> Connection::BeforeHeadNow() {
  const Exchange& x = *ex_;
  const BodyFraming& framing = x.framing;
  // Draining: this answer is the connection's last; what is left of the body is not read.
  if (Draining() || x.request.close_after_answer || framing.Failed()) return true;
  if (framing.Ended()) return false;
  // Asking for the body now would only waste it; the connection closes instead.
  if (framing.ContinuePending()) return true;
  if (framing.MoreThanLeft(kMaxDrainBytes)) return true;
  return std::nullopt;
}

asio::awaitable<bool> Connection::BeforeHead() {
  if (std::optional<bool> now = BeforeHeadNow()) co_return *now;
  Exchange& x = *ex_;
  if (!x.scratch) x.scratch.reset(new char[kScratch]);
  std::size_t total = 0;
  while (total <= kMaxDrainBytes) {
    std::size_t want = std::min(kScratch, kMaxDrainBytes + 1 - total);
    auto n = co_await ReadBody(std::span<char>(x.scratch.get(), want), false);
    if (!n) co_return true;
    if (*n == 0) co_return false;
    total += *n;
  }
  co_return true;
}

}  // namespace http
