// The optional features' own counts as metric families, read from each feature's statistics at
// scrape time (the features count into plain atomics of their own, so they know nothing of
// metrics): the redirect cache, the visit counter, and the abuse defence. A feature that is off
// adds nothing. Called once at start-up, before serving; the features must outlive the registry.
#pragma once

#include "metrics/registry.h"

namespace shortener {
namespace pages {
class LinkFeatureSet;
}
namespace abuse {
class Defence;
}

namespace operations {

void AddFeatureMetrics(metrics::Registry& registry, const pages::LinkFeatureSet* links,
                       const abuse::Defence* defence);

}  // namespace operations
}  // namespace shortener
