// The metrics registry: counters, gauges and histograms, each a family of series fixed at
// registration, rendered on demand in the Prometheus text exposition format (version 0.0.4).
//
// Declaring (at start-up, before the threads that count exist):
//
//   metrics::Registry registry;
//   metrics::Counter accepted = registry.AddCounter("app_accepted_total", "Connections accepted.");
//   auto requests = registry.AddCounterVec("app_requests_total", "Requests answered.",
//                                          {{"route", {"/", "/stats"}}, {"code", {"200", "404"}}});
//   metrics::Counter home_ok = requests.At({0, 0});  // route="/", code="200"
//
// Counting (any thread, any number of threads at once):
//
//   accepted.Inc();  home_ok.Add(3);  latency.Observe(0.004);  open.Inc();  open.Dec();
//
// A family's label names, and every value each label can take, are given at registration; the
// family has one series for every combination (the first label varying slowest), all of them
// exported from the start with the value 0. Handles (Counter, Gauge, Histogram) and Vec views
// are small values, cheap to copy, and stay valid as long as the registry. A default-constructed
// handle is inert: it counts nothing, so a component can take one whether or not metrics are on.
//
// Cost of counting: one relaxed atomic add on the calling thread's own shard (see
// metrics/shard.h) — no lock, no allocation, no shared cache line between worker threads. A
// histogram observation adds a linear search over its bounds and a compare-and-swap on its
// shard's sum. Counts are merged only when the registry renders.
//
// Thread-safety: counting is safe from any thread at any time, concurrently with rendering.
// Registration and rendering lock the registry's mutex, so they are safe too, but counting
// through a handle needs no lock at all. Callbacks (AddCallback) run during Render under that
// mutex, on the rendering thread; they must not register anything.
//
// Registration mistakes (an invalid or duplicate name, a counter whose name does not end in
// "_total", a label without values, histogram bounds out of order) are programming errors: the
// process prints the problem to standard error and aborts.
//
// The output lists families sorted by name; within a family, series in the order of their label
// values as registered. Each family has "# HELP" and "# TYPE" lines; a histogram has the
// cumulative "_bucket" series with "le" (ending with "+Inf", equal to "_count"), "_sum" and
// "_count".
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "metrics/shard.h"

namespace metrics {

enum class Type { kCounter, kGauge, kHistogram };

// A label name with every value it may take.
struct Label {
  std::string name;
  std::vector<std::string> values;
};
using Labels = std::vector<Label>;

namespace detail {
struct Family;
}

// A monotonically increasing count.
class Counter {
 public:
  Counter() = default;
  void Inc() const { Add(1); }
  void Add(std::uint64_t n) const {
    if (cells_ != nullptr) cells_->Mine(index_).fetch_add(n, std::memory_order_relaxed);
  }
  // The current total over every thread (a scrape's view; for tests).
  std::uint64_t Value() const { return cells_ == nullptr ? 0 : cells_->Sum(index_); }

 private:
  friend struct detail::Family;
  Counter(Cells* cells, std::size_t index) : cells_(cells), index_(index) {}
  Cells* cells_ = nullptr;
  std::size_t index_ = 0;
};

// A value that goes up and down. Its value is the last Set (0 before any) plus the sum of every
// Add, Inc and Dec ever made. Use Add/Inc/Dec for counts of things open or waiting, changed
// from many threads (sharded, like a counter); use Set for a value one party owns.
class Gauge {
 public:
  Gauge() = default;
  void Inc() const { Add(1); }
  void Dec() const { Add(-1); }
  void Add(std::int64_t delta) const {
    if (deltas_ != nullptr) {
      deltas_->Mine(index_).fetch_add(static_cast<std::uint64_t>(delta), std::memory_order_relaxed);
    }
  }
  void Set(double v) const;
  double Value() const;

 private:
  friend struct detail::Family;
  Gauge(Cells* deltas, std::atomic<std::uint64_t>* set, std::size_t index)
      : deltas_(deltas), set_(set), index_(index) {}
  Cells* deltas_ = nullptr;
  std::atomic<std::uint64_t>* set_ = nullptr;
  std::size_t index_ = 0;
};

// Observations counted into fixed buckets: an observation v lands in the first bucket whose
// upper bound b satisfies v <= b, or in the implicit +Inf bucket (NaN included).
class Histogram {
 public:
  Histogram() = default;
  void Observe(double v) const;
  // A duration in seconds, the unit Prometheus expects for time.
  template <typename Rep, typename Period>
  void ObserveDuration(std::chrono::duration<Rep, Period> d) const {
    Observe(std::chrono::duration<double>(d).count());
  }

  // The scrape's view (for tests): observations per bucket, not cumulative, the last one for
  // +Inf; the number of observations; their sum.
  std::vector<std::uint64_t> BucketCounts() const;
  std::uint64_t Count() const;
  double Sum() const;

 private:
  friend struct detail::Family;
  Histogram(Cells* cells, const double* bounds, std::size_t nbounds, std::size_t base)
      : cells_(cells), bounds_(bounds), nbounds_(nbounds), base_(base) {}
  Cells* cells_ = nullptr;
  const double* bounds_ = nullptr;
  std::size_t nbounds_ = 0;
  std::size_t base_ = 0;  // first cell of this series: nbounds_ + 1 buckets, then the sum
};

// The series of a labeled family.
template <typename Handle>
class Vec {
 public:
  Vec() = default;
  // The series with the given value index for each label, in registration order. An index out
  // of range aborts. Look series up once and keep the handle where the path is hot.
  Handle At(std::initializer_list<std::size_t> value_indices) const {
    return At(std::span<const std::size_t>(value_indices.begin(), value_indices.size()));
  }
  Handle At(std::span<const std::size_t> value_indices) const;
  // The series with these label values (as texts), or nullopt when one is not registered.
  std::optional<Handle> Find(std::initializer_list<std::string_view> values) const;
  // The number of series.
  std::size_t size() const;

 private:
  friend class Registry;
  explicit Vec(detail::Family* family) : family_(family) {}
  detail::Family* family_ = nullptr;
};

using CounterVec = Vec<Counter>;
using GaugeVec = Vec<Gauge>;
using HistogramVec = Vec<Histogram>;

// Bounds from `start`, each `factor` times the one before: ExponentialBuckets(1, 2, 4) is
// {1, 2, 4, 8}.
std::vector<double> ExponentialBuckets(double start, double factor, std::size_t count);

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter AddCounter(std::string name, std::string help);
  CounterVec AddCounterVec(std::string name, std::string help, Labels labels);
  Gauge AddGauge(std::string name, std::string help);
  GaugeVec AddGaugeVec(std::string name, std::string help, Labels labels);
  // `bounds`: the finite upper bounds, strictly increasing; +Inf is always added.
  Histogram AddHistogram(std::string name, std::string help, std::vector<double> bounds);
  HistogramVec AddHistogramVec(std::string name, std::string help, std::vector<double> bounds,
                               Labels labels);

  // A value without labels computed at each scrape (kCounter or kGauge). When `read` yields
  // nullopt, the family is left out of that scrape.
  void AddCallback(std::string name, std::string help, Type type,
                   std::function<std::optional<double>()> read);

  // Values with fixed labels computed at each scrape, one per series in the order of the label
  // values (as for a Vec); when `read` yields another number of values, the family is left out
  // of that scrape.
  void AddCallbackVec(std::string name, std::string help, Type type, Labels labels,
                      std::function<std::vector<double>()> read);

  // A gauge of one series with fixed label values and the value 1: the usual way to export
  // build or configuration facts, e.g. app_build_info{version="1.2",commit="abc123"} 1.
  void AddInfo(std::string name, std::string help,
               std::vector<std::pair<std::string, std::string>> labels);

  // The exposition of every family.
  std::string Render() const;
  void RenderTo(std::string& out) const;

 private:
  detail::Family& Add(std::unique_ptr<detail::Family> family);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<detail::Family>> families_;  // sorted by name
};

namespace detail {

// A registered family; the handles point into its cells, which never move.
struct Family {
  std::string name;
  std::string help;
  Type type = Type::kCounter;
  Labels labels;
  std::size_t series = 1;
  std::vector<std::string> series_labels;  // per series: `a="x",b="y"`, escaped
  std::vector<double> bounds;              // histograms
  std::size_t cells_per_series = 1;
  std::unique_ptr<Cells> cells;
  std::unique_ptr<std::atomic<std::uint64_t>[]> set_cells;  // gauges: the last Set, per series
  std::function<std::optional<double>()> read;              // callbacks
  std::function<std::vector<double>()> read_vec;            // labelled callbacks

  std::size_t Flat(std::span<const std::size_t> value_indices) const;
  std::optional<std::size_t> FindFlat(std::initializer_list<std::string_view> values) const;
  Counter CounterAt(std::size_t flat);
  Gauge GaugeAt(std::size_t flat);
  Histogram HistogramAt(std::size_t flat);
  void Render(std::string& out) const;
};

template <typename Handle>
Handle MakeHandle(Family& f, std::size_t flat) {
  if constexpr (std::is_same_v<Handle, Counter>) {
    return f.CounterAt(flat);
  } else if constexpr (std::is_same_v<Handle, Gauge>) {
    return f.GaugeAt(flat);
  } else {
    return f.HistogramAt(flat);
  }
}

}  // namespace detail

template <typename Handle>
Handle Vec<Handle>::At(std::span<const std::size_t> value_indices) const {
  if (family_ == nullptr) return Handle();
  return detail::MakeHandle<Handle>(*family_, family_->Flat(value_indices));
}

template <typename Handle>
std::optional<Handle> Vec<Handle>::Find(std::initializer_list<std::string_view> values) const {
  if (family_ == nullptr) return std::nullopt;
  auto flat = family_->FindFlat(values);
  if (!flat) return std::nullopt;
  return detail::MakeHandle<Handle>(*family_, *flat);
}

template <typename Handle>
std::size_t Vec<Handle>::size() const {
  return family_ == nullptr ? 0 : family_->series;
}

}  // namespace metrics
