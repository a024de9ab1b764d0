// How many CPUs this process may use: the CPUs of its affinity mask, capped by the CPU quota of
// its cgroup (v2 `cpu.max`, or v1 `cpu.cfs_quota_us` / `cpu.cfs_period_us`), rounded up. A
// container limited to 2 CPUs on a 64-core host reads 2. Used by start-up to size the worker
// threads. Reads /proc and /sys; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sys {

// At least 1.
unsigned UsableCpus();

// The CPU count a cgroup quota allows, rounded up; nullopt for no limit or an unreadable text.
// `cpu_max` is the content of a v2 `cpu.max` file ("max 100000", "150000 100000").
std::optional<unsigned> QuotaCpusV2(std::string_view cpu_max);
// The same from v1's two files (quota -1 means no limit).
std::optional<unsigned> QuotaCpusV1(std::string_view quota_us, std::string_view period_us);

// The cgroup v2 directory of this process below `root` (from /proc/self/cgroup's "0::" line),
// or nullopt.
std::optional<std::string> CgroupV2Dir(std::string_view proc_self_cgroup, std::string_view root);

}  // namespace sys
