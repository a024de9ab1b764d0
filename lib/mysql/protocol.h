// The MySQL 4.1 client/server messages the client sends and reads, as pure functions over
// payloads: the greeting, OK / error / EOF packets, column definitions, the prepare answer, and
// the command packets. Used by the handshake, the result reader and the connection.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "mysql/error.h"
#include "mysql/packet.h"

namespace mysql {

namespace cap {
inline constexpr uint32_t kLongPassword = 0x1;
inline constexpr uint32_t kFoundRows = 0x2;
inline constexpr uint32_t kLongFlag = 0x4;
inline constexpr uint32_t kConnectWithDb = 0x8;
inline constexpr uint32_t kCompress = 0x20;
inline constexpr uint32_t kLocalFiles = 0x80;
inline constexpr uint32_t kProtocol41 = 0x200;
inline constexpr uint32_t kSsl = 0x800;
inline constexpr uint32_t kTransactions = 0x2000;
inline constexpr uint32_t kSecureConn = 0x8000;
inline constexpr uint32_t kMultiStatements = 0x10000;
inline constexpr uint32_t kMultiResults = 0x20000;
inline constexpr uint32_t kPluginAuth = 0x80000;
inline constexpr uint32_t kPluginAuthLenEnc = 0x200000;
}  // namespace cap

inline constexpr uint16_t kStatusMoreResults = 0x0008;

enum Command : uint8_t {
  kComQuit = 0x01,
  kComQuery = 0x03,
  kComPing = 0x0e,
  kComStmtPrepare = 0x16,
  kComStmtExecute = 0x17,
  kComStmtClose = 0x19,
};

inline constexpr uint8_t kOkHeader = 0x00;
inline constexpr uint8_t kLocalInfileHeader = 0xfb;
inline constexpr uint8_t kEofHeader = 0xfe;
inline constexpr uint8_t kErrHeader = 0xff;
inline constexpr uint8_t kMinProtocolVersion = 10;

struct Greeting {
  uint8_t protocol = 0;
  uint32_t connection_id = 0;
  uint32_t capabilities = 0;
  std::array<uint8_t, 20> scramble{};
  size_t scramble_len = 0;
  std::string plugin;  // empty when the server names none
  // MariaDB 10.2 and later take the statement id kLastPrepared in a statement command to mean
  // the statement this connection prepared last, so prepare, execute and close can go out in
  // one write (the server answers them in order).
  bool takes_last_prepared = false;
};

inline constexpr uint32_t kLastPrepared = 0xffffffff;

// Whether a server of this version (as its greeting gives it: "5.5.5-10.11.6-MariaDB-1", say)
// takes kLastPrepared.
bool TakesLastPrepared(std::string_view server_version);

// Why a cursor's read failed: kCorruptValue or kTruncatedPacket.
inline Error::Fault FaultOf(const Cursor& c) {
  return c.corrupt() ? Error::Fault::kCorruptValue : Error::Fault::kTruncatedPacket;
}

// The first packet of a connection: a greeting, or the server's error packet. Faults (a
// truncated greeting) are kInvalid with the detail in `detail`.
std::expected<Greeting, Error> ParseGreeting(Bytes payload, std::string* detail);

inline bool IsErr(Bytes p) { return !p.empty() && p[0] == kErrHeader; }
inline bool IsOk(Bytes p) { return !p.empty() && p[0] == kOkHeader; }
// An EOF packet; a row can start with 0xfe too, but then it is at least 9 bytes long.
inline bool IsEof(Bytes p) { return !p.empty() && p[0] == kEofHeader && p.size() < 9; }

// The error of an error packet ("Error %d: %s"); a malformed one gives kInvalid (a truncated
// packet).
Error ParseErr(Bytes payload);

struct OkPacket {
  uint64_t affected_rows = 0;
  uint64_t insert_id = 0;
  uint16_t status = 0;
  uint16_t warnings = 0;
};
// The parsers say false on a malformed packet, and why in `fault` when it is given.
bool ParseOk(Bytes payload, OkPacket& ok, Error::Fault* fault = nullptr);
// Status flags of an EOF packet (0 when it carries none).
uint16_t EofStatus(Bytes payload);

// What the client needs of a column definition.
struct Column {
  uint8_t type = 0;
  uint16_t flags = 0;
  uint8_t decimals = 0;
};
inline constexpr uint16_t kUnsignedFlag = 0x20;
bool ParseColumn(Bytes payload, Column& col, Error::Fault* fault = nullptr);

struct PrepareOk {
  uint32_t statement_id = 0;
  uint16_t columns = 0;
  uint16_t params = 0;
};
// Also false (kUnexpectedPacket) for a packet that is not a prepare OK.
bool ParsePrepareOk(Bytes payload, PrepareOk& ok, Error::Fault* fault = nullptr);

// The login packet (HandshakeResponse41) answering `greeting`, with sequence number `seq`: the
// client's capabilities, the collation, the user, the authentication `response` of `method`
// and, when not empty, the database. A response over 250 bytes goes length-encoded when the
// server allows it, and is cut to 255 bytes otherwise.
struct LoginFields {
  std::string_view user;
  std::string_view database;
  uint8_t collation = 0;
  std::string_view method;
  Bytes response;
};
void WriteLogin(PacketWriter& w, uint8_t seq, const Greeting& greeting, const LoginFields& login);

// Command packets, each with sequence number 0; false when the packet would exceed the largest
// payload the client sends.
bool WriteCommand(PacketWriter& w, Command cmd, Bytes arg = {});
bool WriteStatementCommand(PacketWriter& w, Command cmd, uint32_t statement_id);
// COM_STMT_EXECUTE with no cursor, one iteration, every parameter typed and sent as a string.
bool WriteExecute(PacketWriter& w, uint32_t statement_id, std::span<const std::string_view> params);

}  // namespace mysql
