/*
 * Registers five readings, each a closure that takes a Snapshot() of the counter when it is called
 * and returns one field of it as a double.
 */
#include "visits/metrics.h"

#include "core/module.h"

namespace shortener::visits {

void AddMetrics(metrics::Registry& r, const Counter& counter) {
  using metrics::Type;
  // The closures are called after this function returns, so they copy a pointer to the counter.
  const Counter* v = &counter;
  // `field` is a pointer to member, so one lambda serves all five readings.
  auto read = [v](auto field) {
    return [v, field] { return static_cast<double>(v->Snapshot().*field); };
  };
  using S = decltype(v->Snapshot());
  AddReading(r, "shortener_visits_total", "Visits of short links by people.", Type::kCounter,
             read(&S::visits));
  AddReading(r, "shortener_bot_visits_total", "Visits of short links by crawlers and previews.",
             Type::kCounter, read(&S::bot_visits));
  AddReading(r, "shortener_visits_dropped_total", "Visits not kept: too many links waiting.",
             Type::kCounter, read(&S::dropped));
  AddReading(r, "shortener_visits_write_failures_total", "Visit count writes that failed and wait.",
             Type::kCounter, read(&S::failed_writes));
  AddReading(r, "shortener_visits_pending", "Links whose counts wait to be written.", Type::kGauge,
             read(&S::pending_links));
}

}  // namespace shortener::visits
