// The client's error value and its fixed texts; used by every part of lib/mysql.
//
// The kind decides what the pool does with an error, and lets callers tell "no such row" from
// "the database is in trouble" without reading texts:
//   kBadConn     nothing of the operation can have taken effect; the pool may retry it on
//                another connection
//   kInvalid     the connection broke mid-command (it is closed and the error reported as is)
//   kServer      an error packet from the server, its number in `code` (the connection stays
//                usable)
//   kConnect     no connection could be opened: the dial failed, or the server refused the
//                login (then with its number in `code`)
//   kNoRows      a single-row read found no row
//   kNullValue   a single-row read found a NULL
//   kColumns     a single-row read found a row of another shape than one column
//   kClosed      the pool was closed
//   kBusy        under a cap on open connections, none came free within the wait bound
//   kOther       anything else (a refused authentication method, a packet over the size
//                limit, an unexpected request of the server)
// `text` is the message as it is logged; it never depends on anything but the fault.
//
// The fault says which protocol fault the client met, so that callers and tests tell them apart
// without reading texts (the diagnostic line on standard error says more). It is set on every
// kInvalid error, on a kBadConn error when the client found why the connection was bad, and on
// the kOther error of a packet too large to send; kNone elsewhere (server errors, refusals,
// single-row results, pool states). It never changes the kind or the text:
//   kTruncatedPacket   a packet ends before its fields do (an empty packet included)
//   kExtraBytes        bytes left after a packet's last field (a column count, a row, a
//                      caching_sha2_password status)
//   kSequenceMismatch  a packet's sequence number is not the one due
//   kUnexpectedPacket  a packet of a type the exchange does not allow at that point (a row where
//                      the EOF after the columns is due, a second method switch, a ping answered
//                      with neither OK nor error)
//   kCorruptValue      a field whose encoding is impossible (a length-encoded integer of 0xff, a
//                      DATETIME of 5 bytes, an unknown status byte)
//   kBadColumnCount    a result set announcing no columns, or more than 4096
//   kPacketTooLarge    a payload over the client's size limit, received (kInvalid) or about to
//                      be sent (kOther)
//   kBadPublicKey      the server's RSA public key could not be read or used to encrypt
//   kConnectionLost    the server closed the connection, or the socket failed, while an answer
//                      was due or a command was being sent; on an idle connection: closed
//   kUnsolicitedData   bytes from the server on an idle connection, which nobody asked for
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mysql {

struct Error {
  enum class Kind {
    kBadConn,
    kInvalid,
    kServer,
    kConnect,
    kNoRows,
    kNullValue,
    kColumns,
    kClosed,
    kBusy,
    kOther
  };
  enum class Fault {
    kNone,
    kTruncatedPacket,
    kExtraBytes,
    kSequenceMismatch,
    kUnexpectedPacket,
    kCorruptValue,
    kBadColumnCount,
    kPacketTooLarge,
    kBadPublicKey,
    kConnectionLost,
    kUnsolicitedData,
  };
  Kind kind = Kind::kOther;
  std::string text;
  uint16_t code = 0;  // the server's error number, when the server sent one
  Fault fault = Fault::kNone;
};

// The enumerator's name without the k ("TruncatedPacket"), for test output and diagnostics.
std::string_view FaultName(Error::Fault fault);

// Server error numbers that callers act on.
namespace er {
inline constexpr uint16_t kDuplicateEntry = 1062;
}  // namespace er

inline constexpr std::string_view kInvalidConnection = "invalid connection";
inline constexpr std::string_view kBadConnection = "driver: bad connection";
inline constexpr std::string_view kUnknownPlugin = "this authentication plugin is not supported";
inline constexpr std::string_view kOldProtocol =
    "MySQL server does not support required protocol 41+";
inline constexpr std::string_view kOldPassword =
    "this user requires mysql_old_password authentication, which this client refuses";
inline constexpr std::string_view kClearPassword =
    "this user requires mysql_clear_password authentication, which this client refuses";
inline constexpr std::string_view kNoRows = "sql: no rows in result set";
inline constexpr std::string_view kNullValue = "sql: converting NULL to string is unsupported";
inline constexpr std::string_view kPoolClosed = "sql: database is closed";
inline constexpr std::string_view kPacketTooLarge =
    "packet for query is too large. Try adjusting the 'max_allowed_packet' variable on the server";

inline Error BadConn(Error::Fault fault = Error::Fault::kNone) {
  return {Error::Kind::kBadConn, std::string(kBadConnection), 0, fault};
}
inline Error Invalid(Error::Fault fault) {
  return {Error::Kind::kInvalid, std::string(kInvalidConnection), 0, fault};
}
inline Error Other(std::string_view text) { return {Error::Kind::kOther, std::string(text)}; }
inline Error Make(Error::Kind kind, std::string_view text) { return {kind, std::string(text)}; }

// "Error %d: %s" for an error packet of the server.
Error ServerError(uint16_t code, std::string_view message);

// Writes "[mysql] yyyy/mm/dd hh:mm:ss <text>" to standard error, outside the service's log.
void Diagnose(std::string_view text);

}  // namespace mysql
