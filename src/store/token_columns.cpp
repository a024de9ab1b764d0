/*
 * Lets short tokens pass without asking the database and makes longer ones depend on the migration
 * that widens the columns.
 */
#include "store/token_columns.h"

#include "store/links.h"
#include "store/migrations.h"

namespace shortener::store {

asio::awaitable<std::expected<void, std::string>> CheckTokenColumns(mysql::Pool& db, int length) {
  if (length <= kTokenLength) co_return std::expected<void, std::string>{};
  const std::string setting = "SHORTENER_TOKEN_LENGTH=" + std::to_string(length);
  // `setting` lives in the coroutine frame, so its pointer stays valid while this is awaited.
  co_return co_await RequireMigration(db, kWideTokensMigration, kWideTokensMigrationName,
                                      setting.c_str());
}

}  // namespace shortener::store
