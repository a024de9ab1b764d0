// The visit counts' schema migration (deploy/migrations/README.md), which the service checks at
// start-up when visits are counted (store/migrations.h).
#pragma once

namespace shortener::visits {

inline constexpr int kVisitsMigration = 1;
inline constexpr const char* kVisitsMigrationName = "0001_visits";

}  // namespace shortener::visits
