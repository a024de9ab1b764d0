/*
 * Registers one metric family per cache count, each with a reading function that sums the shards
 * when it is called.
 */
#include "cache/metrics.h"

#include "core/module.h"

namespace shortener::cache {

void AddMetrics(metrics::Registry& r, const LinkCache& cache) {
  using metrics::Type;
  const LinkCache* c = &cache;
  // Captures the pointer instead of a value, so each reading is current. Each call runs Stats()
  // anew and locks every shard in turn, so six families cost six passes and their figures may
  // differ by a few lookups.
  auto read = [c](auto field) {
    return [c, field] { return static_cast<double>(c->Stats().*field); };
  };
  using S = decltype(c->Stats());
  AddReading(r, "shortener_cache_hits_total", "Redirect cache lookups answered from the cache.",
             Type::kCounter, read(&S::hits));
  AddReading(r, "shortener_cache_misses_total", "Redirect cache lookups that found nothing fresh.",
             Type::kCounter, read(&S::misses));
  AddReading(r, "shortener_cache_evictions_total", "Redirect cache entries dropped to make room.",
             Type::kCounter, read(&S::evictions));
  AddReading(r, "shortener_cache_expired_total", "Redirect cache entries found past their time.",
             Type::kCounter, read(&S::expired));
  // A gauge, because evictions and drops lower it; the other counts only grow.
  AddReading(r, "shortener_cache_entries", "Redirect cache entries held now.", Type::kGauge,
             read(&S::entries));
  AddReading(r, "shortener_cache_stood_in_total",
             "Answers a stale cache entry gave while the database could not be asked.",
             Type::kCounter, read(&S::stood_in));
}

}  // namespace shortener::cache
