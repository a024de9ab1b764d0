// Holds many idle persistent HTTP connections open against a server and reports the server's
// resident memory before and with them: idle_connections PORT CONNS PID [PID...]
// (several PIDs are summed, for servers made of several processes). Loopback only: the target is
// 127.0.0.1, and the connections come from 127.0.0.1, 127.0.0.2, ... (kPerSource each), so that
// more connections than one source address has ephemeral ports can be held. The caller must
// allow CONNS open files (the soft limit is raised to the hard one here).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace {

long RssKiB(const std::vector<int>& pids) {
  long total = 0;
  for (int pid : pids) total += bench::RssKiB(pid);
  return total;
}

// Fewer than the default ephemeral range (28,232 ports) of one source address.
constexpr int kPerSource = 20000;

int Connect(int port, int index) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // The port is chosen at connect time, by the whole address pair, not at bind time.
  int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(index / kPerSource));
  if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    close(fd);
    return -1;
  }
  return bench::ConnectToLoopback(fd, port);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: idle_connections PORT CONNS PID [PID...]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  int conns = std::atoi(argv[2]);
  std::vector<int> pids;
  for (int i = 3; i < argc; ++i) pids.push_back(std::atoi(argv[i]));

  struct rlimit lim {};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  long before = RssKiB(pids);
  std::vector<int> fds;
  const std::string request = "GET /idle HTTP/1.1\r\nHost: bench\r\n\r\n";
  char buf[4096];
  for (int i = 0; i < conns; ++i) {
    int fd = Connect(port, i);
    if (fd < 0) {
      std::perror("connect");
      break;
    }
    // One answered request each, so every connection is a persistent one waiting for more.
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
        read(fd, buf, sizeof buf) <= 0) {
      std::fprintf(stderr, "connection %d: no answer\n", i);
      close(fd);
      break;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long with = RssKiB(pids);
  std::printf(
      "held=%zu before_kib=%ld with_kib=%ld bytes_per_conn=%.0f\n", fds.size(), before, with,
      fds.empty() ? 0.0
                  : static_cast<double>(with - before) * 1024.0 / static_cast<double>(fds.size()));
  for (int fd : fds) close(fd);
  return fds.size() == static_cast<size_t>(conns) ? 0 : 1;
}
