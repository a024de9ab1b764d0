/*
 * Publishes the figures of the redirect cache, the visit counter and the abuse defence as metrics.
 * Registration stores callbacks, and each reads the live object when the registry calls it, so no
 * figure is copied here. The callbacks hold plain pointers: the cache, counter and defence must
 * outlive any use of them by the registry. A feature that is switched off (null) adds no metrics
 * at all, rather than metrics that stay at zero.
 */
#include "operations/feature_metrics.h"

#include "abuse/defence.h"
#include "abuse/stats.h"
#include "cache/link_cache.h"
#include "pages/link_page.h"
#include "visits/counter.h"

namespace shortener::operations {

namespace {

using metrics::Type;

// Adapts a callable returning any number to the registry's callback type. `read` is captured by
// value because the callback outlives this call. The optional is always filled, so a metric added
// here always has a value; counts above 2^53 lose exactness as a double.
template <typename F>
void Add(metrics::Registry& r, const char* name, const char* help, Type type, F read) {
  r.AddCallback(name, help, type,
                [read]() -> std::optional<double> { return static_cast<double>(read()); });
}

// Relaxed order is enough because each figure is reported on its own and no other data is read on
// the strength of it.
double Load(const std::atomic<std::uint64_t>& v) {
  return static_cast<double>(v.load(std::memory_order_relaxed));
}

}  // namespace

// Either pointer may be null, and the cache and the counter are tested separately, so one can be
// reported without the other.
void AddFeatureMetrics(metrics::Registry& r, const pages::LinkFeatureSet* links,
                       const abuse::Defence* defence) {
  if (links != nullptr && links->cache() != nullptr) {
    // The lambdas copy this local pointer; capturing it by reference would leave them dangling
    // once the function returns.
    const cache::LinkCache* c = links->cache();
    // Each callback takes its own Stats(), so hits and misses shown together may come from
    // slightly different moments.
    Add(r, "shortener_cache_hits_total", "Redirect cache lookups answered from the cache.",
        Type::kCounter, [c] { return c->Stats().hits; });
    Add(r, "shortener_cache_misses_total", "Redirect cache lookups that found nothing fresh.",
        Type::kCounter, [c] { return c->Stats().misses; });
    Add(r, "shortener_cache_evictions_total", "Redirect cache entries dropped to make room.",
        Type::kCounter, [c] { return c->Stats().evictions; });
    Add(r, "shortener_cache_expired_total", "Redirect cache entries found past their time.",
        Type::kCounter, [c] { return c->Stats().expired; });
    Add(r, "shortener_cache_entries", "Redirect cache entries held now.", Type::kGauge,
        [c] { return c->Stats().entries; });
  }
  if (links != nullptr && links->counter() != nullptr) {
    const visits::Counter* v = links->counter();
    Add(r, "shortener_visits_total", "Visits of short links by people.", Type::kCounter,
        [v] { return v->Snapshot().visits; });
    Add(r, "shortener_bot_visits_total", "Visits of short links by crawlers and previews.",
        Type::kCounter, [v] { return v->Snapshot().bot_visits; });
    Add(r, "shortener_visits_dropped_total", "Visits not kept: too many links waiting.",
        Type::kCounter, [v] { return v->Snapshot().dropped; });
    Add(r, "shortener_visits_write_failures_total", "Visit count writes that failed and wait.",
        Type::kCounter, [v] { return v->Snapshot().failed_writes; });
    Add(r, "shortener_visits_pending", "Links whose counts wait to be written.", Type::kGauge,
        [v] { return v->Snapshot().pending_links; });
  }
  if (defence != nullptr) {
    // `s` points at the object stats() refers to, not at a copy, so later updates show up in the
    // metrics.
    const abuse::Stats* s = &defence->stats();
    const abuse::Defence* d = defence;
    Add(r, "shortener_shorten_limited_total", "Creating requests answered 429.", Type::kCounter,
        [s] { return Load(s->limited); });
    Add(r, "shortener_rate_limit_clients", "Clients the rate limiter keeps a bucket for.",
        Type::kGauge, [d] { return d->LimiterEntries(); });
    // One label, "reason", with its values in the order of kRefusalLabels. The callback returns
    // bare numbers matched by position, so s->refused must keep the same order and length:
    // refused[2] is reported under the third label.
    metrics::Labels reasons{{"reason", {}}};
    for (auto label : abuse::kRefusalLabels) reasons[0].values.emplace_back(label);
    r.AddCallbackVec("shortener_links_refused_total", "Links refused by the link policy.",
                     Type::kCounter, reasons, [s] {
                       std::vector<double> out;
                       for (const auto& n : s->refused) out.push_back(Load(n));
                       return out;
                     });
    Add(r, "shortener_blocklist_entries", "Blocklist entries in force.", Type::kGauge,
        [s] { return Load(s->blocklist_entries); });
    // Holds the time of the load, not its age; subtract it from the current time to see how stale
    // the list is.
    Add(r, "shortener_blocklist_loaded_timestamp_seconds",
        "Unix time of the blocklist's last successful load.", Type::kGauge,
        [s] { return s->blocklist_loaded_at.load(std::memory_order_relaxed); });
    Add(r, "shortener_blocklist_reload_failures_total",
        "Blocklist reloads that failed and kept the previous list.", Type::kCounter,
        [s] { return Load(s->blocklist_reload_failures); });
    Add(r, "shortener_redirects_blocked_total", "Short links answered 410: blocklisted target.",
        Type::kCounter, [s] { return Load(s->redirects_blocked); });
    Add(r, "shortener_redirects_disabled_total", "Short links answered 410: taken down.",
        Type::kCounter, [s] { return Load(s->redirects_disabled); });
    // Only these two depend on the operator calls being present; the count of redirects answered
    // as taken down is registered above either way.
    if (defence->takedown_api() != nullptr) {
      Add(r, "shortener_takedowns_total",
          "Short links taken down through the operator calls (a domain counts its links).",
          Type::kCounter, [s] { return Load(s->takedowns); });
      Add(r, "shortener_takedowns_lifted_total", "Takedowns lifted through the operator calls.",
          Type::kCounter, [s] { return Load(s->takedowns_lifted); });
    }
  }
}

}  // namespace shortener::operations
