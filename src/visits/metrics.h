// The visit counter's counts as metric families, read from Counter::Snapshot() at scrape time.
#pragma once

#include "metrics/registry.h"
#include "visits/counter.h"

namespace shortener::visits {

// `counter` must outlive the registry.
void AddMetrics(metrics::Registry& registry, const Counter& counter);

}  // namespace shortener::visits
