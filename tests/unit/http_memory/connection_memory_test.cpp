// What the server allocates to answer a request and what it holds for each persistent
// connection waiting for its next request, counted exactly (counting.h). The server runs on a
// context that the test's own thread drives, which is also its one worker (as in the service:
// no strand per connection), and the clients are plain sockets on the same thread that
// allocate nothing while counting, so the figures are the server's alone and the same on every
// run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "counting.h"
#include "http/router.h"
#include "http/server.h"

namespace {

using memory_testing::Counting;

// An unknown path: the router's 404, which needs nothing but the HTTP layer.
constexpr std::string_view kRequest = "GET /no/such/page HTTP/1.1\r\nHost: t\r\n\r\n";
constexpr std::string_view kAnswerEnd = "\r\n\r\n404 page not found\n";

class Harness {
 public:
  Harness() : server_(io_, {&io_}, router_.AsHandler(), Options()) {
    ok_ = server_.Listen().has_value();
    if (ok_) asio::co_spawn(io_, server_.Serve(), asio::detached);
  }
  ~Harness() {
    for (int fd : fds_) close(fd);
    server_.Stop();
    io_.run_for(std::chrono::seconds(5));
  }

  bool ok() const { return ok_; }

  // A new client connection; -1 when it cannot connect. Call with room reserved in fds_.
  int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server_.Port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fds_.push_back(fd);
    return fd;
  }

  // Sends `request` on `fd` and runs the server until the answer has arrived whole and the
  // server has nothing left to do; false when no answer came.
  bool Exchange(int fd, std::string_view request) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return false;
    }
    std::array<char, 4096> got;
    std::size_t n = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < give_up) {
      if (io_.poll() == 0) io_.run_one_for(std::chrono::milliseconds(10));
      ssize_t r = recv(fd, got.data() + n, got.size() - n, MSG_DONTWAIT);
      if (r == 0) return false;
      if (r > 0) n += static_cast<std::size_t>(r);
      if (std::string_view(got.data(), n).ends_with(kAnswerEnd)) {
        while (io_.poll() != 0) {
        }
        return true;
      }
    }
    return false;
  }

  std::vector<int>& fds() { return fds_; }

 private:
  static http::ServerOptions Options() {
    http::ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    return o;
  }

  asio::io_context io_{1};
  http::Router router_;
  http::Server server_;
  bool ok_ = false;
  std::vector<int> fds_;
};

// The allocations of one 404 answer on a persistent connection, once the thread's caches are
// warm. (The Date text is formatted anew once a second, so a run may count one more in all.)
TEST(ConnectionMemory, AllocationsPerAnswer) {
  Harness h;
  ASSERT_TRUE(h.ok());
  h.fds().reserve(4);
  int fd = h.Connect();
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(h.Exchange(fd, kRequest));
  constexpr int kRequests = 64;
  std::int64_t calls = 0;
  {
    Counting counting;
    for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(h.Exchange(fd, kRequest));
    calls = counting.Calls();
  }
  const std::int64_t per_answer = calls / kRequests;
  RecordProperty("allocations_per_answer", std::to_string(per_answer));
  std::printf("allocations per 404 answer: %lld (%lld for %d)\n",
              static_cast<long long>(per_answer), static_cast<long long>(calls), kRequests);
  EXPECT_LE(per_answer, 16);
}

// The heap that a persistent connection holds while it waits for its next request, after one
// answered request: the connection's own objects, the pending waits and whatever is kept from
// the request.
TEST(ConnectionMemory, HeldPerIdleConnection) {
  Harness h;
  ASSERT_TRUE(h.ok());
  constexpr int kWarm = 2;
  constexpr int kIdle = 100;
  h.fds().reserve(kWarm + kIdle);
  // Connections that stay open, so that the reactor and the thread's caches are warm and no
  // freed descriptor state waits to be reused by the counted ones.
  for (int i = 0; i < kWarm; ++i) ASSERT_TRUE(h.Exchange(h.Connect(), kRequest));
  std::int64_t live = 0;
  {
    Counting counting;
    for (int i = 0; i < kIdle; ++i) {
      int fd = h.Connect();
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(h.Exchange(fd, kRequest));
    }
    live = counting.Live();
  }
  const std::int64_t per_connection = live / kIdle;
  RecordProperty("bytes_per_idle_connection", std::to_string(per_connection));
  std::printf("heap held per idle connection: %lld bytes\n",
              static_cast<long long>(per_connection));
  EXPECT_LE(per_connection, 1024);
}

}  // namespace
