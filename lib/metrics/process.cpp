/*
 * Turns kernel figures about the running process into metrics. AddProcessMetrics registers one
 * callback per family; the CPU and memory ones read /proc/self/stat afresh through ReadSelfStat
 * and ParseProcStat, then convert ticks or pages. The start time alone is worked out at
 * registration. The callbacks share no readings, so two values of one scrape can come from
 * slightly different moments. A failed read or parse travels up as an empty optional.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <string>

namespace metrics {
namespace {

// The whole of a small file (the /proc files are generated on read, so their size is unknown).
std::optional<std::string> ReadFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A failed read discards what was gathered, so a caller never parses half a file.
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::uint64_t> ToNumber(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one number: empty text, a sign, trailing characters or a value over 64
  // bits give nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<ProcStat> ReadSelfStat() {
  auto text = ReadFile("/proc/self/stat");
  if (!text) return std::nullopt;
  return ParseProcStat(*text);
}

double TicksPerSecond() {
  long t = ::sysconf(_SC_CLK_TCK);
  // sysconf returns -1 on failure; the fallback keeps the divisions by ticks meaningful.
  return t > 0 ? static_cast<double>(t) : 100.0;
}

std::optional<double> OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  const int own = ::dirfd(dir);
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    auto fd = ToNumber(e->d_name);
    // With descriptors 0, 1 and 2 open, the listing also shows the one opendir made; skipping it
    // gives 3.
    if (fd && static_cast<int>(*fd) == own) continue;  // the listing's own descriptor
    ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  // In "7 (a) b) S 1" a search from the front would stop inside the name and shift every field.
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Field 3 (the state) is the first after the name; we need fields 14, 15, 22, 23 and 24.
  ProcStat st;
  int field = 3;
  while (field <= 24) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    // Text that ends before field 24 is refused whole, so no caller sees a half-filled ProcStat.
    if (rest.empty()) return std::nullopt;
    std::size_t end = rest.find_first_of(" \n");
    std::string_view tok = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    // Stays null for the fields not needed, so the state letter and negative numbers never reach
    // ToNumber, which would refuse them.
    std::uint64_t* dest = nullptr;
    switch (field) {
      case 14:
        dest = &st.utime_ticks;
        break;
      case 15:
        dest = &st.stime_ticks;
        break;
      case 22:
        dest = &st.start_ticks;
        break;
      case 23:
        dest = &st.vsize_bytes;
        break;
      case 24:
        dest = &st.rss_pages;
        break;
      default:
        break;
    }
    if (dest != nullptr) {
      auto v = ToNumber(tok);
      if (!v) return std::nullopt;
      *dest = *v;
    }
    ++field;
  }
  return st;
}

std::optional<std::uint64_t> ParseBootTime(std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // "btime 1700000000" gives 1700000000; the blank belongs to the six characters skipped.
    if (line.starts_with("btime ")) return ToNumber(line.substr(6));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

void AddProcessMetrics(Registry& registry) {
  // Both factors are captured by value, since the callbacks run after this function has returned.
  const double ticks = TicksPerSecond();
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  registry.AddCallback("process_cpu_seconds_total",
                       "Total user and system CPU time spent in seconds.", Type::kCounter,
                       [ticks]() -> std::optional<double> {
                         auto st = ReadSelfStat();
                         if (!st) return std::nullopt;
                         // 250 user and 50 system ticks at 100 per second give 3 seconds.
                         return static_cast<double>(st->utime_ticks + st->stime_ticks) / ticks;
                       });
  registry.AddCallback("process_resident_memory_bytes", "Resident memory size in bytes.",
                       Type::kGauge, [page]() -> std::optional<double> {
                         auto st = ReadSelfStat();
                         if (!st) return std::nullopt;
                         return static_cast<double>(st->rss_pages) * page;
                       });
  registry.AddCallback("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                       Type::kGauge, []() -> std::optional<double> {
                         auto st = ReadSelfStat();
                         if (!st) return std::nullopt;
                         return static_cast<double>(st->vsize_bytes);
                       });
  registry.AddCallback("process_open_fds", "Number of open file descriptors.", Type::kGauge,
                       OpenFds);
  registry.AddCallback("process_max_fds", "Maximum number of open file descriptors.", Type::kGauge,
                       []() -> std::optional<double> {
                         rlimit rl{};
                         if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::nullopt;
                         return static_cast<double>(rl.rlim_cur);
                       });
  // The start time never changes: computed once.
  std::optional<double> start;
  auto st = ReadSelfStat();
  auto boot_text = ReadFile("/proc/stat");
  auto boot = boot_text ? ParseBootTime(*boot_text) : std::nullopt;
  // Boot time 1700000000 and 5000 start ticks at 100 per second give 1700000050. If either file
  // cannot be read now, start stays empty and the family is left out of every later scrape.
  if (st && boot) start = static_cast<double>(*boot) + static_cast<double>(st->start_ticks) / ticks;
  registry.AddCallback("process_start_time_seconds",
                       "Start time of the process since unix epoch in seconds.", Type::kGauge,
                       [start] { return start; });
}

}  // namespace metrics
