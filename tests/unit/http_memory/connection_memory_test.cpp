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

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "counting.h"
#include "http/file_server.h"
#include "http/router.h"
#include "http/server.h"

namespace {

using memory_testing::Counting;

// An unknown path: the router's 404, which needs nothing but the HTTP layer.
constexpr std::string_view kRequest = "GET /no/such/page HTTP/1.1\r\nHost: t\r\n\r\n";
constexpr std::string_view kAnswerEnd = "\r\n\r\n404 page not found\n";

// A small asset served below /static/ as the service's route table serves its asset directory.
constexpr std::string_view kAssetRequest = "GET /static/small.css HTTP/1.1\r\nHost: t\r\n\r\n";
constexpr std::size_t kAssetSize = 1024;

// A directory holding small.css, removed at the end.
class AssetDir {
 public:
  AssetDir() {
    std::string tmpl = "/tmp/connection_memory_test.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    const std::string body(kAssetSize, 'a');
    int fd = open(File().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ok_ = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    close(fd);
  }
  ~AssetDir() {
    if (dir_.empty()) return;
    unlink(File().c_str());
    rmdir(dir_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string& Path() const { return dir_; }

 private:
  std::string File() const { return dir_ + "/small.css"; }
  std::string dir_;
  bool ok_ = false;
};

class Harness {
 public:
  // With `assets`, the router also serves that directory below /static/.
  // With `head_budget`, the heads arriving may hold that much together (else the default).
  explicit Harness(const std::string& assets = "", std::size_t head_budget = 0)
      : server_(io_, {&io_}, router_.AsHandler(), Options(head_budget)) {
    if (!assets.empty()) {
      router_.Prefix("/static/", http::StripPrefix("/static", http::FileServer(assets)));
    }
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

  // Sends `request` on `fd` and runs the server until the answer, which ends with `end`, has
  // arrived whole and the server has nothing left to do; false when no answer came.
  bool Exchange(int fd, std::string_view request, std::string_view end = kAnswerEnd) {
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
      if (std::string_view(got.data(), n).ends_with(end)) {
        while (io_.poll() != 0) {
        }
        return true;
      }
    }
    return false;
  }

  std::vector<int>& fds() { return fds_; }

  // Runs the server until it has nothing left to do for now.
  void RunIdle() {
    while (io_.poll() != 0) {
    }
  }
  // Runs the server until it holds no connection; false when one is still open after a while.
  bool RunUntilNoConnections() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server_.OpenConnections() != 0 && std::chrono::steady_clock::now() < give_up) {
      if (io_.poll() == 0) io_.run_one_for(std::chrono::milliseconds(10));
    }
    RunIdle();
    return server_.OpenConnections() == 0;
  }

 private:
  static http::ServerOptions Options(std::size_t head_budget) {
    http::ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    if (head_budget != 0) o.head_budget_bytes = head_budget;
    return o;
  }

  asio::io_context io_{1};
  http::Router router_;
  http::Server server_;
  bool ok_ = false;
  std::vector<int> fds_;
};

// The allocations of one answer on a persistent connection, once the thread's caches are warm:
// the router's 404 and a 1 KiB file. The Date text is formatted anew once a second, so a run may
// count one more in all (64 answers share it, so the figure per answer stays the same).
TEST(ConnectionMemory, AllocationsPerAnswer) {
  AssetDir assets;
  ASSERT_TRUE(assets.ok());
  const std::string asset_end = "\r\n\r\n" + std::string(kAssetSize, 'a');
  struct Case {
    const char* name;
    std::string_view request;
    std::string_view answer_end;
    std::int64_t most;  // the allocations allowed per answer
  } cases[] = {
      // The request's coroutine (spawned when its first bytes arrive) with what asio spawns
      // it with, and the handler's frame.
      {"404", kRequest, kAnswerEnd, 7},
      // The same, and the decoded and the raw path, each too long to be stored in place.
      {"1 KiB file", kAssetRequest, asset_end, 9},
  };
  Harness h(assets.Path());
  ASSERT_TRUE(h.ok());
  h.fds().reserve(4);
  int fd = h.Connect();
  ASSERT_GE(fd, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(h.Exchange(fd, c.request, c.answer_end));
    constexpr int kRequests = 64;
    std::int64_t calls = 0;
    {
      Counting counting;
      for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(h.Exchange(fd, c.request, c.answer_end));
      calls = counting.Calls();
    }
    const std::int64_t per_answer = calls / kRequests;
    RecordProperty(std::string("allocations_per_answer ") + c.name, std::to_string(per_answer));
    std::printf("allocations per answer, %s: %lld (%lld for %d)\n", c.name,
                static_cast<long long>(per_answer), static_cast<long long>(calls), kRequests);
    EXPECT_LE(per_answer, c.most);
  }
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
  // 628 bytes: the connection (its wait for the first bytes inside it, and a place in its
  // context's queue of time limits rather than a timer and a pending wait of its own, which
  // came to about 250 more) and the reactor's state of its socket.
  EXPECT_LE(per_connection, 700);
}

// The process's resident memory, in bytes.
std::int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Sends up to `most` more bytes of `bytes` on the non-blocking `fd`, from `sent` on; false once
// the server has answered (refused the head) or the connection failed.
bool SendSome(int fd, std::string_view bytes, std::size_t& sent, std::size_t most) {
  char answer[64];
  if (recv(fd, answer, sizeof answer, MSG_DONTWAIT) >= 0) return false;
  while (most > 0 && sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, std::min(most, bytes.size() - sent), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    sent += static_cast<std::size_t>(n);
    most -= static_cast<std::size_t>(n);
  }
  return true;
}

// Request heads that grew huge and were never finished hold their buffers only while they
// last: once their connections are closed, the memory is the system's again. A crowd of
// clients each sends 1,000,000 bytes of a head (below the head limit of 1 MiB + 4 KiB, so each
// buffer grows to 1 MiB); together they pass the head budget, so the largest are refused on
// the way while the others grow on; then all of them close. Buffers taken from the heap in such
// a crowd stayed with the process (resident memory did not fall at all); it must fall back to
// what it was.
TEST(ConnectionMemory, HugeUnfinishedHeadsGiveTheirMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer's allocator keeps freed blocks for its checks and its shadow memory follows
  // what is mapped, so the resident figure would be the sanitizer's, not the server's.
  GTEST_SKIP() << "resident memory is not the server's under a sanitizer";
#endif
  constexpr int kClients = 100;
  constexpr std::int64_t kMiB = 1 << 20;
  constexpr std::int64_t kBudget = 16 * kMiB;
  std::string head = "GET /no/such/page HTTP/1.1\r\nHost: t\r\n";
  const std::string line = "X-Padding: " + std::string(1000, 'p') + "\r\n";
  while (head.size() + line.size() <= 1000000) head += line;
  head.resize(1000000, 'p');  // within the last header line: the head goes on

  Harness h("", kBudget);
  ASSERT_TRUE(h.ok());
  h.fds().reserve(kClients);
  const std::int64_t before = ResidentBytes();
  // Each round a new client comes and every client sends its next 64 KiB, so the heads grow
  // side by side, among the server's other allocations.
  std::vector<std::size_t> sent;
  for (int stuck = 0;;) {
    if (sent.size() < kClients) {
      ASSERT_GE(h.Connect(), 0);
      sent.push_back(0);
    }
    bool progress = false, done = sent.size() == kClients;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (sent[i] == head.size()) continue;
      const std::size_t was = sent[i];
      if (!SendSome(h.fds()[i], head, sent[i], 64 * 1024)) sent[i] = head.size();
      progress = progress || sent[i] != was;
      done = done && sent[i] == head.size();
    }
    h.RunIdle();
    if (done) break;
    stuck = progress ? 0 : stuck + 1;
    ASSERT_LT(stuck, 1000) << "the server stopped reading";
  }
  const std::int64_t full = ResidentBytes();
  for (int fd : h.fds()) close(fd);
  h.fds().clear();
  ASSERT_TRUE(h.RunUntilNoConnections());
  const std::int64_t after = ResidentBytes();
  std::printf("resident memory: %lld MiB before, %lld MiB with the heads, %lld MiB after\n",
              static_cast<long long>(before / kMiB), static_cast<long long>(full / kMiB),
              static_cast<long long>(after / kMiB));
  RecordProperty("resident_mib_after_close", std::to_string(after / kMiB));
  // The heads held about the budget, so the figures measure them.
  EXPECT_GE(full - before, kBudget * 3 / 4);
  // And it is gone: at most a quarter of it is left (from the heap: all of it).
  EXPECT_LE(after - before, kBudget / 4);
}

}  // namespace
