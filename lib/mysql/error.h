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
  Kind kind = Kind::kOther;
  std::string text;
  uint16_t code = 0;  // the server's error number, when the server sent one
};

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

inline Error BadConn() { return {Error::Kind::kBadConn, std::string(kBadConnection)}; }
inline Error Invalid() { return {Error::Kind::kInvalid, std::string(kInvalidConnection)}; }
inline Error Other(std::string_view text) { return {Error::Kind::kOther, std::string(text)}; }
inline Error Make(Error::Kind kind, std::string_view text) { return {kind, std::string(text)}; }

// "Error %d: %s" for an error packet of the server.
Error ServerError(uint16_t code, std::string_view message);

// Writes "[mysql] yyyy/mm/dd hh:mm:ss <text>" to standard error, outside the service's log.
void Diagnose(std::string_view text);

}  // namespace mysql
