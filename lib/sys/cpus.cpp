/*
 * Works out a CPU count from the affinity mask and then lowers it to the cgroup quota. UsableCpus
 * reads the system files, while the quota functions only parse text given to them. An absent,
 * unlimited or unparsable quota is nullopt all the way up, so it leaves the count alone.
 */
#include "sys/cpus.h"

#include <sched.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

namespace sys {

namespace {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

std::optional<long long> Number(std::string_view s) {
  s = Trim(s);
  long long v = 0;
  // from_chars accepts a minus sign, so v1's "-1" parses as a number and Ratio turns it into no
  // limit. Anything after the digits is refused.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<unsigned> Ratio(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Rounds up: 150000 over 100000 gives 249999 / 100000 = 2.
  long long cpus = (quota + period - 1) / period;
  return static_cast<unsigned>(std::max(1LL, cpus));
}

}  // namespace

std::optional<unsigned> QuotaCpusV2(std::string_view cpu_max) {
  cpu_max = Trim(cpu_max);
  auto blank = cpu_max.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view quota = cpu_max.substr(0, blank);
  if (quota == "max") return std::nullopt;
  auto q = Number(quota);
  auto p = Number(cpu_max.substr(blank + 1));
  if (!q || !p) return std::nullopt;
  return Ratio(*q, *p);
}

std::optional<unsigned> QuotaCpusV1(std::string_view quota_us, std::string_view period_us) {
  auto q = Number(quota_us);
  auto p = Number(period_us);
  if (!q || !p) return std::nullopt;
  return Ratio(*q, *p);
}

std::optional<std::string> CgroupV2Dir(std::string_view proc_self_cgroup, std::string_view root) {
  std::string_view rest = proc_self_cgroup;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Other lines name v1 hierarchies and are passed over.
    if (line.starts_with("0::")) {
      std::string dir(root);
      dir.append(line.substr(3));
      return dir;
    }
  }
  return std::nullopt;
}

unsigned UsableCpus() {
  unsigned cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
  // Reached when the affinity call fails, as it does if the kernel's mask is larger than
  // cpu_set_t. hardware_concurrency may itself return 0, hence the 1.
  if (cpus == 0) cpus = std::max(1u, std::thread::hardware_concurrency());

  std::optional<unsigned> quota;
  if (auto self = ReadFile("/proc/self/cgroup")) {
    if (auto dir = CgroupV2Dir(*self, "/sys/fs/cgroup")) {
      // The quota of every ancestor applies too; the smallest wins.
      std::string d = *dir;
      for (;;) {
        if (auto max = ReadFile(d + "/cpu.max")) {
          if (auto q = QuotaCpusV2(*max); q && (!quota || *q < *quota)) quota = q;
        }
        // The stop test comes after reading and before shortening, so the root is read too and the
        // path never climbs above it. "/sys/fs/cgroup/a" is read, cut to "/sys/fs/cgroup", read
        // again, and the loop ends.
        if (d.size() <= std::string_view("/sys/fs/cgroup").size()) break;
        d.resize(d.rfind('/'));
      }
    }
  }
  // The v1 files are consulted only when no v2 level gave a limit.
  if (!quota) {
    auto q = ReadFile("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
    auto p = ReadFile("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    if (q && p) quota = QuotaCpusV1(*q, *p);
  }
  if (quota && *quota < cpus) cpus = *quota;
  return std::max(1u, cpus);
}

}  // namespace sys
