// Connection settings of the MySQL client; shared by Pool and Connection. The account and
// database are the caller's to name (empty: none).
#pragma once

#include <cstdint>
#include <string>

namespace mysql {

struct Config {
  std::string host = "127.0.0.1";
  uint16_t port = 3306;
  std::string user;
  std::string password;    // never logged
  std::string database;    // empty: none selected at login
  uint8_t collation = 45;  // utf8mb4_general_ci, announced in the login packet
  // Whether a statement text this connection prepared before may go out as one write with
  // its execute and close ("the statement prepared last"), when the greeting's version says
  // the server takes that. Off for a proxy that claims such a version but does not.
  bool pipeline = true;
};

}  // namespace mysql
