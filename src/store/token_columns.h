// Whether the token columns hold tokens of the drawn length. The schema's first version keeps
// four-byte tokens (BINARY(4)); migration 0003_link_api widens redirects.newLink and the token
// columns of visits and takedowns to VARBINARY(64). Checked at start-up, only when a longer
// draw is asked for (SHORTENER_TOKEN_LENGTH): with four characters nothing is asked.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <string>

#include "mysql/pool.h"

namespace shortener::store {

inline constexpr int kWideTokensMigration = 3;
inline constexpr const char* kWideTokensMigrationName = "0003_link_api";

// The start-up error line when tokens of `length` characters cannot be stored: the missing
// migration, or the database's error when it could not say.
asio::awaitable<std::expected<void, std::string>> CheckTokenColumns(mysql::Pool& db, int length);

}  // namespace shortener::store
