/*
 * Stamps an entry, ends it with a line feed and writes it to standard error; both Print forms pass
 * through FormatLine and then WriteRaw.
 */
#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace logging {

std::string FormatLine(std::string_view entry) {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + entry.size() + 1);
  // n leaves out the terminating NUL, so no zero byte gets into the line.
  line.append(stamp, n);
  line.append(entry);
  if (entry.empty() || entry.back() != '\n') line.push_back('\n');
  return line;
}

void WriteRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest of the output, as Print has no way to report it.
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Print(std::string_view entry) { WriteRaw(FormatLine(entry)); }

void Print(std::initializer_list<std::string_view> values) {
  std::string entry;
  bool first = true;
  for (std::string_view v : values) {
    if (!first) entry.push_back(' ');
    first = false;
    entry.append(v);
  }
  Print(entry);
}

}  // namespace logging
