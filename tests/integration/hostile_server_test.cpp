// The real binary under conditions a hostile or unlucky host makes: descriptors running out
// under a lowered limit, a port that is already taken, and a listening socket that stops
// listening. Needs the private database and $SHORTENER_BINARY, and port 5252 free, so these
// run inside the test network namespace like the other service tests.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "support/raw_http.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using testing_support::RawHttp;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 5252;
const std::string kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

class HostileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testdb::Find();
    if (!db) GTEST_SKIP() << db.error();
    if (testsvc::BinaryPath().empty()) GTEST_SKIP() << "needs $SHORTENER_BINARY";
    ASSERT_FALSE(testsvc::PortListening(kPort)) << "port 5252 is taken";
    options_.env = {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
                    {"SHORTENER_PUBLIC_HOST", "sho.rt"}};
  }

  // Waits until the service's log holds `text`; false when it exits first or takes too long.
  static bool WaitForLog(testsvc::ServiceProcess& p, const std::string& text) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline;) {
      if (p.Stderr().find(text) != std::string::npos) return true;
      if (p.WaitExit(0ms)) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testsvc::Options options_;
};

// The descriptor limit that leaves `pid` exactly `room` more descriptors: the limit bounds
// descriptor numbers, and a new descriptor takes the lowest free one.
rlim_t LimitLeaving(pid_t pid, int room) {
  std::set<int> used;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    used.insert(std::atoi(e.path().filename().c_str()));
  }
  int number = 0;
  for (int free = 0;; ++number) {
    if (!used.contains(number) && ++free == room) break;
  }
  return static_cast<rlim_t>(number + 1);
}

const std::string kNotFound = "GET /no/such/page HTTP/1.1\r\nHost: t\r\n\r\n";

TEST_F(HostileServer, RunningOutOfDescriptorsIsSurvivedAndServingResumes) {
  // Under UBSan, a type check that misses its cache probes memory through a pipe; with no
  // descriptor left the probe fails and the check takes a sound object for a broken one. This
  // service runs with that check off (a binary built without UBSan ignores the setting).
  const std::string suppressions = ::testing::TempDir() + "hostile-server-ubsan.supp";
  std::ofstream(suppressions) << "vptr:*\n";
  const char* ubsan = std::getenv("UBSAN_OPTIONS");
  options_.env.emplace_back("UBSAN_OPTIONS", (ubsan ? std::string(ubsan) + ":" : std::string()) +
                                                 "suppressions=" + suppressions);
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    options_.env.emplace_back("ASAN_OPTIONS", asan);

  // A service that has not had a single connection yet: its worker threads have never needed
  // their event loops, so nothing but start-up can have made them.
  testsvc::ServiceProcess p(options_);
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.WaitListeningWithoutConnecting(kPort, 20s)) << p.Stderr();
  ASSERT_TRUE(WaitForLog(p, "Database connection established\n")) << p.Stderr();

  // Room for two more descriptors: two connections, or one and too little for a new event
  // loop (an epoll descriptor and an eventfd at least).
  rlimit old{};
  ASSERT_EQ(prlimit(p.Pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit low = old;
  low.rlim_cur = LimitLeaving(p.Pid(), 2);
  ASSERT_EQ(prlimit(p.Pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<std::unique_ptr<RawHttp>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<RawHttp>(kPort));
    ASSERT_TRUE(clients.back()->Connected() && clients.back()->Send(kNotFound))
        << "connection " << i << ", status " << p.WaitExit(0ms).value_or(-1) << "\n"
        << p.Stderr();
  }
  // Accepting fails again and again, each time after a longer pause; the process lives on.
  ASSERT_TRUE(WaitForLog(p, "http: Accept error: Too many open files; retrying in 20ms\n"))
      << "status " << p.WaitExit(0ms).value_or(-1) << "\n"
      << p.Stderr();
  EXPECT_TRUE(std::regex_search(
      p.Stderr(),
      std::regex(kStamp + "http: Accept error: Too many open files; retrying in 5ms\n" + kStamp +
                 "http: Accept error: Too many open files; retrying in 10ms\n")))
      << p.Stderr();

  // Once descriptors are to be had again, every connection that waited is served.
  ASSERT_EQ(prlimit(p.Pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto bytes = clients[i]->ReadAnswer(false, 20s);
    ASSERT_TRUE(bytes) << i << "\n" << p.Stderr();
    auto a = testing_support::ParseAnswer(*bytes);
    ASSERT_TRUE(a) << *bytes;
    EXPECT_EQ(a->status, 404);
    EXPECT_EQ(a->body, "404 page not found\n");
  }
  clients.clear();
  RawHttp late(kPort);
  ASSERT_TRUE(late.Send(kNotFound));
  auto bytes = late.ReadAnswer(false, 20s);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(testing_support::ParseAnswer(*bytes)->status, 404);
  EXPECT_FALSE(p.WaitExit(0ms));
  EXPECT_EQ(p.Stderr().find("terminate"), std::string::npos) << p.Stderr();
}

// A port already taken: Service.APortAlreadyTakenIsLoggedAndEndsWithStatusOne.

// The descriptor of `pid`'s socket listening on `port`, duplicated into this process; -1 when
// there is none or the kernel cannot lend it.
int BorrowListener(pid_t pid, std::uint16_t port) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  int found = -1;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    int fd = static_cast<int>(
        syscall(SYS_pidfd_getfd, pidfd, std::atoi(e.path().filename().c_str()), 0));
    if (fd < 0) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_storage addr{};
    socklen_t alen = sizeof addr;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) == 0) {
      std::uint16_t bound = addr.ss_family == AF_INET6
                                ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
      if (bound == port) {
        found = fd;
        break;
      }
    }
    close(fd);
  }
  close(pidfd);
  return found;
}

TEST_F(HostileServer, AnAcceptFailureThatIsNotTransientIsLoggedAndEndsWithStatusOne) {
  testsvc::ServiceProcess p(options_);
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.WaitListening(kPort, 20s)) << p.Stderr();
  int listener = BorrowListener(p.Pid(), kPort);
  if (listener < 0) GTEST_SKIP() << "cannot borrow the service's listening socket";
  // Shutting the shared socket down takes it out of the listening state: the service's next
  // accept fails with EINVAL, which no pause can mend.
  ASSERT_EQ(shutdown(listener, SHUT_RD), 0);
  close(listener);
  auto status = p.WaitExit(20s);
  ASSERT_TRUE(status) << p.Stderr();
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(
      std::regex_match(p.Stderr(), std::regex(kStamp + "Database connection established\n" +
                                              kStamp + "accept tcp :5252: invalid argument\n")))
      << p.Stderr();
}

}  // namespace
