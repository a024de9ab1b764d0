// The wait for the first bytes of a connection's next request (Connection::FirstBytes),
// started by Connection::AwaitBytes each time the connection waits for a request; it hands
// the connection an Exchange holding those bytes (connection_exchange.h).
#include <sys/socket.h>

#include <asio/dispatch.hpp>
#include <asio/version.hpp>
#include <cerrno>
#include <utility>

#include "http/connection.h"
#include "http/connection_exchange.h"
#include "net/plain_calls.h"

namespace http {
namespace {

// The socket's registration with its reactor, which asio keeps protected.
struct SocketAccess : asio::ip::tcp::socket {
  static auto& Impl(asio::ip::tcp::socket& s) {
    return (s.*(&SocketAccess::impl_)).get_implementation();
  }
};

}  // namespace

// The wait for a request's first bytes is a reactor operation of our own, for what asio 1.22
// does not offer: its async_wait re-arms the descriptor in epoll (an epoll_ctl per request) and
// its reads are tried at once (a recv that fails with EAGAIN after every answer). This one is
// started with a read tried at once only when the reactor has seen the socket readable since
// the last read drained it, and then reads the bytes itself when they come, as a short read
// tells the reactor that the socket is drained. So between two requests a persistent
// connection costs the recv that brings the next request and nothing else, as the socket is
// registered once, edge-triggered, when it is accepted. The operation lives inside the
// connection and takes an Exchange only once bytes have arrived.
// What a short read cannot tell is a FIN that arrived with the bytes: no later event reports
// it. So every later read of the request is tried at once (TryRead), and a connection that
// stays silent after an answer looks for the FIN once (ProbeHalfClose).
#if !defined(ASIO_HAS_EPOLL) || ASIO_VERSION < 102200 || ASIO_VERSION >= 102300
#error "Connection::FirstBytes is written against asio 1.22's epoll reactor: check it anew"
#endif

Connection::FirstBytes::FirstBytes()
    : asio::detail::reactor_op(asio::error_code(), &FirstBytes::Perform, &FirstBytes::Complete) {}

asio::detail::reactor_op::status Connection::FirstBytes::Perform(asio::detail::reactor_op* base) {
  auto* op = static_cast<FirstBytes*>(base);
  Exchange* x = TakeCachedExchange();
  if (x == nullptr) {
    op->ec_ = asio::error::no_memory;
    return done;
  }
  for (;;) {
    const ssize_t n = net::PlainRecv(op->fd, x->buf.get(), x->cap, MSG_DONTWAIT);
    if (n > 0) {
      x->rpos = 0;
      x->wpos = static_cast<std::size_t>(n);
      op->taken = x;
      op->bytes_transferred_ = x->wpos;
      // A short read leaves the socket drained: the reactor tries no read at once until it
      // sees new bytes.
      return x->wpos < x->cap ? done_and_exhausted : done;
    }
    const int err = errno;
    if (n < 0 && err == EINTR) continue;
    GiveBackExchange(x);
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return not_done;
    op->ec_ = n == 0 ? asio::error_code(asio::error::eof)
                     : asio::error_code(err, asio::error::get_system_category());
    return done_and_exhausted;
  }
}

void Connection::FirstBytes::Complete(void* owner, asio::detail::operation* base,
                                      const asio::error_code&, std::size_t) {
  auto* op = static_cast<FirstBytes*>(base);
  std::shared_ptr<Connection> self = std::move(op->self);
  Exchange* taken = std::exchange(op->taken, nullptr);
  const asio::error_code ec = op->ec_;
  if (owner == nullptr) {
    // The context is being destroyed with the wait pending.
    delete taken;
    return;
  }
  Connection& c = *self;
  if (c.on_own_thread_) {
    c.Guarded([&] { c.OnFirstBytes(ec, taken); });
    return;
  }
  // On a strand: the rest runs there, as every other step of the connection does.
  asio::dispatch(c.socket_.get_executor(), [self = std::move(self), ec, taken] {
    Connection& conn = *self;
    conn.Guarded([&] { conn.OnFirstBytes(ec, taken); });
  });
}

void Connection::AwaitBytes() {
  FirstBytes& op = first_bytes_;
  op.ec_ = asio::error_code();
  op.bytes_transferred_ = 0;
  op.fd = socket_.native_handle();
  op.self = shared_from_this();
  waiting_ = true;
  auto& impl = SocketAccess::Impl(socket_);
  // A closed socket (no registration) completes at once with an error.
  reactor_->start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, &op, false,
                     true);
}

}  // namespace http
