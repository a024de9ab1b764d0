// The real binary starts one worker thread per CPU it may use, beside the accepting thread: a
// process confined to fewer CPUs than the host has (taskset, a container) starts fewer workers.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <filesystem>

#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using namespace std::chrono_literals;

int Threads(pid_t pid) {
  int n = 0;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(Workers, OnePerCpuOfTheAffinityMask) {
  auto db = testdb::Find();
  if (!db || testsvc::BinaryPath().empty()) GTEST_SKIP() << "needs the private database";
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE && cpus.size() < 2; ++i) {
    if (CPU_ISSET(i, &all)) cpus.push_back(i);
  }
  for (size_t allowed = 1; allowed <= cpus.size(); ++allowed) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &set);
    // The child inherits the mask of the thread that starts it.
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    testsvc::Options o;
    o.env = {{"SHORTENER_DB_PASSWORD_FILE", std::getenv("SHORTENER_DB_PASSWORD_FILE")},
             {"SHORTENER_PUBLIC_HOST", "sho.rt"}};
    testsvc::ServiceProcess p(std::move(o));
    bool started = p.Start() && p.WaitListening(5252, 20s);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    ASSERT_TRUE(started) << p.Stderr();
    EXPECT_EQ(Threads(p.Pid()), static_cast<int>(allowed) + 1) << allowed << " CPUs";
  }
}

}  // namespace
