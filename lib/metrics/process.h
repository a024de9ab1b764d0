// Metrics of the process itself, read from /proc at each scrape, under the names every
// Prometheus client library uses, so the usual dashboards and alerts work unchanged:
//   process_cpu_seconds_total       user and system CPU time (counter)
//   process_resident_memory_bytes   resident set size
//   process_virtual_memory_bytes    virtual memory size
//   process_open_fds                open file descriptors
//   process_max_fds                 the soft limit on open file descriptors
//   process_start_time_seconds      start time, in seconds since the Unix epoch
// A value that cannot be read (no /proc) leaves its family out of that scrape.
// The parsers are pure functions over the files' text, for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "metrics/registry.h"

namespace metrics {

// The fields of /proc/self/stat that the process metrics use.
struct ProcStat {
  std::uint64_t utime_ticks = 0;  // CPU time in clock ticks (sysconf(_SC_CLK_TCK) per second)
  std::uint64_t stime_ticks = 0;
  std::uint64_t start_ticks = 0;  // start time in ticks since boot
  std::uint64_t vsize_bytes = 0;
  std::uint64_t rss_pages = 0;
};

// Parses the text of /proc/<pid>/stat. The command name (field 2) may hold blanks and
// parentheses, so the fields are counted from its last ")".
std::optional<ProcStat> ParseProcStat(std::string_view text);

// The "btime" line of /proc/stat: the boot time in seconds since the Unix epoch.
std::optional<std::uint64_t> ParseBootTime(std::string_view text);

// Registers the process families listed above.
void AddProcessMetrics(Registry& registry);

}  // namespace metrics
