/*
 * Builds the redirect cache and its resolver adapter from the settings, and exposes the cache's
 * counts to the metrics registry.
 */
#include "cache/cache_module.h"

#include "cache/metrics.h"

namespace shortener::cache {

CacheModule::CacheModule(const CacheSettings& settings)
    : cache_(settings.entries, settings.ttl, settings.stale), resolver_cache_(cache_) {}

std::unique_ptr<CacheModule> CacheModule::Make(const CacheSettings& settings) {
  if (settings.entries == 0) return nullptr;
  // std::make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<CacheModule>(new CacheModule(settings));
}

void CacheModule::AddMetrics(metrics::Registry& registry) const {
  cache::AddMetrics(registry, cache_);
}

}  // namespace shortener::cache
