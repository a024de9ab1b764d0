// The start-up check that a feature's schema migration is applied (deploy/migrations/README.md):
// one row in schema_migrations for its version. Asked only when the feature is switched on.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>

#include "mysql/pool.h"

namespace shortener::visits {

inline constexpr int kVisitsMigration = 1;
inline constexpr const char* kVisitsMigrationName = "0001_visits";

// True when applied; false when the row or the table schema_migrations is missing; the
// database's error otherwise.
asio::awaitable<std::expected<bool, mysql::Error>> MigrationApplied(mysql::Pool& db, int version);

}  // namespace shortener::visits
