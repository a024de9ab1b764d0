/*
 * Holds metric families, lets threads update them and writes them out as Prometheus text.
 * NewFamily checks a declaration, numbers its label combinations and allocates the cells;
 * Registry::Add then inserts it under mu_ in name order. The handles point straight into a
 * family's cells, so they must not outlive the registry, and they update atomics without taking
 * mu_. Rendering takes mu_ and sums the shards, or calls a family's callback instead of reading
 * cells. A faulty declaration aborts the process.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "metrics/text_format.h"

namespace metrics {
namespace {

[[noreturn]] void Fatal(std::string_view name, std::string_view problem) {
  // A string_view need not end in NUL, so each %.*s is given its length.
  std::fprintf(stderr, "metrics: %.*s: %.*s\n", static_cast<int>(name.size()), name.data(),
               static_cast<int>(problem.size()), problem.data());
  std::abort();
}

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// The names a family puts on its sample lines.
std::vector<std::string> SampleNames(const detail::Family& f) {
  if (f.type != Type::kHistogram) return {f.name};
  return {f.name + "_bucket", f.name + "_sum", f.name + "_count"};
}

void Check(const detail::Family& f) {
  if (!ValidMetricName(f.name)) Fatal(f.name, "not a valid metric name");
  if (f.type == Type::kCounter && !f.name.ends_with("_total")) {
    Fatal(f.name, "a counter's name must end in _total");
  }
  for (std::size_t i = 0; i < f.labels.size(); ++i) {
    const Label& l = f.labels[i];
    if (!ValidLabelName(l.name)) Fatal(f.name, "label " + l.name + " is not a valid label name");
    // Render itself adds le to every _bucket line, so a label of that name would occur twice.
    if (f.type == Type::kHistogram && l.name == "le") Fatal(f.name, "a histogram cannot use le");
    if (l.values.empty()) Fatal(f.name, "label " + l.name + " has no values");
    for (std::size_t j = 0; j < i; ++j) {
      if (f.labels[j].name == l.name) Fatal(f.name, "label " + l.name + " appears twice");
    }
    for (std::size_t a = 0; a < l.values.size(); ++a) {
      for (std::size_t b = 0; b < a; ++b) {
        if (l.values[a] == l.values[b]) Fatal(f.name, "label " + l.name + " repeats a value");
      }
    }
  }
  for (std::size_t i = 0; i < f.bounds.size(); ++i) {
    // The +Inf bucket is implied, so a bound of +Inf would double it. An empty list is allowed and
    // leaves that bucket alone.
    if (!std::isfinite(f.bounds[i])) Fatal(f.name, "a bucket bound is not finite");
    if (i > 0 && !(f.bounds[i - 1] < f.bounds[i])) {
      Fatal(f.name, "bucket bounds must increase strictly");
    }
  }
}

std::unique_ptr<detail::Family> NewFamily(std::string name, std::string help, Type type,
                                          Labels labels, std::vector<double> bounds = {}) {
  auto f = std::make_unique<detail::Family>();
  f->name = std::move(name);
  f->help = std::move(help);
  f->type = type;
  f->labels = std::move(labels);
  f->bounds = std::move(bounds);
  Check(*f);
  f->series = 1;
  for (const Label& l : f->labels) f->series *= l.values.size();
  // Label texts per series, the first label varying slowest.
  f->series_labels.resize(f->series);
  // Splits s into one value index per label. With 2 and 3 values, series 4 meets strides 3 and 1:
  // 4 / 3 = 1 leaves 1, so both labels take their value 1. Flat must number the series the same
  // way, or updates would show under other labels.
  for (std::size_t s = 0; s < f->series; ++s) {
    std::size_t rest = s;
    std::size_t stride = f->series;
    std::string& text = f->series_labels[s];
    for (const Label& l : f->labels) {
      stride /= l.values.size();
      std::size_t v = rest / stride;
      rest %= stride;
      if (!text.empty()) text.push_back(',');
      text.append(l.name);
      text.append("=\"");
      AppendEscapedLabelValue(text, l.values[v]);
      text.push_back('"');
    }
  }
  // A histogram series has a cell per bound, one for +Inf and one for the sum: 3 bounds make 5
  // cells, with the sum in cell 4.
  f->cells_per_series = type == Type::kHistogram ? f->bounds.size() + 2 : 1;
  f->cells = std::make_unique<Cells>(f->series * f->cells_per_series);
  if (type == Type::kGauge) {
    f->set_cells = std::make_unique<std::atomic<std::uint64_t>[]>(f->series);
    for (std::size_t s = 0; s < f->series; ++s) {
      f->set_cells[s].store(std::bit_cast<std::uint64_t>(0.0), std::memory_order_relaxed);
    }
  }
  return f;
}

void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  std::string_view labels, std::string_view extra_label) {
  out.append(name);
  out.append(suffix);
  if (!labels.empty() || !extra_label.empty()) {
    out.push_back('{');
    out.append(labels);
    if (!labels.empty() && !extra_label.empty()) out.push_back(',');
    out.append(extra_label);
    out.push_back('}');
  }
  out.push_back(' ');
}

}  // namespace

void Gauge::Set(double v) const {
  if (set_ != nullptr)
    set_[index_].store(std::bit_cast<std::uint64_t>(v), std::memory_order_relaxed);
}

double Gauge::Value() const {
  if (deltas_ == nullptr) return 0;
  double set = std::bit_cast<double>(set_[index_].load(std::memory_order_relaxed));
  // The summed deltas are unsigned and wrap, so they are read as signed: a total of 2^64 - 2 means
  // -2. With 10 set, the gauge then reads 8.
  return set + static_cast<double>(static_cast<std::int64_t>(deltas_->Sum(index_)));
}

void Histogram::Observe(double v) const {
  if (cells_ == nullptr) return;
  // Finds the first bound not below v: with bounds 1 and 5, the value 5 goes to bucket 1 and 7 to
  // bucket 2, the +Inf one. NaN fails every <= and ends there too.
  std::size_t i = 0;
  while (i < nbounds_ && !(v <= bounds_[i])) ++i;
  const std::size_t shard = ThisThreadShard();
  cells_->At(shard, base_ + i).fetch_add(1, std::memory_order_relaxed);
  std::atomic<std::uint64_t>& sum = cells_->At(shard, base_ + nbounds_ + 1);
  std::uint64_t old = sum.load(std::memory_order_relaxed);
  // The sum is a double kept as bits, so an integer fetch_add would corrupt it. A failed exchange
  // reloads old, and the addition is redone with it.
  while (!sum.compare_exchange_weak(old,
                                    std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + v),
                                    std::memory_order_relaxed)) {
  }
}

std::vector<std::uint64_t> Histogram::BucketCounts() const {
  std::vector<std::uint64_t> out;
  if (cells_ == nullptr) return out;
  for (std::size_t i = 0; i <= nbounds_; ++i) out.push_back(cells_->Sum(base_ + i));
  return out;
}

// No separate total is kept, so the count is the sum over the buckets, +Inf included.
std::uint64_t Histogram::Count() const {
  std::uint64_t n = 0;
  for (std::uint64_t c : BucketCounts()) n += c;
  return n;
}

double Histogram::Sum() const {
  return cells_ == nullptr ? 0 : cells_->SumDoubles(base_ + nbounds_ + 1);
}

// Start 1, factor 2 and count 4 give 1, 2, 4, 8. Check accepts only strictly increasing bounds,
// which a positive start and a factor above 1 produce.
std::vector<double> ExponentialBuckets(double start, double factor, std::size_t count) {
  std::vector<double> out;
  double b = start;
  for (std::size_t i = 0; i < count; ++i, b *= factor) out.push_back(b);
  return out;
}

namespace detail {

// With 2 and 3 values, indices 1 and 2 give 1 * 3 + 2 = 5; the last label varies fastest, as in
// NewFamily. A wrong count or index aborts rather than touch another series' cell.
std::size_t Family::Flat(std::span<const std::size_t> value_indices) const {
  if (value_indices.size() != labels.size()) Fatal(name, "wrong number of label values");
  std::size_t flat = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (value_indices[i] >= labels[i].values.size()) Fatal(name, "label value index out of range");
    flat = flat * labels[i].values.size() + value_indices[i];
  }
  return flat;
}

// Gives the same number as Flat, but from the values' texts; an unknown text or a wrong count is
// an ordinary miss, not fatal.
std::optional<std::size_t> Family::FindFlat(std::initializer_list<std::string_view> values) const {
  if (values.size() != labels.size()) return std::nullopt;
  std::size_t flat = 0;
  std::size_t i = 0;
  for (std::string_view v : values) {
    const auto& vs = labels[i].values;
    auto it = std::find(vs.begin(), vs.end(), v);
    if (it == vs.end()) return std::nullopt;
    flat = flat * vs.size() + static_cast<std::size_t>(it - vs.begin());
    ++i;
  }
  return flat;
}

Counter Family::CounterAt(std::size_t flat) { return Counter(cells.get(), flat); }

Gauge Family::GaugeAt(std::size_t flat) { return Gauge(cells.get(), set_cells.get(), flat); }

Histogram Family::HistogramAt(std::size_t flat) {
  // Series 2 with 3 bounds starts at cell 2 * 5 = 10. The bounds are passed by pointer, so the
  // vector must not change once handles exist.
  return Histogram(cells.get(), bounds.data(), bounds.size(), flat * cells_per_series);
}

void Family::Render(std::string& out) const {
  std::optional<double> callback_value;
  // Callbacks are asked before anything is appended, so a family without a value leaves no HELP or
  // TYPE lines behind.
  if (read) {
    callback_value = read();
    if (!callback_value) return;
  }
  std::vector<double> callback_values;
  if (read_vec) {
    callback_values = read_vec();
    // Values are paired with series_labels by position, so a list of another length drops the
    // whole family.
    if (callback_values.size() != series) return;
  }
  out.append("# HELP ");
  out.append(name);
  out.push_back(' ');
  AppendEscapedHelp(out, help);
  out.append("\n# TYPE ");
  out.append(name);
  out.push_back(' ');
  out.append(TypeName(type));
  out.push_back('\n');
  if (read) {
    AppendSample(out, name, "", "", "");
    AppendDouble(out, *callback_value);
    out.push_back('\n');
    return;
  }
  if (read_vec) {
    for (std::size_t s = 0; s < series; ++s) {
      AppendSample(out, name, "", series_labels[s], "");
      AppendDouble(out, callback_values[s]);
      out.push_back('\n');
    }
    return;
  }
  std::string le;
  for (std::size_t s = 0; s < series; ++s) {
    const std::string& labels_text = series_labels[s];
    switch (type) {
      case Type::kCounter:
        AppendSample(out, name, "", labels_text, "");
        AppendUnsigned(out, cells->Sum(s));
        break;
      case Type::kGauge: {
        Gauge g(cells.get(), set_cells.get(), s);
        AppendSample(out, name, "", labels_text, "");
        AppendDouble(out, g.Value());
        break;
      }
      case Type::kHistogram: {
        const std::size_t base = s * cells_per_series;
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b <= bounds.size(); ++b) {
          // Bucket counts 2, 3 and 1 are written as 2, 5 and 6, since le means "at most".
          cumulative += cells->Sum(base + b);
          le.assign("le=\"");
          if (b < bounds.size()) {
            AppendDouble(le, bounds[b]);
          } else {
            le.append("+Inf");
          }
          le.push_back('"');
          AppendSample(out, name, "_bucket", labels_text, le);
          AppendUnsigned(out, cumulative);
          out.push_back('\n');
        }
        AppendSample(out, name, "_sum", labels_text, "");
        AppendDouble(out, cells->SumDoubles(base + bounds.size() + 1));
        out.push_back('\n');
        AppendSample(out, name, "_count", labels_text, "");
        // Reuses the total of the +Inf bucket rather than summing again, so the two agree even
        // while threads observe.
        AppendUnsigned(out, cumulative);
        break;
      }
    }
    out.push_back('\n');
  }
}

}  // namespace detail

Registry::Registry() = default;
Registry::~Registry() = default;

detail::Family& Registry::Add(std::unique_ptr<detail::Family> family) {
  std::lock_guard lock(mu_);
  // A histogram's sample names must not clash with another family's either.
  std::vector<std::string> taken{family->name};
  // A histogram "x" claims x, x_bucket, x_sum and x_count, so a gauge named x_sum is refused
  // whichever of the two comes first.
  for (std::string& n : SampleNames(*family)) taken.push_back(std::move(n));
  for (const auto& other : families_) {
    if (other->name == family->name) Fatal(family->name, "registered twice");
    std::vector<std::string> theirs = SampleNames(*other);
    theirs.push_back(other->name);
    for (const std::string& a : theirs) {
      if (std::find(taken.begin(), taken.end(), a) != taken.end()) {
        Fatal(family->name, "clashes with the family " + other->name);
      }
    }
  }
  // Keeps families_ sorted by name. Insertion moves the owning pointers but not the families, so
  // earlier handles stay valid.
  auto at = std::lower_bound(families_.begin(), families_.end(), family->name,
                             [](const auto& f, const std::string& n) { return f->name < n; });
  return **families_.insert(at, std::move(family));
}

Counter Registry::AddCounter(std::string name, std::string help) {
  return Add(NewFamily(std::move(name), std::move(help), Type::kCounter, {})).CounterAt(0);
}

CounterVec Registry::AddCounterVec(std::string name, std::string help, Labels labels) {
  return CounterVec(
      &Add(NewFamily(std::move(name), std::move(help), Type::kCounter, std::move(labels))));
}

Gauge Registry::AddGauge(std::string name, std::string help) {
  return Add(NewFamily(std::move(name), std::move(help), Type::kGauge, {})).GaugeAt(0);
}

GaugeVec Registry::AddGaugeVec(std::string name, std::string help, Labels labels) {
  return GaugeVec(
      &Add(NewFamily(std::move(name), std::move(help), Type::kGauge, std::move(labels))));
}

Histogram Registry::AddHistogram(std::string name, std::string help, std::vector<double> bounds) {
  return Add(NewFamily(std::move(name), std::move(help), Type::kHistogram, {}, std::move(bounds)))
      .HistogramAt(0);
}

HistogramVec Registry::AddHistogramVec(std::string name, std::string help,
                                       std::vector<double> bounds, Labels labels) {
  return HistogramVec(&Add(NewFamily(std::move(name), std::move(help), Type::kHistogram,
                                     std::move(labels), std::move(bounds))));
}

void Registry::AddCallback(std::string name, std::string help, Type type,
                           std::function<std::optional<double>()> read) {
  if (type == Type::kHistogram) Fatal(name, "a callback yields a counter or a gauge");
  auto f = NewFamily(std::move(name), std::move(help), type, {});
  // Set before Add, because a render on another thread can use the family as soon as it is in.
  f->read = std::move(read);
  Add(std::move(f));
}

void Registry::AddCallbackVec(std::string name, std::string help, Type type, Labels labels,
                              std::function<std::vector<double>()> read) {
  if (type == Type::kHistogram) Fatal(name, "a callback yields a counter or a gauge");
  auto f = NewFamily(std::move(name), std::move(help), type, std::move(labels));
  f->read_vec = std::move(read);
  Add(std::move(f));
}

void Registry::AddInfo(std::string name, std::string help,
                       std::vector<std::pair<std::string, std::string>> labels) {
  Labels ls;
  // One value per label gives exactly one series, whose gauge is then set to 1; the information is
  // in the labels.
  for (auto& [n, v] : labels) ls.push_back(Label{std::move(n), {std::move(v)}});
  Add(NewFamily(std::move(name), std::move(help), Type::kGauge, std::move(ls))).GaugeAt(0).Set(1);
}

std::string Registry::Render() const {
  std::string out;
  RenderTo(out);
  return out;
}

void Registry::RenderTo(std::string& out) const {
  std::lock_guard lock(mu_);
  // Callbacks run while mu_ is held, so a slow one delays registrations and other renders.
  for (const auto& f : families_) f->Render(out);
}

}  // namespace metrics
