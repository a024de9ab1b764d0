/*
 * Tries one non-blocking send, then lets asio write what the kernel did not take, summing both
 * counts.
 */
#include "net/eager_send.h"

#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>

#include "net/plain_calls.h"

namespace net {

asio::awaitable<SendResult> SendEagerly(asio::ip::tcp::socket& socket, asio::const_buffer data) {
  SendResult r;
  ssize_t n =
      PlainSend(socket.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) r.sent = static_cast<std::size_t>(n);
  if (r.sent == data.size()) co_return r;
  // A full buffer or an interrupted call falls through with r.sent at 0, so async_write sends
  // everything.
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    r.error = asio::error_code(errno, asio::system_category());
    co_return r;
  }
  // as_tuple returns the error instead of throwing, which keeps m.
  auto [ec, m] = co_await asio::async_write(socket, data + r.sent,
                                            asio::experimental::as_tuple(asio::use_awaitable));
  r.error = ec;
  r.sent += m;
  co_return r;
}

}  // namespace net
