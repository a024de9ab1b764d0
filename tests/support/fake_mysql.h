// A small scripted MySQL server for tests of the client: it listens on 127.0.0.1 (a free port),
// and runs a test-supplied script on each accepted connection in a thread of its own, with
// blocking reads (10 s receive limit so a broken test cannot hang). Scripts send and read packets
// with the helpers below, so a test states the exact bytes on the wire, faults included.
// Also the server-side checks of the login methods (the server's view of the scramble).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "mysql/config.h"

namespace fake {

struct Packet {
  uint8_t seq = 0;
  std::string payload;
};

// What the client sent in its login packet.
struct Login {
  uint32_t flags = 0;
  uint8_t collation = 0;
  std::string user;
  std::string auth_response;
  std::string database;
  std::string method;
};

class FakeConn {
 public:
  explicit FakeConn(int fd) : fd_(fd) {}
  ~FakeConn();

  void Send(uint8_t seq, std::string_view payload);
  void SendRaw(std::string_view bytes);
  // One packet, or nothing when the client closed the connection (or 10 s passed).
  std::optional<Packet> Read();
  // True when the client closes the connection, after reading and dropping what it sends.
  bool WaitForClose();
  void Close();

  // Greeting (seq 0) with this scramble and method, reading the login (seq 1) back.
  std::optional<Login> Handshake(std::string_view method = "mysql_native_password",
                                 std::string_view scramble = kScramble);
  // Handshake, then an OK packet: the common start of a script. Returns false on a bad login.
  bool Accept();
  // Answers one COM_STMT_PREPARE + COM_STMT_EXECUTE + COM_STMT_CLOSE with a one-column binary
  // result holding `value` (a VAR_STRING), or an error packet when `value` is empty.
  bool ServeStatement(std::optional<std::string> value);

  // What the script answers to one prepared statement. A constructor rather than an aggregate,
  // so that scripts name only the fields their kind uses: Reply{Kind::kRow, "v"}.
  struct Reply {
    enum class Kind { kRow, kNoRow, kOk, kError, kDrop };
    Reply(Kind k = Kind::kNoRow, std::string v = {}, uint16_t c = 0, std::string m = {})
        : kind(k), value(std::move(v)), code(c), message(std::move(m)) {}
    Kind kind;
    std::string value;    // kRow: the one column's value
    uint16_t code;        // kError
    std::string message;  // kError
  };
  // Serves prepared statements (prepare, execute, close) until the client quits or closes,
  // answering each as `reply` says for its SQL text. kDrop closes the connection instead of
  // answering the execute. Returns the number of statements served.
  int ServeStatements(const std::function<Reply(std::string_view sql)>& reply);

  static constexpr std::string_view kScramble = "abcdefghij0123456789";

 private:
  int fd_;
};

class FakeServer {
 public:
  using Script = std::function<void(FakeConn& conn, int index)>;
  explicit FakeServer(Script script);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t port() const { return port_; }
  int connections() const { return accepted_.load(); }
  mysql::Config Config(std::string password = "secret") const;

 private:
  void AcceptLoop();

  Script script_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Payload builders.
std::string Greeting(std::string_view method, std::string_view scramble, uint8_t protocol = 10,
                     uint32_t capabilities = 0xffffffff & ~0x800u,
                     std::string_view version = "10.11.0-fake");
std::string Ok(uint16_t status = 0x0002);
std::string Err(uint16_t code, std::string_view message, std::string_view state = "HY000");
std::string Eof(uint16_t status = 0x0002);
std::string ColumnDef(uint8_t type, uint16_t flags = 0, uint8_t decimals = 0,
                      std::string_view name = "c");
std::string LenEnc(uint64_t v);
std::string LenEncString(std::string_view s);
// A text-protocol row; nullopt is NULL.
std::string TextRow(const std::vector<std::optional<std::string>>& values);
// A binary-protocol row from already encoded values; nullopt is NULL.
std::string BinaryRow(const std::vector<std::optional<std::string>>& encoded);
std::string PrepareOk(uint32_t id, uint16_t columns, uint16_t params);
std::string Le(uint64_t v, size_t n);  // n little-endian bytes

std::optional<Login> ParseLogin(std::string_view payload);

// The server's checks of a login response against the password.
bool VerifyNative(std::string_view scramble, std::string_view response, std::string_view password);
bool VerifyCachingSha2(std::string_view scramble, std::string_view response,
                       std::string_view password);

}  // namespace fake
