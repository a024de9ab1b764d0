// The registry's exposition, byte for byte, and its registration rules.
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "metrics/text_format.h"
#include "promtool.h"

namespace metrics {
namespace {

// One family of each kind, labels with every character that needs an escape, and a callback
// that yields nothing this scrape.
struct Small {
  // Must stay the first member: members are initialised in the order of declaration, and the
  // handles below come from calls on r.
  Registry r;
  Counter jobs = r.AddCounter("app_jobs_total", "Jobs done.");
  // Two routes times two codes give four series, and each is rendered even while it is still 0.
  CounterVec requests =
      r.AddCounterVec("app_requests_total", "Requests by route\\and \"code\".\nSecond line.",
                      {{"route", {"/", "a\"b\\c\nd"}}, {"code", {"200", "404"}}});
  Gauge open = r.AddGauge("app_open", "Open things.");
  HistogramVec latency =
      r.AddHistogramVec("app_latency_seconds", "Latency.", {0.25, 0.5, 1}, {{"route", {"/"}}});
  Histogram size = r.AddHistogram("app_size_bytes", "Sizes.", {1024});
  Small() {
    r.AddCallback("app_temperature", "Now.", Type::kGauge, [] { return 21.5; });
    // The expected text has no line at all for this family: without a value, its HELP and TYPE
    // lines are left out too.
    r.AddCallback("app_absent", "Never there.", Type::kGauge,
                  []() -> std::optional<double> { return std::nullopt; });
    // Registered last but rendered first: the families come out sorted by name, not in the order
    // of registration.
    r.AddInfo("app_build_info", "Build.", {{"version", "1.2"}, {"commit", "abc"}});
  }
};

TEST(Registry, RendersTheExpositionByteForByte) {
  Small s;
  s.jobs.Add(3);
  // At takes the position of each label's value, so {1, 1} is the second route with code 404. Find
  // on the next line takes the raw, unescaped texts and reaches the same series, which therefore
  // shows 2.
  s.requests.At({1, 1}).Inc();
  s.requests.Find({"a\"b\\c\nd", "404"})->Inc();
  s.open.Inc();
  s.open.Inc();
  s.open.Dec();
  // One value for each bucket, with 0.25 and 1.0 exactly on a bound. The rendered buckets are
  // cumulative, hence 1, 2, 3, 4. All four values are binary fractions, so the sum 3.625 is exact
  // and its text is fixed.
  for (double v : {0.25, 0.375, 1.0, 2.0}) s.latency.At({0}).Observe(v);
  s.size.Observe(2048);
  // HELP texts escape the backslash and the newline but keep quotes as they are, while label
  // values escape all three.
  EXPECT_EQ(s.r.Render(),
            "# HELP app_build_info Build.\n"
            "# TYPE app_build_info gauge\n"
            "app_build_info{version=\"1.2\",commit=\"abc\"} 1\n"
            "# HELP app_jobs_total Jobs done.\n"
            "# TYPE app_jobs_total counter\n"
            "app_jobs_total 3\n"
            "# HELP app_latency_seconds Latency.\n"
            "# TYPE app_latency_seconds histogram\n"
            "app_latency_seconds_bucket{route=\"/\",le=\"0.25\"} 1\n"
            "app_latency_seconds_bucket{route=\"/\",le=\"0.5\"} 2\n"
            "app_latency_seconds_bucket{route=\"/\",le=\"1\"} 3\n"
            "app_latency_seconds_bucket{route=\"/\",le=\"+Inf\"} 4\n"
            "app_latency_seconds_sum{route=\"/\"} 3.625\n"
            "app_latency_seconds_count{route=\"/\"} 4\n"
            "# HELP app_open Open things.\n"
            "# TYPE app_open gauge\n"
            "app_open 1\n"
            "# HELP app_requests_total Requests by route\\\\and \"code\".\\nSecond line.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{route=\"/\",code=\"200\"} 0\n"
            "app_requests_total{route=\"/\",code=\"404\"} 0\n"
            "app_requests_total{route=\"a\\\"b\\\\c\\nd\",code=\"200\"} 0\n"
            "app_requests_total{route=\"a\\\"b\\\\c\\nd\",code=\"404\"} 2\n"
            "# HELP app_size_bytes Sizes.\n"
            "# TYPE app_size_bytes histogram\n"
            "app_size_bytes_bucket{le=\"1024\"} 0\n"
            "app_size_bytes_bucket{le=\"+Inf\"} 1\n"
            "app_size_bytes_sum 2048\n"
            "app_size_bytes_count 1\n"
            "# HELP app_temperature Now.\n"
            "# TYPE app_temperature gauge\n"
            "app_temperature 21.5\n");
}

TEST(Registry, PromtoolAcceptsTheExposition) {
  Small s;
  s.latency.At({0}).Observe(0.3);
  auto r = testing_support::PromtoolCheckMetrics(s.r.Render());
  // A machine without the tool skips the test instead of failing it.
  if (!r) GTEST_SKIP() << "promtool is not installed (Debian package \"prometheus\")";
  EXPECT_EQ(r->status, 0) << r->output;
  // Output is compared as well as the status, so a lint finding fails the test even if the tool
  // exits with 0.
  EXPECT_EQ(r->output, "");
}

TEST(Registry, GaugeIsTheLastSetPlusEveryAdd) {
  Registry r;
  Gauge g = r.AddGauge("g", "A gauge.");
  EXPECT_EQ(g.Value(), 0);
  g.Set(2.5);
  g.Add(3);
  g.Dec();
  // 2.5 set, then 3 added and 1 taken away: 2.5 + 3 - 1 = 4.5.
  EXPECT_EQ(g.Value(), 4.5);
  g.Set(-1);
  EXPECT_EQ(g.Value(), 1);  // the 2 added before still count
  g.Add(-5);
  // Set replaces the set part and leaves the sum of the adds alone: -1 + (3 - 1 - 5) = -4. Code
  // that mixes Set with Inc and Dec on one gauge has to reckon with that.
  EXPECT_EQ(g.Value(), -4);
  EXPECT_NE(r.Render().find("\ng -4\n"), std::string::npos) << r.Render();
}

TEST(Registry, SeriesFollowTheFirstLabelSlowest) {
  Registry r;
  CounterVec v = r.AddCounterVec("v_total", "x", {{"a", {"0", "1"}}, {"b", {"0", "1", "2"}}});
  // Two values of a times three of b.
  EXPECT_EQ(v.size(), 6u);
  v.At({1, 2}).Add(7);
  v.At({0, 1}).Add(5);
  EXPECT_EQ(v.Find({"1", "2"})->Value(), 7u);
  EXPECT_EQ(v.Find({"0", "1"})->Value(), 5u);
  // Find answers an unknown value, or too few values as on the next line, with an empty result,
  // whereas At aborts on a bad index or a wrong number of them.
  EXPECT_FALSE(v.Find({"0", "3"}));
  EXPECT_FALSE(v.Find({"0"}));
  const std::string text = r.Render();
  // b runs through its three values before a moves on, so the series (0, 1) is printed ahead of
  // (1, 0).
  EXPECT_LT(text.find("v_total{a=\"0\",b=\"1\"} 5"), text.find("v_total{a=\"1\",b=\"0\"} 0"));
  EXPECT_NE(text.find("v_total{a=\"1\",b=\"2\"} 7\n"), std::string::npos);
}

TEST(Registry, DefaultHandlesCountNothing) {
  Counter c;
  Gauge g;
  Histogram h;
  CounterVec v;
  c.Inc();
  g.Set(3);
  g.Inc();
  h.Observe(1);
  // A default vector has no series, yet At hands out a handle that can be used; on a registered
  // vector an index out of range aborts.
  v.At({0}).Inc();
  EXPECT_EQ(c.Value(), 0u);
  EXPECT_EQ(g.Value(), 0);
  EXPECT_EQ(h.Count(), 0u);
  EXPECT_EQ(v.size(), 0u);
}

TEST(Histogram, ValuesOnABoundLandInThatBucket) {
  const std::vector<double> bounds = {0.0005, 0.001, 1, 10};
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    std::size_t bucket;  // 4: +Inf
  } cases[] = {
      {-inf, 0},
      {-1, 0},
      {0, 0},
      {0.0005, 0},
      {std::nextafter(0.0005, 1.0), 1},
      {0.001, 1},
      {std::nextafter(1.0, 0.0), 2},
      {1, 2},
      {10, 3},
      {std::nextafter(10.0, inf), 4},
      {inf, 4},
      {std::numeric_limits<double>::quiet_NaN(), 4},
  };
  for (const Case& c : cases) {
    // A fresh registry for each case, because a name can be registered just once and the counts
    // must start at 0.
    Registry r;
    Histogram h = r.AddHistogram("h", "x", bounds);
    h.Observe(c.v);
    // One place more than there are bounds, for +Inf. BucketCounts gives the count of each bucket
    // by itself, unlike the cumulative numbers in the exposition.
    std::vector<std::uint64_t> want(bounds.size() + 1, 0);
    want[c.bucket] = 1;
    EXPECT_EQ(h.BucketCounts(), want) << c.v;
    EXPECT_EQ(h.Count(), 1u);
  }
}

TEST(Histogram, ANaNObservationMakesTheSumNaN) {
  Registry r;
  Histogram h = r.AddHistogram("h", "x", {1});
  h.Observe(0.5);
  h.Observe(std::numeric_limits<double>::quiet_NaN());
  EXPECT_NE(r.Render().find("h_sum NaN\n"), std::string::npos) << r.Render();
  // The NaN spoils the sum for good, but it still counts as an observation: 0.5 and NaN make 2.
  EXPECT_NE(r.Render().find("h_bucket{le=\"+Inf\"} 2\n"), std::string::npos);
}

TEST(Histogram, DurationsAreObservedInSeconds) {
  Registry r;
  Histogram h = r.AddHistogram("h", "x", {0.001, 1});
  h.ObserveDuration(std::chrono::microseconds(1500));
  // 1500 microseconds are 0.0015 s, above the bound 0.001 and below 1, so the middle bucket gets
  // it.
  EXPECT_EQ(h.BucketCounts(), (std::vector<std::uint64_t>{0, 1, 0}));
  EXPECT_DOUBLE_EQ(h.Sum(), 0.0015);
}

TEST(ExponentialBuckets, MultipliesEachBound) {
  EXPECT_EQ(ExponentialBuckets(1, 2, 4), (std::vector<double>{1, 2, 4, 8}));
  // A count of zero gives no bounds rather than the start value alone.
  EXPECT_TRUE(ExponentialBuckets(1, 2, 0).empty());
}

TEST(TextFormat, NumbersReadBackAsTheSameValue) {
  struct Case {
    double v;
    // Negative zero loses its sign. The text is the short form that reads back as the same double,
    // with an exponent where that is shorter, as in 1e-05.
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-3, "-3"},
      {0.0005, "0.0005"},
      {0.00001, "1e-05"},
      {2.5, "2.5"},
      {1712345678.25, "1712345678.25"},
      {9007199254740992.0, "9007199254740992"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendDouble(out, c.v);
    EXPECT_EQ(out, c.text);
  }
  std::string out;
  // The largest 64-bit value goes through the integer path; a double could not hold it exactly.
  AppendUnsigned(out, 18446744073709551615u);
  EXPECT_EQ(out, "18446744073709551615");
}

// Colons are allowed in metric names but not in label names, and a label name may begin with one
// underscore but not with two.
TEST(TextFormat, NameRules) {
  EXPECT_TRUE(ValidMetricName("a:b_c9"));
  EXPECT_TRUE(ValidMetricName(":x"));
  EXPECT_FALSE(ValidMetricName(""));
  EXPECT_FALSE(ValidMetricName("9a"));
  EXPECT_FALSE(ValidMetricName("a-b"));
  EXPECT_TRUE(ValidLabelName("_a9"));
  EXPECT_FALSE(ValidLabelName("__reserved"));
  EXPECT_FALSE(ValidLabelName("a:b"));
  EXPECT_FALSE(ValidLabelName("1a"));
}

TEST(RegistryDeathTest, RegistrationMistakesAbortNamingTheFamily) {
  // This style starts the test binary anew for each death test instead of continuing in a forked
  // copy, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<void(Registry&)> add;
  } cases[] = {
      {"not a valid metric name", [](Registry& r) { r.AddGauge("a-b", "x"); }},
      {"must end in _total", [](Registry& r) { r.AddCounter("requests", "x"); }},
      {"must end in _total",
       [](Registry& r) { r.AddCallback("cpu_seconds", "x", Type::kCounter, [] { return 1.0; }); }},
      {"registered twice",
       [](Registry& r) {
         r.AddGauge("g", "x");
         r.AddGauge("g", "y");
       }},
      {"clashes with the family h",
       [](Registry& r) {
         r.AddHistogram("h", "x", {1});
         // A histogram also claims the names of its own sample lines, so h_count is taken once h
         // exists. The next case registers in the opposite order and must fail as well.
         r.AddGauge("h_count", "y");
       }},
      {"clashes with the family g_sum",
       [](Registry& r) {
         r.AddGauge("g_sum", "x");
         r.AddHistogram("g", "y", {1});
       }},
      {"not a valid label name",
       [](Registry& r) {
         r.AddGaugeVec("g", "x", {{"a-b", {"1"}}});
       }},
      {"cannot use le",
       [](Registry& r) {
         r.AddHistogramVec("h", "x", {1}, {{"le", {"1"}}});
       }},
      {"has no values",
       [](Registry& r) {
         r.AddGaugeVec("g", "x", {{"a", {}}});
       }},
      {"repeats a value",
       [](Registry& r) {
         r.AddGaugeVec("g", "x", {{"a", {"1", "1"}}});
       }},
      {"appears twice",
       [](Registry& r) {
         r.AddGaugeVec("g", "x", {{"a", {"1"}}, {"a", {"2"}}});
       }},
      {"increase strictly",
       [](Registry& r) {
         r.AddHistogram("h", "x", {1, 1});
       }},
      {"not finite",
       [](Registry& r) {
         r.AddHistogram("h", "x", {1, std::numeric_limits<double>::infinity()});
       }},
      {"index out of range",
       [](Registry& r) {
         // The registration itself is valid here; the abort comes from At, because a label with
         // one value has just the index 0.
         r.AddGaugeVec("g", "x", {{"a", {"1"}}}).At({1}).Inc();
       }},
      {"wrong number of label values",
       [](Registry& r) {
         r.AddGaugeVec("g", "x", {{"a", {"1"}}}).At({0, 0}).Inc();
       }},
  };
  for (const Case& c : cases) {
    // The registry is built and used inside the statement, so the abort happens in the child
    // process. The text in c.what is a pattern that must be found in what the child writes to
    // stderr.
    EXPECT_DEATH(
        {
          Registry r;
          c.add(r);
        },
        c.what);
  }
}

}  // namespace
}  // namespace metrics
