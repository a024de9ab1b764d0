// The start-up check that a module's schema migration is applied (deploy/migrations/README.md):
// one row in schema_migrations for its version. Asked only when the module is switched on.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <string>

#include "mysql/pool.h"

namespace shortener::store {

// True when applied; false when the row or the table schema_migrations is missing; the
// database's error otherwise.
asio::awaitable<std::expected<bool, mysql::Error>> MigrationApplied(mysql::Pool& db, int version);

// The start-up failure as one log line when migration `version` (named `name`, which `setting`
// needs) is not applied: "SHORTENER_X needs schema migration 000N_x: run scripts/db migrate",
// or the database's error.
asio::awaitable<std::expected<void, std::string>> RequireMigration(mysql::Pool& db, int version,
                                                                   const char* name,
                                                                   const char* setting);

}  // namespace shortener::store
