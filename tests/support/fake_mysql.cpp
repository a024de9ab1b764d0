/*
 * Plays the server side of the MySQL client/server protocol on a loopback port, so that a client
 * can be tested against scripted answers, good or bad. The free functions build bare packet
 * payloads, and FakeConn adds the length and sequence header, sends them and reads the client's
 * packets. FakeServer accepts connections on one thread and runs the script for each on a thread
 * of its own. A script has to complete the login exchange on its connection before it serves
 * statements, and destroying the server waits for every script to return.
 */
#include "fake_mysql.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace fake {

namespace {

// Hashes the parts as if they were joined into one string, so {scramble, stored} and {stored,
// scramble} give different digests.
std::string Digest(const EVP_MD* md, std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The result has the length of `a`; where `b` is shorter the rest stays zero. A response of the
// wrong length can therefore pass through here, and the Verify functions reject it by size.
std::string Xor(std::string_view a, std::string_view b) {
  std::string out(a.size(), 0);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

// A TCP read may return fewer bytes than asked for, hence the loop. End of stream, an error and
// the receive timeout set in AcceptLoop all give false.
bool ReadFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

// Low byte first: Le(0x1234, 2) gives 34 12. Bytes of `v` above `n` are dropped, and `n` must not
// exceed 8, or the shift would be as wide as the type.
std::string Le(uint64_t v, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// One byte holds values up to 250, because 0xfb as a first byte means NULL in a text row. 251
// therefore becomes fc fb 00.
std::string LenEnc(uint64_t v) {
  if (v < 0xfb) return std::string(1, static_cast<char>(v));
  if (v <= 0xffff) return "\xfc" + Le(v, 2);
  if (v <= 0xffffff) return "\xfd" + Le(v, 3);
  return "\xfe" + Le(v, 8);
}

std::string LenEncString(std::string_view s) { return LenEnc(s.size()) + std::string(s); }

// The scramble travels in two pieces, its first 8 bytes early and the rest after the filler, and
// the capabilities are split into low and high halves in the same way. The scramble needs at least
// 8 bytes, or substr(8) throws.
std::string Greeting(std::string_view method, std::string_view scramble, uint8_t protocol,
                     uint32_t capabilities, std::string_view version) {
  std::string p(1, static_cast<char>(protocol));
  p += version;
  p.push_back(0);
  p += Le(7, 4);  // connection id
  p += std::string(scramble.substr(0, 8));
  p.push_back(0);
  p += Le(capabilities & 0xffff, 2);
  p.push_back(45);
  p += Le(2, 2);
  p += Le(capabilities >> 16, 2);
  p.push_back(21);
  p += std::string(10, '\0');
  p += std::string(scramble.substr(8));
  p.push_back(0);
  p += std::string(method);
  p.push_back(0);
  return p;
}

// The explicit length 3 is needed: built from the bare literal, the string would end at its first
// zero byte.
std::string Ok(uint16_t status) {
  return std::string("\x00\x00\x00", 3) + Le(status, 2) + Le(0, 2);
}

// The client reads exactly five characters after '#' as the SQL state, so a `state` of another
// length would shift the message.
std::string Err(uint16_t code, std::string_view message, std::string_view state) {
  return "\xff" + Le(code, 2) + "#" + std::string(state) + std::string(message);
}

// The warning count comes before the status here, the reverse of Ok.
std::string Eof(uint16_t status) { return "\xfe" + Le(0, 2) + Le(status, 2); }

std::string ColumnDef(uint8_t type, uint16_t flags, uint8_t decimals, std::string_view name) {
  std::string p = LenEncString("def") + LenEncString("pravink") + LenEncString("t") +
                  LenEncString("t") + LenEncString(name) + LenEncString(name);
  // Length of the fixed fields that follow: 2 + 4 + 1 + 2 + 1 + 2 = 12 bytes.
  p += LenEnc(0x0c);
  p += Le(63, 2);
  p += Le(255, 4);
  p.push_back(static_cast<char>(type));
  p += Le(flags, 2);
  p.push_back(static_cast<char>(decimals));
  p += Le(0, 2);
  return p;
}

// NULL is the single byte fb, while an empty string is a zero length, so the two stay distinct.
std::string TextRow(const std::vector<std::optional<std::string>>& values) {
  std::string p;
  for (const auto& v : values) p += v ? LenEncString(*v) : std::string("\xfb");
  return p;
}

// Each value must already be in the binary form of its column type; nothing is encoded here. The
// NULL bitmap starts at bit 2, so with 7 columns it takes (7 + 9) / 8 = 2 bytes, and a NULL in
// column 6 sets bit 0 of the second.
std::string BinaryRow(const std::vector<std::optional<std::string>>& encoded) {
  std::string bitmap((encoded.size() + 9) / 8, '\0');
  std::string values;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (!encoded[i]) {
      bitmap[(i + 2) / 8] |= static_cast<char>(1 << ((i + 2) % 8));
    } else {
      values += *encoded[i];
    }
  }
  return std::string(1, '\0') + bitmap + values;
}

std::string PrepareOk(uint32_t id, uint16_t columns, uint16_t params) {
  return std::string(1, '\0') + Le(id, 4) + Le(columns, 2) + Le(params, 2) + std::string(1, '\0') +
         Le(0, 2);
}

// The fixed part takes 32 bytes; the user, the response with its one-byte length, the optional
// database and the method follow. A field that is cut short gives nullopt, and whatever follows
// the method is ignored.
std::optional<Login> ParseLogin(std::string_view p) {
  Login l;
  if (p.size() < 32) return std::nullopt;
  l.flags = static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8 |
            static_cast<uint8_t>(p[2]) << 16 |
            static_cast<uint32_t>(static_cast<uint8_t>(p[3])) << 24;
  l.collation = static_cast<uint8_t>(p[8]);
  size_t pos = 32;
  size_t nul = p.find('\0', pos);
  if (nul == std::string_view::npos) return std::nullopt;
  l.user = std::string(p.substr(pos, nul - pos));
  pos = nul + 1;
  if (pos >= p.size()) return std::nullopt;
  size_t len = static_cast<uint8_t>(p[pos++]);
  if (pos + len > p.size()) return std::nullopt;
  l.auth_response = std::string(p.substr(pos, len));
  pos += len;
  // The database name is present only if the client set the connect-with-database flag; reading it
  // regardless would take the method for the database.
  if (l.flags & 0x8) {
    nul = p.find('\0', pos);
    if (nul == std::string_view::npos) return std::nullopt;
    l.database = std::string(p.substr(pos, nul - pos));
    pos = nul + 1;
  }
  nul = p.find('\0', pos);
  if (nul == std::string_view::npos) return std::nullopt;
  l.method = std::string(p.substr(pos, nul - pos));
  return l;
}

bool VerifyNative(std::string_view scramble, std::string_view response, std::string_view password) {
  // The server stores SHA1(SHA1(password)) and recovers SHA1(password) from the response.
  std::string stored = Digest(EVP_sha1(), {Digest(EVP_sha1(), {password})});
  // The response is SHA1(password) XOR SHA1(scramble + stored), so a second XOR with the same
  // digest cancels it out.
  std::string stage1 = Xor(response, Digest(EVP_sha1(), {scramble, stored}));
  return response.size() == 20 && Digest(EVP_sha1(), {stage1}) == stored;
}

bool VerifyCachingSha2(std::string_view scramble, std::string_view response,
                       std::string_view password) {
  std::string stored = Digest(EVP_sha256(), {Digest(EVP_sha256(), {password})});
  // Here the stored hash goes before the scramble, the opposite of VerifyNative.
  std::string m1 = Xor(response, Digest(EVP_sha256(), {stored, scramble}));
  return response.size() == 32 && Digest(EVP_sha256(), {m1}) == stored;
}

FakeConn::~FakeConn() { Close(); }

void FakeConn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the connection closed, so the destructor does not close the descriptor again after a
    // script has done so.
    fd_ = -1;
  }
}

void FakeConn::SendRaw(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // Without MSG_NOSIGNAL, a client that has already hung up would end the whole test process
    // with SIGPIPE. A failed send is not reported; the rest of the bytes is dropped.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The length field has three bytes and long payloads are not split, so a payload must stay below
// 0xffffff bytes.
void FakeConn::Send(uint8_t seq, std::string_view payload) {
  std::string frame = Le(payload.size(), 3);
  frame.push_back(static_cast<char>(seq));
  frame += payload;
  SendRaw(frame);
}

std::optional<Packet> FakeConn::Read() {
  if (fd_ < 0) return std::nullopt;
  char h[4];
  if (!ReadFull(fd_, h, 4)) return std::nullopt;
  size_t len = static_cast<uint8_t>(h[0]) | static_cast<uint8_t>(h[1]) << 8 |
               static_cast<size_t>(static_cast<uint8_t>(h[2])) << 16;
  Packet p;
  p.seq = static_cast<uint8_t>(h[3]);
  p.payload.resize(len);
  if (len > 0 && !ReadFull(fd_, p.payload.data(), len)) return std::nullopt;
  return p;
}

// Discards whatever still arrives. Only an orderly close by the client gives true; a reset or the
// receive timeout gives false.
bool FakeConn::WaitForClose() {
  if (fd_ < 0) return true;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

// Leaves the login unanswered: the caller decides, and its next packet carries sequence number 2.
std::optional<Login> FakeConn::Handshake(std::string_view method, std::string_view scramble) {
  Send(0, Greeting(method, scramble));
  auto p = Read();
  if (!p || p->seq != 1) return std::nullopt;
  return ParseLogin(p->payload);
}

bool FakeConn::Accept() {
  auto login = Handshake();
  if (!login) return false;
  Send(2, Ok());
  return true;
}

// Serves one prepare, execute and close, announcing one parameter and one column whatever the SQL
// says. Numbering restarts with each command, so both answers begin at 1. Without a value the
// execute fails with error 1146.
bool FakeConn::ServeStatement(std::optional<std::string> value) {
  auto prep = Read();
  if (!prep || prep->payload.empty() || prep->payload[0] != 0x16) return false;
  Send(1, PrepareOk(1, 1, 1));
  Send(2, ColumnDef(0xfd));
  Send(3, Eof());
  Send(4, ColumnDef(0xfd));
  Send(5, Eof());
  auto exec = Read();
  if (!exec || exec->payload.empty() || exec->payload[0] != 0x17) return false;
  if (!value) {
    Send(1, Err(1146, "Table 'pravink.x' doesn't exist", "42S02"));
  } else {
    Send(1, LenEnc(1));
    Send(2, ColumnDef(0xfd));
    Send(3, Eof());
    Send(4, BinaryRow({LenEncString(*value)}));
    Send(5, Eof());
  }
  auto close = Read();
  return close && !close->payload.empty() && close->payload[0] == 0x19;
}

int FakeConn::ServeStatements(const std::function<Reply(std::string_view sql)>& reply) {
  int served = 0;
  for (;;) {
    auto prep = Read();
    if (!prep || prep->payload.empty() || prep->payload[0] != 0x16) return served;
    std::string sql = prep->payload.substr(1);
    // Asked before the prepare is answered, because the kind of reply decides the announced column
    // count.
    Reply r = reply(sql);
    // Counts every question mark, including one inside a quoted literal, so the SQL under test
    // should have them only as placeholders.
    uint16_t params = static_cast<uint16_t>(std::count(sql.begin(), sql.end(), '?'));
    uint16_t columns = r.kind == Reply::Kind::kOk ? 0 : 1;
    // With two parameters and one column the packets are numbered 1 for the header, 2 to 4 for the
    // parameters and their EOF, then 5 and 6 for the column and its EOF.
    uint8_t seq = 1;
    Send(seq++, PrepareOk(1, columns, params));
    if (params > 0) {
      for (uint16_t i = 0; i < params; ++i) Send(seq++, ColumnDef(0xfd));
      Send(seq++, Eof());
    }
    if (columns > 0) {
      Send(seq++, ColumnDef(0xfd));
      Send(seq++, Eof());
    }
    auto exec = Read();
    if (!exec || exec->payload.empty() || exec->payload[0] != 0x17) return served;
    switch (r.kind) {
      // The connection goes after the execute was read, so the client cannot tell whether the
      // statement ran. It is not counted as served.
      case Reply::Kind::kDrop:
        Close();
        return served;
      case Reply::Kind::kError:
        Send(1, Err(r.code, r.message, "HY000"));
        break;
      case Reply::Kind::kOk:
        Send(1, Ok());
        break;
      case Reply::Kind::kRow:
      case Reply::Kind::kNoRow:
        Send(1, LenEnc(1));
        Send(2, ColumnDef(0xfd));
        Send(3, Eof());
        if (r.kind == Reply::Kind::kRow) {
          Send(4, BinaryRow({LenEncString(r.value)}));
          Send(5, Eof());
        } else {
          Send(4, Eof());
        }
        break;
    }
    ++served;
    auto close = Read();
    if (!close || close->payload.empty() || close->payload[0] != 0x19) return served;
  }
}

FakeServer::FakeServer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The port was left at 0, so the kernel picked a free one; this reads it back for Config.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  ::listen(listen_fd_, 64);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeServer::~FakeServer() {
  // The order matters: the shutdown wakes the blocked accept, and joining the acceptor first
  // ensures that no worker is added while the workers are joined.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::lock_guard lock(mu_);
  for (auto& t : workers_) t.join();
}

void FakeServer::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    // Limits each read to ten seconds, so a client that goes silent cannot hold a script, and with
    // it the destructor, forever.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Packets go out one write each; without this, delayed acknowledgements stall every
    // multi-packet answer for tens of milliseconds.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int index = accepted_++;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd, index] {
      FakeConn conn(fd);
      script_(conn, index);
    });
  }
}

mysql::Config FakeServer::Config(std::string password) const {
  mysql::Config cfg;
  cfg.port = port_;
  cfg.password = std::move(password);
  cfg.user = "pravink";
  cfg.database = "pravink";
  return cfg;
}

}  // namespace fake
