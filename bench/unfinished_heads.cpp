// Many connections each send a huge request head and never finish it, then all close; reports
// the server's resident memory before, while they are held, and after they are closed:
//
//   unfinished_heads PORT CONNS BYTES PID
//
// Each connection sends BYTES of one head (a request line, Host, then padding header lines
// that never end the head), all of them at once, as fast as the server reads. Connections the
// server refuses on the way (431 when the heads together pass its head budget) count as
// refused. Then every connection is closed, and the server's resident memory is read 1 s and
// 3 s later. Loopback only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace {

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (bench::ConnectToLoopback(fd, port) < 0) return -1;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

struct Client {
  int fd = -1;
  std::size_t sent = 0;
  bool refused = false;  // the server answered (431) or closed
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: unfinished_heads PORT CONNS BYTES PID\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int conns = std::atoi(argv[2]);
  const std::size_t bytes = std::strtoull(argv[3], nullptr, 10);
  const int pid = std::atoi(argv[4]);

  struct rlimit lim {};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  std::string head = "GET /unfinished HTTP/1.1\r\nHost: bench\r\n";
  const std::string line = "X-Padding: " + std::string(1000, 'p') + "\r\n";
  while (head.size() + line.size() <= bytes) head += line;
  head.resize(bytes, 'p');  // inside the last header line: the head never ends

  const long before = bench::RssKiB(pid);
  std::vector<Client> clients;
  for (int i = 0; i < conns; ++i) {
    int fd = Connect(port);
    if (fd < 0) {
      std::perror("connect");
      break;
    }
    clients.push_back(Client{fd});
  }
  long peak = before;
  std::vector<pollfd> polls;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    polls.clear();
    for (const Client& c : clients) {
      if (!c.refused && c.sent < head.size()) polls.push_back({c.fd, POLLOUT | POLLIN, 0});
    }
    if (polls.empty() || std::chrono::steady_clock::now() > give_up) break;
    poll(polls.data(), polls.size(), 100);
    for (Client& c : clients) {
      if (c.refused || c.sent >= head.size()) continue;
      ssize_t n = send(c.fd, head.data() + c.sent, head.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        c.refused = true;
      }
      char answer[64];
      if (recv(c.fd, answer, sizeof answer, MSG_DONTWAIT) >= 0) c.refused = true;
    }
    peak = std::max(peak, bench::RssKiB(pid));
  }
  // What the server still reads of the last bytes sent.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long with = bench::RssKiB(pid);
  peak = std::max(peak, with);
  std::size_t held = 0, refused = 0;
  for (Client& c : clients) {
    char answer[64];
    if (!c.refused && recv(c.fd, answer, sizeof answer, MSG_DONTWAIT) >= 0) c.refused = true;
    (c.refused ? refused : held) += 1;
    close(c.fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long after1 = bench::RssKiB(pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after3 = bench::RssKiB(pid);
  std::printf(
      "conns=%zu bytes=%zu held=%zu refused=%zu before_kib=%ld peak_kib=%ld with_kib=%ld "
      "after_1s_kib=%ld after_3s_kib=%ld\n",
      clients.size(), bytes, held, refused, before, peak, with, after1, after3);
  return clients.size() == static_cast<std::size_t>(conns) ? 0 : 1;
}
