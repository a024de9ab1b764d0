#include "mysql/protocol.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace mysql {

namespace {
constexpr uint8_t kTypeString = 0xfe;
}

std::expected<Greeting, Error> ParseGreeting(Bytes payload, std::string* detail) {
  if (IsErr(payload)) return std::unexpected(ParseErr(payload));
  Greeting g;
  Cursor c(payload);
  auto malformed = [&] {
    if (detail) *detail = "malformed greeting packet";
    return std::unexpected(Invalid(FaultOf(c)));
  };
  g.protocol = c.Int1();
  if (!c.ok()) return malformed();
  if (g.protocol < kMinProtocolVersion) {
    return std::unexpected(Other("unsupported protocol version " + std::to_string(g.protocol) +
                                 ". Version " + std::to_string(kMinProtocolVersion) +
                                 " or higher is required"));
  }
  g.takes_last_prepared = TakesLastPrepared(AsText(c.NulString()));
  g.connection_id = c.Int4();
  Bytes part1 = c.Take(8);
  c.Skip(1);
  g.capabilities = c.Int2();
  if (!c.ok()) return malformed();
  if (!(g.capabilities & cap::kProtocol41)) return std::unexpected(Other(kOldProtocol));
  std::copy(part1.begin(), part1.end(), g.scramble.begin());
  g.scramble_len = 8;
  if (c.empty()) return g;
  c.Skip(1);  // character set
  c.Skip(2);  // status
  g.capabilities |= static_cast<uint32_t>(c.Int2()) << 16;
  c.Skip(1);   // length of the scramble
  c.Skip(10);  // reserved
  if (!c.ok()) return malformed();
  if (g.capabilities & cap::kSecureConn) {
    // The second part is 12 bytes and a NUL in every server of protocol 41.
    size_t n = std::min<size_t>(12, c.remaining());
    Bytes part2 = c.Take(n);
    std::copy(part2.begin(), part2.end(), g.scramble.begin() + 8);
    g.scramble_len = 8 + n;
    if (!c.empty()) c.Skip(1);
  }
  if (!c.empty()) {
    Bytes rest = c.Rest();
    const void* nul = std::memchr(rest.data(), 0, rest.size());
    size_t n = nul ? static_cast<const uint8_t*>(nul) - rest.data() : rest.size();
    g.plugin.assign(reinterpret_cast<const char*>(rest.data()), n);
  }
  return g;
}

bool TakesLastPrepared(std::string_view version) {
  if (version.find("MariaDB") == std::string_view::npos) return false;
  // MariaDB 10 and later put "5.5.5-" in front, for old replication clients.
  if (version.starts_with("5.5.5-")) version.remove_prefix(6);
  unsigned major = 0, minor = 0;
  auto [p, ec] = std::from_chars(version.data(), version.data() + version.size(), major);
  if (ec != std::errc() || p == version.data() + version.size() || *p != '.') return false;
  auto [q, ec2] = std::from_chars(p + 1, version.data() + version.size(), minor);
  if (ec2 != std::errc()) return false;
  return major > 10 || (major == 10 && minor >= 2);
}

Error ParseErr(Bytes payload) {
  Cursor c(payload);
  c.Skip(1);
  uint16_t code = c.Int2();
  if (!c.ok()) return Invalid(FaultOf(c));
  if (c.Peek() == '#') c.Skip(6);  // SQL state marker and state, not shown
  if (!c.ok()) return Invalid(FaultOf(c));
  return ServerError(code, AsText(c.Rest()));
}

namespace {
bool Checked(const Cursor& c, Error::Fault* fault) {
  if (!c.ok() && fault) *fault = FaultOf(c);
  return c.ok();
}
}  // namespace

bool ParseOk(Bytes payload, OkPacket& ok, Error::Fault* fault) {
  Cursor c(payload);
  c.Skip(1);
  ok.affected_rows = c.LenEnc();
  ok.insert_id = c.LenEnc();
  ok.status = c.Int2();
  ok.warnings = c.Int2();
  return Checked(c, fault);
}

uint16_t EofStatus(Bytes payload) {
  if (payload.size() < 5) return 0;
  // Bytes 1 and 2 hold the warning count; the status follows, low byte first, so 0x08 0x00 gives
  // kStatusMoreResults.
  return static_cast<uint16_t>(payload[3] | (payload[4] << 8));
}

bool ParseColumn(Bytes payload, Column& col, Error::Fault* fault) {
  Cursor c(payload);
  for (int i = 0; i < 6; ++i) c.LenEncString();  // catalog, schema, tables, names
  c.LenEnc();                                    // length of the fixed fields
  c.Skip(2);                                     // character set
  c.Skip(4);                                     // column length
  col.type = c.Int1();
  col.flags = c.Int2();
  col.decimals = c.Int1();
  return Checked(c, fault);
}

bool ParsePrepareOk(Bytes payload, PrepareOk& ok, Error::Fault* fault) {
  Cursor c(payload);
  if (c.Int1() != kOkHeader) {
    if (fault) *fault = c.ok() ? Error::Fault::kUnexpectedPacket : FaultOf(c);
    return false;
  }
  ok.statement_id = c.Int4();
  ok.columns = c.Int2();
  ok.params = c.Int2();
  return Checked(c, fault);
}

bool WriteCommand(PacketWriter& w, Command cmd, Bytes arg) {
  w.Begin(0);
  w.Put1(cmd);
  w.PutBytes(arg);
  return w.End();
}

bool WriteStatementCommand(PacketWriter& w, Command cmd, uint32_t statement_id) {
  w.Begin(0);
  w.Put1(cmd);
  w.Put4(statement_id);
  return w.End();
}

bool WriteExecute(PacketWriter& w, uint32_t statement_id,
                  std::span<const std::string_view> params) {
  w.Begin(0);
  w.Put1(kComStmtExecute);
  w.Put4(statement_id);
  w.Put1(0);  // no cursor
  w.Put4(1);  // iteration count
  // Without parameters the packet ends after the iteration count: bitmap, type marker and types
  // are left out together.
  if (!params.empty()) {
    // One bit per parameter, rounded up to whole bytes: 8 parameters take 1 byte, 9 take 2.
    w.PutZeros((params.size() + 7) / 8);  // NULL bitmap: no parameter is NULL
    w.Put1(1);                            // types follow
    // All the types come before the first value, hence two loops over the same parameters.
    for (size_t i = 0; i < params.size(); ++i) {
      w.Put1(kTypeString);
      w.Put1(0);
    }
    for (std::string_view p : params) w.PutLenEncString(AsBytes(p));
  }
  return w.End();
}

void WriteLogin(PacketWriter& w, uint8_t seq, const Greeting& greeting, const LoginFields& login) {
  uint32_t flags = cap::kProtocol41 | cap::kSecureConn | cap::kLongPassword | cap::kTransactions |
                   cap::kPluginAuth | cap::kMultiResults | (greeting.capabilities & cap::kLongFlag);
  // This flag and the database field written below depend on the same condition. If they
  // disagreed, the server would misread the fields that follow the response.
  if (!login.database.empty()) flags |= cap::kConnectWithDb;
  Bytes response = login.response;
  // Decided before the flags are written, because the flag tells the server how to read the
  // length. A 300-byte response goes whole with the capability and is cut to 255 without it; one
  // of 252 bytes fits the single length byte either way.
  bool lenenc = response.size() > 250 && (greeting.capabilities & cap::kPluginAuthLenEnc);
  if (lenenc) flags |= cap::kPluginAuthLenEnc;
  w.Begin(seq);
  w.Put4(flags);
  w.Put4(0);  // the server's limit on packets is not asked for
  w.Put1(login.collation);
  w.PutZeros(23);
  w.PutText(login.user);
  w.Put1(0);
  if (lenenc) {
    w.PutLenEnc(response.size());
  } else {
    if (response.size() > 255) response = response.first(255);
    w.Put1(static_cast<uint8_t>(response.size()));
  }
  w.PutBytes(response);
  if (!login.database.empty()) {
    w.PutText(login.database);
    w.Put1(0);
  }
  w.PutText(login.method);
  w.Put1(0);
  w.End();
}

}  // namespace mysql
