// The redirect cache: hits and misses, expiry on a clock the test moves, eviction of the least
// recently used entry within an exact bound, links too long to keep, and many threads at once.
#include "cache/link_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cache/settings.h"

namespace shortener::cache {
namespace {

using namespace std::chrono_literals;

// Drives the cache through Put, Get and Stats, checking the links returned as well as the
// counters, and loads settings from a map that takes the place of the environment. Where expiry
// matters, the cache gets a lambda that reads this clock, so its time moves only on Advance; the
// lambda captures the clock by reference, so the clock is declared first and outlives the cache.
// The eviction and thread tests pass no clock and count on ending well within the 60 second
// lifetime. The tick count is atomic, so threads may read it while it moves.
struct FakeClock {
  std::atomic<LinkCache::Clock::rep> ticks{0};
  LinkCache::Clock::time_point Now() const {
    return LinkCache::Clock::time_point(LinkCache::Clock::duration(ticks.load()));
  }
  void Advance(LinkCache::Clock::duration d) { ticks += d.count(); }
};

TEST(LinkCache, HitsAfterAPutAndMissesOtherwise) {
  FakeClock clock;
  LinkCache cache(10, 60s, [&] { return clock.Now(); });
  EXPECT_FALSE(cache.Get("AbCd"));
  cache.Put("AbCd", "https://example.com/a");
  EXPECT_EQ(cache.Get("AbCd").value_or(""), "https://example.com/a");
  EXPECT_FALSE(cache.Get("abcd"));  // tokens are case-sensitive
  // Two misses: the lookup before the put and the one for "abcd".
  CacheStats s = cache.Stats();
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.misses, 2u);
  EXPECT_EQ(s.entries, 1u);
}

TEST(LinkCache, AnEntryExpiresAfterItsTime) {
  FakeClock clock;
  LinkCache cache(10, 60s, [&] { return clock.Now(); });
  cache.Put("AbCd", "https://example.com/a");
  clock.Advance(59s);
  EXPECT_TRUE(cache.Get("AbCd"));
  // Now exactly 60 s after the put, and the entry is already expired: the end of the lifetime is
  // exclusive. The hit at 59 s did not renew it, or this lookup would still succeed.
  clock.Advance(1s);
  EXPECT_FALSE(cache.Get("AbCd"));
  CacheStats s = cache.Stats();
  EXPECT_EQ(s.expired, 1u);
  EXPECT_EQ(s.entries, 0u);
  // A new put starts a new lifetime.
  cache.Put("AbCd", "https://example.com/a");
  // 90 s after the first put but 30 s after the second, so this hits only if the new put reset the
  // time.
  clock.Advance(30s);
  EXPECT_TRUE(cache.Get("AbCd"));
}

TEST(LinkCache, TheLeastRecentlyUsedEntryMakesRoomAndTheBoundIsExact) {
  // Below, at and above 64 shards; 100 and 1000 do not divide evenly by 64, where rounding per
  // shard could break the bound.
  for (size_t capacity : {1u, 3u, 64u, 100u, 1000u}) {
    LinkCache cache(capacity, 60s);
    for (size_t i = 0; i < capacity * 3; ++i) cache.Put("t" + std::to_string(i), "l");
    CacheStats s = cache.Stats();
    EXPECT_LE(s.entries, capacity) << capacity;
    // All the tokens differ, so each one put is either still held or counted as evicted. With
    // capacity 100, 300 puts leave at most 100 entries and so at least 200 evictions.
    EXPECT_EQ(s.entries + s.evictions, capacity * 3) << capacity;
  }
}

// Tokens that land in one shard of a cache with 64 shards (the cache spreads tokens by
// std::hash over min(capacity, 64) shards), so that the order within one shard shows.
std::vector<std::string> TokensOfOneShard(size_t n) {
  std::vector<std::string> out;
  // The shard of "t0" is the target, so the loop's first match is "t0" itself. The 64 must agree
  // with the cache's own shard count, or the tokens would scatter and the eviction order would no
  // longer be predictable.
  const size_t want = std::hash<std::string_view>{}("t0") % 64;
  for (int i = 0; out.size() < n; ++i) {
    std::string t = "t" + std::to_string(i);
    if (std::hash<std::string_view>{}(t) % 64 == want) out.push_back(t);
  }
  return out;
}

TEST(LinkCache, UsingAnEntryKeepsItOverOlderOnes) {
  LinkCache cache(128, 60s);  // 64 shards of 2
  // Three tokens for a shard that holds two, so the third put has to evict.
  auto t = TokensOfOneShard(3);
  cache.Put(t[0], "a");
  cache.Put(t[1], "b");
  EXPECT_TRUE(cache.Get(t[0]));  // now the most recently used
  cache.Put(t[2], "c");          // makes room: t[1] goes
  EXPECT_TRUE(cache.Get(t[0]));
  EXPECT_FALSE(cache.Get(t[1]));
  EXPECT_TRUE(cache.Get(t[2]));
  EXPECT_EQ(cache.Stats().evictions, 1u);
  // A put of a held token replaces its link without an eviction.
  cache.Put(t[2], "c2");
  EXPECT_EQ(cache.Get(t[2]).value_or(""), "c2");
  EXPECT_EQ(cache.Stats().evictions, 1u);
}

TEST(LinkCache, LinksTooLongAreNotKept) {
  LinkCache cache(10, 60s);
  // One byte over the limit is dropped without an error, and the lookup just misses; a link of
  // exactly the limit is kept.
  cache.Put("AbCd", std::string(LinkCache::kMaxLinkBytes + 1, 'x'));
  EXPECT_FALSE(cache.Get("AbCd"));
  cache.Put("AbCd", std::string(LinkCache::kMaxLinkBytes, 'x'));
  EXPECT_TRUE(cache.Get("AbCd"));
}

TEST(LinkCache, ManyThreadsAtOnceSeeOnlyWhatWasPut) {
  LinkCache cache(256, 60s);
  constexpr int kThreads = 4, kRounds = 20000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // 512 tokens compete for 256 places, so eviction goes on throughout. Since 7 and 512 share
        // no factor, each thread visits every token: t = 1, i = 100 gives 701 % 512, "k189".
        std::string token = "k" + std::to_string((i * 7 + t) % 512);
        if (auto hit = cache.Get(token)) {
          // The link is derived from its token, so a link handed out for another token, or a torn
          // one, shows here.
          if (*hit != "link-" + token) ++wrong;
        } else {
          cache.Put(token, "link-" + token);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  CacheStats s = cache.Stats();
  // Each round makes exactly one Get, so 4 * 20000 = 80000 lookups must be counted; a lost counter
  // update would show as a smaller sum.
  EXPECT_EQ(s.hits + s.misses, static_cast<uint64_t>(kThreads * kRounds));
  EXPECT_LE(s.entries, 256u);
}

auto Lookup(const std::map<std::string, std::string>& env) {
  // Keeps a reference to the map, so the map must outlive the lookup. A temporary, as in
  // Lookup({}), lasts until the end of the full expression, which covers the load. An unset name
  // gives nullptr, as getenv does.
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

TEST(CacheSettings, DefaultsValuesAndBadValues) {
  auto none = LoadCacheSettings(Lookup({}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->entries, 0u);
  EXPECT_EQ(none->ttl, 60s);
  std::map<std::string, std::string> on = {{"SHORTENER_CACHE_ENTRIES", "5000"},
                                           {"SHORTENER_CACHE_SECONDS", "2"}};
  auto s = LoadCacheSettings(Lookup(on));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->entries, 5000u);
  EXPECT_EQ(s->ttl, 2s);
  auto zero = LoadCacheSettings(Lookup({{"SHORTENER_CACHE_ENTRIES", "0"}}));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->entries, 0u);

  // The numbers sit just outside their ranges, and "1m" shows that a unit after the digits is
  // refused rather than ignored.
  const std::pair<std::map<std::string, std::string>, std::string> bad[] = {
      {{{"SHORTENER_CACHE_ENTRIES", "lots"}},
       "SHORTENER_CACHE_ENTRIES: \"lots\" is not a whole number from 0 to 10000000"},
      {{{"SHORTENER_CACHE_ENTRIES", "-1"}},
       "SHORTENER_CACHE_ENTRIES: \"-1\" is not a whole number from 0 to 10000000"},
      {{{"SHORTENER_CACHE_ENTRIES", "10000001"}},
       "SHORTENER_CACHE_ENTRIES: \"10000001\" is not a whole number from 0 to 10000000"},
      {{{"SHORTENER_CACHE_SECONDS", "0"}},
       "SHORTENER_CACHE_SECONDS: \"0\" is not a whole number of seconds from 1 to 86400"},
      {{{"SHORTENER_CACHE_SECONDS", "1m"}},
       "SHORTENER_CACHE_SECONDS: \"1m\" is not a whole number of seconds from 1 to 86400"},
  };
  for (const auto& [env, want] : bad) {
    auto r = LoadCacheSettings(Lookup(env));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), want);
  }
}

}  // namespace
}  // namespace shortener::cache
