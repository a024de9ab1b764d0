// The optional settings of the redirect cache, parsed at start-up with the others
// (service_settings.h):
//
//   SHORTENER_CACHE_ENTRIES   the most tokens the cache holds, 1 to 10000000; absent or 0: no
//                             cache (every lookup asks the database, as without this setting)
//   SHORTENER_CACHE_SECONDS   how long an entry stays fresh, 1 to 86400; default 60 (each
//                             entry a random part of up to a tenth less)
//   SHORTENER_CACHE_STALE_SECONDS  how long past its freshness an entry still answers while
//                             the database cannot be asked, 1 to 86400; absent: not at all.
//                             Needs the cache on.
//
// An empty variable counts as absent. A bad value gives one line naming the variable and what
// is wrong with it, e.g. `SHORTENER_CACHE_ENTRIES: "lots" is not a whole number from 0 to
// 10000000`.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "config/fields.h"

namespace shortener::cache {

struct CacheSettings {
  std::size_t entries = 0;  // 0: off
  std::chrono::seconds ttl{60};
  std::chrono::seconds stale{0};  // 0: off
};

std::expected<CacheSettings, std::string> ParseCacheSettings(const Environment& env);

}  // namespace shortener::cache
