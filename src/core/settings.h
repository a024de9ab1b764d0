// The service's own settings: built-in values, plus the two that are supplied at deployment
// (the database password and the short-link base) and the optional pool settings:
//
//   SHORTENER_DB_PASSWORD        the database password, or instead
//   SHORTENER_DB_PASSWORD_FILE   a file holding it (one trailing line feed is ignored)
//   SHORTENER_PUBLIC_HOST        the short-link base, e.g. "sho.rt"
//   SHORTENER_DB_MAX_IDLE, SHORTENER_DB_MAX_OPEN, SHORTENER_DB_MAX_WAIT_MS,
//   SHORTENER_DB_HAND_OFF, SHORTENER_DB_PIPELINE   the pool's limits (mysql/pool.h)
//   SHORTENER_TOKEN_LENGTH       the length of the tokens drawn for new links, 4 to 12
//
// The scheme of the short-link base is the link page's setting (pages/settings.h).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "config/fields.h"
#include "core/public_base.h"
#include "mysql/pool.h"
#include "store/links.h"

namespace shortener {

struct CoreSettings {
  std::string listen_host;  // "" = every local address
  std::uint16_t listen_port = 5252;
  // The service's account: 127.0.0.1:3306, user and database "pravink", collation 45.
  mysql::Config db = {.host = "127.0.0.1",
                      .port = 3306,
                      .user = "pravink",
                      .password = {},
                      .database = "pravink",
                      .collation = 45};
  mysql::PoolLimits pool;
  PublicBase public_base;
  // Tokens stored before keep resolving whatever this is; longer ones need the token columns
  // widened by migration 0003_link_api.
  int token_length = store::kTokenLength;
  std::string index_template = "./sites/index.html";
  std::string stats_template = "./sites/stats.html";
  std::string success_template = "./sites/success.html";
  std::string about_page = "./sites/about.html";
  std::string asset_dir = "./assets";
};

// The built-in settings with the deployment settings filled in. The error names the missing,
// unreadable or malformed variable; it never contains the password.
std::expected<CoreSettings, std::string> ParseCoreSettings(const Environment& env);

}  // namespace shortener
