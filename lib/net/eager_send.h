// Sending a whole message on a TCP socket with as little of the event loop as possible: one
// non-blocking send(2) first, because an answer or a database command nearly always fits the
// socket's send buffer and then needs no round through the event loop; only what is left goes
// out by asio::async_write. Used by the HTTP connection for its answers and by the MySQL
// client for its commands. The send never raises SIGPIPE. One send at a time per socket.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>

namespace net {

struct SendResult {
  asio::error_code error;  // set when not every byte went out
  std::size_t sent = 0;    // bytes that went out before any error
};

asio::awaitable<SendResult> SendEagerly(asio::ip::tcp::socket& socket, asio::const_buffer data);

}  // namespace net
