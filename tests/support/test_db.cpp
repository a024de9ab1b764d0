/*
 * Find turns the environment into a TestDb or a message saying what is wrong, and the other
 * database calls work from that TestDb: Config for a TCP connection, RootSql for the mariadb
 * client over the unix socket. RootSql writes the script to the client through one pipe, reads the
 * output from another and judges success by the exit status.
 */
#include "test_db.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace testdb {

mysql::Config TestDb::Config() const {
  mysql::Config cfg;
  cfg.port = port;
  cfg.password = password;
  cfg.user = "pravink";
  cfg.database = "pravink";
  return cfg;
}

std::expected<TestDb, std::string> Find() {
  const char* port = std::getenv("SHORTENER_TEST_DB_PORT");
  const char* pwfile = std::getenv("SHORTENER_DB_PASSWORD_FILE");
  // A variable set to an empty string counts as not set.
  if (!port || !*port || !pwfile || !*pwfile) {
    return std::unexpected(
        "no test database: SHORTENER_TEST_DB_PORT and SHORTENER_DB_PASSWORD_FILE are not set "
        "(scripts/test starts one)");
  }
  TestDb db;
  // atoi gives 0 for text that does not start with a number, which the range check refuses.
  int p = std::atoi(port);
  if (p <= 0 || p > 65535) return std::unexpected("SHORTENER_TEST_DB_PORT is not a port");
  db.port = static_cast<uint16_t>(p);
  std::ifstream in(pwfile);
  if (!in) return std::unexpected(std::string("cannot read ") + pwfile);
  std::getline(in, db.password);
  // A missing socket is no error here; RootSql refuses when it is empty.
  if (const char* sock = std::getenv("SHORTENER_TEST_DB_SOCKET")) db.socket = sock;
  return db;
}

std::expected<std::string, std::string> RootSql(const TestDb& db, std::string_view sql) {
  if (db.socket.empty()) return std::unexpected("SHORTENER_TEST_DB_SOCKET is not set");
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0) return std::unexpected("pipe failed");
  if (pipe(out_pipe) != 0) return std::unexpected("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  // Standard error shares the output pipe, so the client's error text ends up in the failure
  // message.
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 2);
  // The child must not keep the parent's ends: holding the write end of its own input, it would
  // never see that input end.
  posix_spawn_file_actions_addclose(&fa, in_pipe[1]);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  // An argument vector, no shell: the socket path is passed as one argument as it is.
  std::string sock_arg = "--socket=" + db.socket;
  std::vector<char*> argv = {const_cast<char*>("mariadb"),
                             const_cast<char*>("--no-defaults"),
                             sock_arg.data(),
                             const_cast<char*>("--batch"),
                             const_cast<char*>("--skip-column-names"),
                             const_cast<char*>("pravink"),
                             nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "mariadb", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends; if it kept out_pipe[1], the read loop below would never
  // reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return std::unexpected("cannot run mariadb");
  }
  // Small scripts: the whole script fits in the pipe, so writing before reading is safe.
  std::string script(sql);
  // Ends the last statement, so callers may leave off the semicolon.
  script += ";\n";
  size_t off = 0;
  while (off < script.size()) {
    ssize_t n = write(in_pipe[1], script.data() + off, script.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // Closing tells the client that the script is complete; otherwise it would wait for more input
  // while the loop below waits for its output.
  close(in_pipe[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(out_pipe[0]);
  int status = 0;
  // Reaped only after the output is drained, so the client cannot be stuck on a full pipe during
  // this wait.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected("mariadb failed: " + out);
  }
  return out;
}

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose at bind; getsockname then reads the choice back.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace testdb
