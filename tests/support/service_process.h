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
  std::vector<std::string> args;                         // arguments (not with private_network)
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
  // Waits until a socket of this network namespace listens on TCP `port`, without connecting
  // to it (for tests that need a service that has not had a connection yet), or the process
  // has exited.
  bool WaitListeningWithoutConnecting(unsigned short port, std::chrono::milliseconds limit);
  // The process id while it runs, else -1.
  pid_t Pid() const { return pid_; }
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

// Whether a socket of the caller's network namespace listens on TCP `port` (IPv4 or IPv6), as
// /proc/net/tcp and /proc/net/tcp6 show it.
bool PortListening(unsigned short port);

// The repository root (from $SHORTENER_ROOT, else derived from $SHORTENER_BINARY's directory).
std::string RepoRoot();
// Runs the repository's scripts/db with `action` ("stop", "start", "status") on the test's own
// database instance ($SHORTENER_DB_DIR); false when it failed or no instance is named.
bool DbScript(const std::string& action);

// The binary under test ($SHORTENER_BINARY), empty when not set.
std::string BinaryPath();

}  // namespace testsvc
