// The redirect cache's counts as metric families, read from LinkCache::Stats() at scrape time.
#pragma once

#include "cache/link_cache.h"
#include "metrics/registry.h"

namespace shortener::cache {

// `cache` must outlive the registry.
void AddMetrics(metrics::Registry& registry, const LinkCache& cache);

}  // namespace shortener::cache
