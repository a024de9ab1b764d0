// The abuse defence's counts as metric families, read from its Stats at scrape time.
#include <vector>

#include "abuse/defence.h"
#include "abuse/stats.h"

namespace shortener::abuse {

namespace {

// Relaxed is enough because each count is read on its own and no other data depends on it. A
// double holds whole numbers exactly up to 2^53.
double Load(const std::atomic<std::uint64_t>& v) {
  return static_cast<double>(v.load(std::memory_order_relaxed));
}

}  // namespace

// The callbacks run at scrape time, long after this returns, and hold the Stats pointer or this,
// so the Defence must outlive any scrape.
void Defence::AddMetrics(metrics::Registry& r) const {
  using metrics::Type;
  const Stats* s = stats_.get();
  // Turns a pointer to a Stats member into a reading callback. The inner lambda copies field,
  // since the parameter is gone once load returns.
  auto load = [s](const std::atomic<std::uint64_t> Stats::*field) {
    return [s, field] { return Load(s->*field); };
  };
  AddReading(r, "shortener_shorten_limited_total", "Creating requests answered 429.",
             Type::kCounter, load(&Stats::limited));
  // Captures this because the number comes from the limiter and not from Stats; it reads 0 when
  // there is no limiter.
  AddReading(r, "shortener_rate_limit_clients", "Clients the rate limiter keeps a bucket for.",
             Type::kGauge, [this] { return static_cast<double>(LimiterEntries()); });
  metrics::Labels reasons{{"reason", {}}};
  for (auto label : kRefusalLabels) reasons[0].values.emplace_back(label);
  // One callback yields the whole family. Values are matched to labels by position, so
  // Stats::refused must keep the order and length of kRefusalLabels.
  r.AddCallbackVec("shortener_links_refused_total", "Links refused by the link policy.",
                   Type::kCounter, reasons, [s] {
                     std::vector<double> out;
                     for (const auto& n : s->refused) out.push_back(Load(n));
                     return out;
                   });
  AddReading(r, "shortener_blocklist_entries", "Blocklist entries in force.", Type::kGauge,
             load(&Stats::blocklist_entries));
  AddReading(r, "shortener_blocklist_loaded_timestamp_seconds",
             "Unix time of the blocklist's last successful load.", Type::kGauge, [s] {
               return static_cast<double>(s->blocklist_loaded_at.load(std::memory_order_relaxed));
             });
  AddReading(r, "shortener_blocklist_reload_failures_total",
             "Blocklist reloads that failed and kept the previous list.", Type::kCounter,
             load(&Stats::blocklist_reload_failures));
  AddReading(r, "shortener_redirects_blocked_total",
             "Short links answered 410: blocklisted target.", Type::kCounter,
             load(&Stats::redirects_blocked));
  AddReading(r, "shortener_redirects_disabled_total", "Short links answered 410: taken down.",
             Type::kCounter, load(&Stats::redirects_disabled));
  // Decided once, at registration: with takedowns off these two families are absent instead of
  // reading 0.
  if (takedown_api_ != nullptr) {
    AddReading(r, "shortener_takedowns_total",
               "Short links taken down through the operator calls (a domain counts its links).",
               Type::kCounter, load(&Stats::takedowns));
    AddReading(r, "shortener_takedowns_lifted_total",
               "Takedowns lifted through the operator calls.", Type::kCounter,
               load(&Stats::takedowns_lifted));
  }
}

}  // namespace shortener::abuse
