// Counting from many threads while another scrapes: every scrape is consistent (counts never go
// back, a histogram's +Inf bucket equals its count) and the final totals are exact. More
// threads than shards, so some threads share one. Run under TSan as well.
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "metrics/registry.h"

namespace metrics {
namespace {

// The value of the sample line that starts with `series` + " ".
std::uint64_t SampleValue(std::string_view text, std::string_view series) {
  std::string key = "\n" + std::string(series) + " ";
  std::size_t at = text.find(key);
  if (at == std::string_view::npos) {
    ADD_FAILURE() << "no sample " << series;
    return 0;
  }
  at += key.size();
  std::uint64_t v = 0;
  std::from_chars(text.data() + at, text.data() + text.size(), v);
  return v;
}

TEST(Concurrency, IncrementsFromManyThreadsSumExactlyWhileScraping) {
  constexpr int kThreads = static_cast<int>(kShards) + 4;
  constexpr std::uint64_t kPerThread = 20000;

  Registry r;
  Counter hits = r.AddCounter("hits_total", "x");
  CounterVec by_kind = r.AddCounterVec("by_kind_total", "x", {{"kind", {"even", "odd"}}});
  Gauge open = r.AddGauge("open", "x");
  Histogram h = r.AddHistogram("h", "x", {1, 2});

  std::atomic<bool> done{false};
  std::atomic<int> scrapes{0};
  std::thread scraper([&] {
    std::uint64_t last_hits = 0;
    std::uint64_t last_count = 0;
    while (!done.load()) {
      const std::string text = r.Render();
      const std::uint64_t now_hits = SampleValue(text, "hits_total");
      EXPECT_GE(now_hits, last_hits);
      last_hits = now_hits;
      const std::uint64_t b1 = SampleValue(text, "h_bucket{le=\"1\"}");
      const std::uint64_t b2 = SampleValue(text, "h_bucket{le=\"2\"}");
      const std::uint64_t inf = SampleValue(text, "h_bucket{le=\"+Inf\"}");
      const std::uint64_t count = SampleValue(text, "h_count");
      EXPECT_LE(b1, b2);
      EXPECT_LE(b2, inf);
      EXPECT_EQ(inf, count);
      EXPECT_GE(count, last_count);
      last_count = count;
      scrapes.fetch_add(1);
    }
  });

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const Counter mine = by_kind.At({static_cast<std::size_t>(t % 2)});
      for (std::uint64_t i = 0; i < kPerThread; ++i) {
        hits.Inc();
        mine.Add(2);
        open.Inc();
        h.Observe(static_cast<double>(i % 3));  // 0, 1, 2: buckets le=1, le=1, le=2
        if (i % 2 == 1) open.Dec();
      }
    });
  }
  for (auto& w : workers) w.join();
  // At least one scrape overlaps the end, whatever the scheduling.
  const int before = scrapes.load();
  while (scrapes.load() < before + 2) std::this_thread::yield();
  done = true;
  scraper.join();

  const std::uint64_t total = kThreads * kPerThread;
  EXPECT_EQ(hits.Value(), total);
  EXPECT_EQ(by_kind.At({0}).Value() + by_kind.At({1}).Value(), 2 * total);
  EXPECT_EQ(by_kind.At({0}).Value(), 2 * kPerThread * ((kThreads + 1) / 2));
  EXPECT_EQ(open.Value(), static_cast<double>(total / 2));
  EXPECT_EQ(h.Count(), total);
  const std::vector<std::uint64_t> buckets = h.BucketCounts();
  ASSERT_EQ(buckets.size(), 3u);
  EXPECT_EQ(buckets[2], 0u);
  EXPECT_EQ(buckets[0] + buckets[1], total);
  // Sum of 0, 1, 2 repeated: a whole number, exact in a double at this size.
  std::uint64_t per_thread_sum = 0;
  for (std::uint64_t i = 0; i < kPerThread; ++i) per_thread_sum += i % 3;
  EXPECT_EQ(h.Sum(), static_cast<double>(per_thread_sum * kThreads));

  const std::string text = r.Render();
  EXPECT_EQ(SampleValue(text, "hits_total"), total);
  EXPECT_EQ(SampleValue(text, "h_count"), total);
}

}  // namespace
}  // namespace metrics
