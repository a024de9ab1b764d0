// The shared TCP connection set-up and the eager send, over real loopback sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <string>

#include "net/eager_send.h"
#include "net/socket_options.h"

namespace {

using asio::ip::tcp;

// Two ends of one loopback connection.
struct Pair {
  // Declared before the sockets because they are built on it and must be destroyed before it is.
  asio::io_context io;
  tcp::socket a{io};
  tcp::socket b{io};
  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Connecting before accepting works on one thread: the kernel completes the handshake for a
    // listening socket and queues the connection. Port 0 above let it choose a free port, which
    // local_endpoint reports.
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
  }
};

int IntOption(tcp::socket& s, int level, int name) {
  // Starting from -1 keeps a failed call from looking like an option that is switched off.
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(s.native_handle(), level, name, &v, &len), 0);
  return v;
}

TEST(ConfigureConnection, SetsNoDelayAndKeepAliveProbes) {
  Pair p;
  // Both options are read as off first, so the later checks prove that ConfigureConnection turned
  // them on.
  EXPECT_EQ(IntOption(p.a, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(IntOption(p.a, SOL_SOCKET, SO_KEEPALIVE), 0);
  net::ConfigureConnection(p.a);
  EXPECT_NE(IntOption(p.a, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(IntOption(p.a, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(IntOption(p.a, IPPROTO_TCP, TCP_KEEPIDLE), net::kKeepAliveSeconds);
  EXPECT_EQ(IntOption(p.a, IPPROTO_TCP, TCP_KEEPINTVL), net::kKeepAliveSeconds);
}

// Runs the sender, and a reader if one is wanted, on one context until both have finished. That is
// why the coroutines may hold references to the locals and arguments here.
net::SendResult Send(Pair& p, const std::string& data, std::string* received) {
  net::SendResult result;
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        result = co_await net::SendEagerly(p.a, asio::buffer(data));
        asio::error_code ignored;
        // Ending the stream is what lets the reader stop: it reads until an error, and without the
        // eof io.run() would not return.
        p.a.shutdown(tcp::socket::shutdown_send, ignored);
      },
      [](std::exception_ptr e) {
        // Rethrowing carries the exception out of io.run() and into the test.
        if (e) std::rethrow_exception(e);
      });
  if (received != nullptr) {
    asio::co_spawn(
        p.io,
        [&]() -> asio::awaitable<void> {
          auto [ec, n] =
              co_await asio::async_read(p.b, asio::dynamic_buffer(*received),
                                        asio::experimental::as_tuple(asio::use_awaitable));
          EXPECT_EQ(ec, asio::error::eof);
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }
  p.io.run();
  return result;
}

TEST(SendEagerly, SendsEveryByteWhetherItFitsTheSendBufferOrNot) {
  // A few bytes go out in the first send(2); 8 MiB cannot, and the rest waits for the reader.
  for (std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{8} << 20}) {
    Pair p;
    std::string data(size, 'x');
    // The repeating alphabet makes bytes that are lost or out of place visible, which a run of
    // equal letters would hide.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
    std::string received;
    net::SendResult r = Send(p, data, &received);
    EXPECT_FALSE(r.error) << size << ": " << r.error.message();
    EXPECT_EQ(r.sent, size);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 8 MiB.
    EXPECT_TRUE(received == data) << size;
  }
}

TEST(SendEagerly, ReportsAConnectionThePeerHasReset) {
  Pair p;
  // The peer closes with a reset, and this end has seen it.
  ::linger hard{1, 0};
  // Lingering for zero seconds makes close send a reset instead of the usual orderly end.
  ASSERT_EQ(::setsockopt(p.b.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  p.b.close();
  char c;
  asio::error_code ec;
  // This read blocks until the reset has arrived. Otherwise the send could still succeed by just
  // filling the local buffer.
  p.a.read_some(asio::buffer(&c, 1), ec);
  ASSERT_TRUE(ec);
  net::SendResult r = Send(p, "lost", nullptr);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.sent, 0u);
}

}  // namespace
