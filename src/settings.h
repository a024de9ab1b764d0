// The service's settings: built-in values, plus the two that are supplied at deployment
// (the database password and the short-link base), read from the environment.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "mysql/pool.h"

namespace shortener {

struct Settings {
  std::string listen_host;  // "" = every local address
  std::uint16_t listen_port = 5252;
  // The service's account: 127.0.0.1:3306, user and database "pravink", collation 45.
  mysql::Config db = {.host = "127.0.0.1",
                      .port = 3306,
                      .user = "pravink",
                      .password = {},
                      .database = "pravink",
                      .collation = 45};
  // Optional: SHORTENER_DB_MAX_IDLE, SHORTENER_DB_MAX_OPEN, SHORTENER_DB_MAX_WAIT_MS.
  mysql::PoolLimits pool;
  std::string public_host;  // the short-link base, e.g. "sho.rt"
  std::string index_template = "./sites/index.html";
  std::string stats_template = "./sites/stats.html";
  std::string success_template = "./sites/success.html";
  std::string about_page = "./sites/about.html";
  std::string asset_dir = "./assets";
};

// The built-in settings with the deployment settings filled in from
// SHORTENER_DB_PASSWORD (or SHORTENER_DB_PASSWORD_FILE, a file holding it) and
// SHORTENER_PUBLIC_HOST, and the optional pool limits. The error names the missing, unreadable
// or malformed variable; it never contains the password.
std::expected<Settings, std::string> LoadSettings();

}  // namespace shortener
