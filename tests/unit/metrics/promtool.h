// Runs `promtool check metrics` (Debian package "prometheus") on an exposition, for the
// tests of lib/metrics and of the service's metric families.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace testing_support {

struct PromtoolResult {
  int status = -1;     // promtool's exit status
  std::string output;  // what it printed (its lint findings)
};

// nullopt when promtool is not installed.
inline std::optional<PromtoolResult> PromtoolCheckMetrics(const std::string& exposition) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
  char path[] = "/tmp/promtool-input-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return PromtoolResult{-1, "mkstemp failed"};
  ::close(fd);
  std::ofstream(path, std::ios::binary) << exposition;
  std::string command = std::string("promtool check metrics < ") + path + " 2>&1";
  PromtoolResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p != nullptr) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ::unlink(path);
  return r;
}

}  // namespace testing_support
