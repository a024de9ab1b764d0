// Runs the real service binary for a test: in a chosen working directory, with a chosen
// environment, optionally inside a fresh network namespace of its own (so that nothing listens
// on the database port), its standard error captured to a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsvc {

struct Options {
  std::string binary;                                    // default: $SHORTENER_BINARY
  std::string workdir;                                   // default: the repository root
  std::vector<std::pair<std::string, std::string>> env;  // the whole environment
  bool private_network = false;                          // run under `unshare -n`
};

class ServiceProcess {
 public:
  explicit ServiceProcess(Options options);
  ~ServiceProcess();  // kills the process if it still runs
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool Start();
  // Waits until 127.0.0.1:port accepts a connection or the process has exited.
  bool WaitListening(unsigned short port, std::chrono::milliseconds limit);
  // Waits for the exit status; nullopt when it is still running after `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  void Kill();
  // Everything the process wrote to standard error so far.
  std::string Stderr() const;

 private:
  Options options_;
  pid_t pid_ = -1;
  std::string stderr_path_;
  std::optional<int> exit_status_;
};

// The repository root (from $SHORTENER_ROOT, else derived from $SHORTENER_BINARY's directory).
std::string RepoRoot();
// The binary under test ($SHORTENER_BINARY), empty when not set.
std::string BinaryPath();

}  // namespace testsvc
