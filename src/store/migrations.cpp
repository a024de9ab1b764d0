/*
 * Looks up one version row in `schema_migrations` and turns its absence into a start-up message
 * that names the setting and the migration it needs.
 */
#include "store/migrations.h"

#include <string>

#include "store/links.h"

namespace shortener::store {

namespace {
constexpr std::string_view kApplied = "SELECT 1 FROM schema_migrations WHERE version = ?";
constexpr std::uint16_t kNoSuchTable = 1146;
}  // namespace

asio::awaitable<std::expected<bool, mysql::Error>> MigrationApplied(mysql::Pool& db, int version) {
  std::string number = std::to_string(version);
  auto row = co_await db.QueryRow(kApplied, {number});
  if (row) co_return true;
  const mysql::Error& e = row.error();
  if (IsMissing(e)) co_return false;
  // A database without the table has no recorded migrations, so this server error means "not
  // applied"; other failures go back to the caller as errors.
  if (e.kind == mysql::Error::Kind::kServer && e.code == kNoSuchTable) co_return false;
  co_return std::unexpected(e);
}

asio::awaitable<std::expected<void, std::string>> RequireMigration(mysql::Pool& db, int version,
                                                                   const char* name,
                                                                   const char* setting) {
  auto applied = co_await MigrationApplied(db, version);
  // A failed query keeps the database's own text, so an outage is not reported as a migration
  // still to be run.
  if (!applied) co_return std::unexpected(applied.error().text);
  if (!*applied) {
    co_return std::unexpected(std::string(setting) + " needs schema migration " + name +
                              ": run scripts/db migrate");
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace shortener::store
