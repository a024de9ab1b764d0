/*
 * Checks the CPU count a process may use from two sides: the quota it is given and the CPUs it may
 * be scheduled on. The quota and cgroup cases pass file texts and paths as literals, so their
 * results do not depend on the host. The affinity case works on the running thread's real mask,
 * which it narrows and then puts back.
 */
#include "sys/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace {

TEST(QuotaCpus, ReadsCgroupQuotasRoundedUp) {
  struct Case {
    const char* text;
    std::optional<unsigned> want;
  } v2[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2u},
      {"150000 100000", 2u},  // 1.5 CPUs: two workers, the second half busy
      {"50000 100000\n", 1u},         {"", std::nullopt},
      {"garbage", std::nullopt},      {"-1 100000", std::nullopt},
  };
  for (const auto& c : v2) EXPECT_EQ(sys::QuotaCpusV2(c.text), c.want) << c.text;
  EXPECT_EQ(sys::QuotaCpusV1("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(sys::QuotaCpusV1("400000\n", "100000\n"), 4u);
  EXPECT_EQ(sys::QuotaCpusV1("x", "100000"), std::nullopt);
}

TEST(QuotaCpus, FindsTheUnifiedCgroupLine) {
  EXPECT_EQ(sys::CgroupV2Dir("0::/system.slice/x.service\n", "/sys/fs/cgroup"),
            "/sys/fs/cgroup/system.slice/x.service");
  // The root cgroup's path is "/" and is appended as it stands, so "/r" gives "/r/" with the slash
  // kept.
  EXPECT_EQ(sys::CgroupV2Dir("12:cpu,cpuacct:/a\n0::/\n", "/r"), "/r/");
  EXPECT_EQ(sys::CgroupV2Dir("12:cpu,cpuacct:/a\n", "/r"), std::nullopt);
}

TEST(UsableCpus, FollowsTheAffinityMask) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  unsigned all = sys::UsableCpus();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, static_cast<unsigned>(CPU_COUNT(&before)));
  // Narrow this thread to one CPU of its mask: one usable CPU.
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(sys::UsableCpus(), 1u);
  // The count above is checked with EXPECT, so a wrong count still reaches this line and later
  // tests on this thread get the full mask back.
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}

}  // namespace
