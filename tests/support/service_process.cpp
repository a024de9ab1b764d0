/*
 * Starts the binary with fork and execve and follows it through pid_ and exit_status_: WaitExit
 * reaps the child, stores its status and sets pid_ back to -1. The methods that wait for a port
 * look, sleep briefly and look again, calling WaitExit with a zero limit so that an early exit
 * ends the wait. Standard error goes to a temporary file that the constructor creates, Stderr
 * reads and the destructor removes after killing the process.
 */
#include "support/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsvc {

std::string BinaryPath() {
  const char* b = std::getenv("SHORTENER_BINARY");
  return b ? b : "";
}

std::string RepoRoot() {
  if (const char* r = std::getenv("SHORTENER_ROOT")) return r;
  std::string bin = BinaryPath();
  // build/shortener -> the directory above build/
  auto slash = bin.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/src/build/shortener" gives "/src/build" here and "/src" below; "build/shortener" has no
  // second slash and gives ".".
  std::string build_dir = bin.substr(0, slash);
  slash = build_dir.rfind('/');
  return slash == std::string::npos ? "." : build_dir.substr(0, slash);
}

ServiceProcess::ServiceProcess(Options options) : options_(std::move(options)) {
  if (options_.binary.empty()) options_.binary = BinaryPath();
  if (options_.workdir.empty()) options_.workdir = RepoRoot();
  char tmpl[] = "/tmp/shortener-stderr-XXXXXX";
  // mkstemp writes the final name into tmpl and creates the file, so the child can open it without
  // O_CREAT.
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  stderr_path_ = tmpl;
}

ServiceProcess::~ServiceProcess() {
  Kill();
  unlink(stderr_path_.c_str());
}

bool ServiceProcess::Start() {
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : options_.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp points into env_strings, which must not change from here until execve has run.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> args;
  // sh -c takes the argument after the script as $0, so the binary's path is not parsed as shell
  // text. unshare and the shell's exec each replace the process, so pid_ ends up being the service
  // itself.
  if (options_.private_network) {
    // A new network namespace has only a loopback device, and it is down: bring it up so the
    // service can listen, while nothing answers on the database port.
    args = {"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c", "ip link set lo up && exec \"$0\"",
            options_.binary};
  } else {
    args = {options_.binary};
    args.insert(args.end(), options_.args.begin(), options_.args.end());
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // O_TRUNC empties the file, so output from an earlier Start is not mixed in.
    int err = open(stderr_path_.c_str(), O_WRONLY | O_TRUNC);
    if (err >= 0) dup2(err, STDERR_FILENO);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
    }
    // The child leaves through _exit so that it runs no exit handlers and flushes no buffers
    // copied from the test process. WaitExit reports 126 for a failed chdir and 127 for a failed
    // execve.
    if (chdir(options_.workdir.c_str()) != 0) _exit(126);
    // PATH is needed to find `ip` under the private-network wrapper.
    std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    if (options_.private_network) {
      envp.insert(envp.begin(), path.data());
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return true;
}

bool ServiceProcess::WaitListening(unsigned short port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt gets a new socket, as one whose connect failed cannot portably be used again.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(s);
    if (ok) return true;
    if (WaitExit(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool PortListening(unsigned short port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // "  0: 00000000:147C 00000000:0000 0A ...": local address:port in hex, then the state.
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state)) continue;
      auto colon = local.rfind(':');
      // State 0A is a listening socket; other states, such as established connections on the same
      // port, do not count.
      if (colon == std::string::npos || state != "0A") continue;
      // The port field is hexadecimal: 147C is 5244.
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
  }
  return false;
}

bool ServiceProcess::WaitListeningWithoutConnecting(unsigned short port,
                                                    std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (PortListening(port)) return true;
    if (WaitExit(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> ServiceProcess::WaitExit(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (exit_status_) return exit_status_;
  if (pid_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported as a shell does: SIGKILL, number 9, gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The kernel may reuse the id once the child is reaped, so it must not be signalled again.
      pid_ = -1;
      return exit_status_;
    }
    // Tested after waitpid, so a zero limit still gets one look.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ServiceProcess::Kill() {
  // The guard matters: kill with -1 would signal every process the user is allowed to signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    WaitExit(std::chrono::seconds(10));
  }
}

std::string ServiceProcess::Stderr() const {
  std::ifstream in(stderr_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool DbScript(const std::string& action) {
  if (std::getenv("SHORTENER_DB_DIR") == nullptr) return false;
  std::string cmd = RepoRoot() + "/scripts/db " + action + " >/dev/null 2>&1";
  // system returns 0 only when the shell ran and the script exited with 0.
  return std::system(cmd.c_str()) == 0;
}

}  // namespace testsvc
