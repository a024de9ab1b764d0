// The client's error value and its fixed texts; used by every part of lib/mysql.
//
// The kind decides what the pool does with an error: kBadConn means nothing of the operation can
// have taken effect, so the pool may retry it on another connection; kInvalid means the
// connection broke mid-command (it is closed and the error reported as is); kServer is an error
// packet from the server (the connection stays usable); kOther is anything else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mysql {

struct Error {
  enum class Kind { kBadConn, kInvalid, kServer, kOther };
  Kind kind = Kind::kOther;
  std::string text;
};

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

// "Error %d: %s" for an error packet of the server.
Error ServerError(uint16_t code, std::string_view message);

// Writes "[mysql] yyyy/mm/dd hh:mm:ss <text>" to standard error, outside the service's log.
void Diagnose(std::string_view text);

}  // namespace mysql
