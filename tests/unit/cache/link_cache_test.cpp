// The redirect cache: hits and misses, expiry on a clock the test moves (spread over the last
// tenth of an entry's time, from a seed the test gives), entries past their freshness that stand
// in while the database cannot be asked and the takedowns that replace them, eviction of the
// least recently used entry within an exact bound, links too long to keep, and many threads at
// once.
#include "cache/link_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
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

// The link of a fresh entry, "" for none.
std::string LinkOf(const std::optional<LinkCache::Cached>& hit) { return hit ? hit->link : ""; }

TEST(LinkCache, HitsAfterAPutAndMissesOtherwise) {
  FakeClock clock;
  LinkCache cache(10, 60s, 0s, [&] { return clock.Now(); });
  EXPECT_FALSE(cache.Get("AbCd"));
  cache.Put("AbCd", "https://example.com/a");
  EXPECT_EQ(LinkOf(cache.Get("AbCd")), "https://example.com/a");
  EXPECT_FALSE(cache.Get("abcd"));  // tokens are case-sensitive
  CacheStats s = cache.Stats();
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.misses, 2u);
  EXPECT_EQ(s.entries, 1u);
}

TEST(LinkCache, AnEntryExpiresAfterItsTime) {
  FakeClock clock;
  LinkCache cache(
      10, 60s, 0s, [&] { return clock.Now(); }, 1);
  cache.Put("AbCd", "https://example.com/a");
  clock.Advance(53s);  // short of the shortest freshness, 54 s
  EXPECT_TRUE(cache.Get("AbCd"));
  clock.Advance(7s);
  EXPECT_FALSE(cache.Get("AbCd"));
  CacheStats s = cache.Stats();
  EXPECT_EQ(s.expired, 1u);
  EXPECT_EQ(s.entries, 0u);
  // A new put starts a new lifetime.
  cache.Put("AbCd", "https://example.com/a");
  clock.Advance(30s);
  EXPECT_TRUE(cache.Get("AbCd"));
}

// When each of `tokens`, all put in at the clock's present moment, first misses: probed every
// `step` up to `limit`; a token still fresh at `limit` gets limit + step.
std::vector<LinkCache::Clock::duration> ExpiryOf(LinkCache& cache, FakeClock& clock,
                                                 const std::vector<std::string>& tokens,
                                                 LinkCache::Clock::duration step,
                                                 LinkCache::Clock::duration limit) {
  std::vector<LinkCache::Clock::duration> out(tokens.size(), limit + step);
  std::vector<bool> seen(tokens.size(), false);
  for (LinkCache::Clock::duration t{}; t <= limit; t += step) {
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (!seen[i] && !cache.Get(tokens[i])) {
        seen[i] = true;
        out[i] = t;
      }
    }
    clock.Advance(step);
  }
  return out;
}

TEST(LinkCache, EntriesPutInAtOneMomentGoStaleOverTheLastTenthOfTheirTime) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 50; ++i) tokens.push_back("hot" + std::to_string(i));
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    FakeClock clock;
    LinkCache cache(
        1000, 60s, 0s, [&] { return clock.Now(); }, seed);
    for (const auto& t : tokens) cache.Put(t, "https://example.com/" + t);
    auto expiry = ExpiryOf(cache, clock, tokens, 100ms, 61s);
    std::set<LinkCache::Clock::duration> instants(expiry.begin(), expiry.end());
    // Never fresh for longer than configured, never less than nine tenths of it.
    EXPECT_GE(*instants.begin(), 54s) << seed;
    EXPECT_LE(*instants.rbegin(), 60s) << seed;
    // Spread out, not bunched: uniform over 60 steps gives about 34 of them for 50 entries.
    EXPECT_GE(instants.size(), 20u) << seed;
    EXPECT_LT(*instants.begin(), 56s) << seed;
    EXPECT_GT(*instants.rbegin(), 58s) << seed;
  }
  // The same seed spreads alike; another differently.
  auto spread = [&](std::uint64_t seed) {
    FakeClock clock;
    LinkCache cache(
        1000, 60s, 0s, [&] { return clock.Now(); }, seed);
    for (const auto& t : tokens) cache.Put(t, "l");
    return ExpiryOf(cache, clock, tokens, 100ms, 61s);
  };
  EXPECT_EQ(spread(7), spread(7));
  EXPECT_NE(spread(7), spread(8));
}

// Stale serving: what Get (fresh only) and StandIn (the database cannot be asked) give at each
// moment, for a link, a takedown the database answered and one made here.
TEST(LinkCache, PastItsFreshnessAnEntryStandsInForItsStaleTimeOnly) {
  FakeClock clock;
  LinkCache cache(
      100, 10s, 30s, [&] { return clock.Now(); }, 1);
  cache.Put("Link", "https://example.com/l");
  cache.Put("Here", "https://example.com/h");
  cache.Erase("Here");  // taken down on this instance
  cache.Put("Told", "https://example.com/t");
  cache.PutGone("Told", "phishing");  // the database answered the takedown
  cache.Erase("Never");               // a takedown of a token not held marks nothing
  struct Want {
    LinkCache::Clock::duration at;
    bool fresh_link;
    bool link_stands_in;
    bool marks_stand_in;
  };
  const Want wants[] = {
      {5s, true, true, true},      // fresh: the link, and the marks still never answer Get
      {10s, false, true, true},    // past the freshness (at most 10 s)
      {38s, false, true, true},    // within 30 s after it (at least 9 + 30 s)
      {40s, false, false, false},  // past both (at most 10 + 30 s)
  };
  for (const auto& want : wants) {
    clock.ticks = LinkCache::Clock::duration(want.at).count();
    SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(want.at).count()));
    EXPECT_EQ(cache.Get("Link").has_value(), want.fresh_link);
    EXPECT_FALSE(cache.Get("Here"));
    EXPECT_FALSE(cache.Get("Told"));
    auto link = cache.StandIn("Link");
    ASSERT_EQ(link.has_value(), want.link_stands_in);
    if (link) {
      EXPECT_FALSE(link->gone);
      EXPECT_EQ(link->value, "https://example.com/l");
    }
    auto here = cache.StandIn("Here");
    auto told = cache.StandIn("Told");
    ASSERT_EQ(here.has_value(), want.marks_stand_in);
    ASSERT_EQ(told.has_value(), want.marks_stand_in);
    if (here && told) {
      EXPECT_TRUE(here->gone);
      EXPECT_EQ(here->value, "");
      EXPECT_TRUE(told->gone);
      EXPECT_EQ(told->value, "phishing");
    }
    EXPECT_FALSE(cache.StandIn("Never"));
  }
  EXPECT_EQ(cache.Stats().entries, 0u);
}

TEST(LinkCache, ALinkPutAgainReplacesAMarkAndAMarkALink) {
  FakeClock clock;
  LinkCache cache(
      100, 10s, 30s, [&] { return clock.Now(); }, 1);
  cache.Put("AbCd", "https://example.com/a");
  cache.PutGone("AbCd", "spam");
  EXPECT_FALSE(cache.Get("AbCd"));
  EXPECT_TRUE(cache.StandIn("AbCd")->gone);
  cache.Erase("AbCd");  // a mark stays a mark, with its reason
  EXPECT_EQ(cache.StandIn("AbCd")->value, "spam");
  cache.Put("AbCd", "https://example.com/a");  // the takedown was lifted
  EXPECT_EQ(LinkOf(cache.Get("AbCd")), "https://example.com/a");
  EXPECT_FALSE(cache.StandIn("AbCd")->gone);
  EXPECT_EQ(cache.Stats().entries, 1u);
}

TEST(LinkCache, WithoutStaleTimeNothingStandsInAndATakedownForgets) {
  FakeClock clock;
  LinkCache cache(
      100, 10s, 0s, [&] { return clock.Now(); }, 1);
  cache.Put("Link", "https://example.com/l");
  cache.Put("Here", "https://example.com/h");
  cache.Put("Told", "https://example.com/t");
  cache.Erase("Here");
  cache.PutGone("Told", "phishing");
  EXPECT_EQ(cache.Stats().entries, 1u);
  EXPECT_FALSE(cache.StandIn("Link"));  // not even while fresh: the database's answer stands
  EXPECT_FALSE(cache.StandIn("Here"));
  EXPECT_FALSE(cache.StandIn("Told"));
  clock.Advance(10s);
  EXPECT_FALSE(cache.Get("Link"));
  EXPECT_FALSE(cache.StandIn("Link"));
  EXPECT_EQ(cache.Stats().entries, 0u);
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
  EXPECT_EQ(LinkOf(cache.Get(t[2])), "c2");
  EXPECT_EQ(cache.Stats().evictions, 1u);
}

TEST(LinkCache, LinksTooLongAreNotKept) {
  LinkCache cache(10, 60s);
  cache.Put("AbCd", std::string(LinkCache::kMaxCachedLinkBytes + 1, 'x'));
  EXPECT_FALSE(cache.Get("AbCd"));
  cache.Put("AbCd", std::string(LinkCache::kMaxCachedLinkBytes, 'x'));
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
        std::string token = "k" + std::to_string((i * 7 + t) % 512);
        if (auto hit = cache.Get(token)) {
          if (hit->link != "link-" + token) ++wrong;
        } else {
          cache.Put(token, "link-" + token);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  CacheStats s = cache.Stats();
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
  auto none = ParseCacheSettings(Lookup({}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->entries, 0u);
  EXPECT_EQ(none->ttl, 60s);
  std::map<std::string, std::string> on = {{"SHORTENER_CACHE_ENTRIES", "5000"},
                                           {"SHORTENER_CACHE_SECONDS", "2"}};
  auto s = ParseCacheSettings(Lookup(on));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->entries, 5000u);
  EXPECT_EQ(s->ttl, 2s);
  EXPECT_EQ(s->stale, 0s);
  auto zero = ParseCacheSettings(Lookup({{"SHORTENER_CACHE_ENTRIES", "0"}}));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->entries, 0u);
  for (const char* stale : {"1", "600", "86400"}) {
    auto with = ParseCacheSettings(
        Lookup({{"SHORTENER_CACHE_ENTRIES", "10"}, {"SHORTENER_CACHE_STALE_SECONDS", stale}}));
    ASSERT_TRUE(with) << stale;
    EXPECT_EQ(with->stale, std::chrono::seconds(std::atol(stale)));
  }
  auto empty = ParseCacheSettings(Lookup({{"SHORTENER_CACHE_STALE_SECONDS", ""}}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->stale, 0s);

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
      {{{"SHORTENER_CACHE_ENTRIES", "10"}, {"SHORTENER_CACHE_STALE_SECONDS", "0"}},
       "SHORTENER_CACHE_STALE_SECONDS: \"0\" is not a whole number of seconds from 1 to 86400"},
      {{{"SHORTENER_CACHE_ENTRIES", "10"}, {"SHORTENER_CACHE_STALE_SECONDS", "86401"}},
       "SHORTENER_CACHE_STALE_SECONDS: \"86401\" is not a whole number of seconds from 1 to "
       "86400"},
      {{{"SHORTENER_CACHE_ENTRIES", "10"}, {"SHORTENER_CACHE_STALE_SECONDS", "5 min"}},
       "SHORTENER_CACHE_STALE_SECONDS: \"5 min\" is not a whole number of seconds from 1 to "
       "86400"},
      {{{"SHORTENER_CACHE_STALE_SECONDS", "60"}},
       "SHORTENER_CACHE_STALE_SECONDS: needs the cache (SHORTENER_CACHE_ENTRIES from 1 to "
       "10000000)"},
      {{{"SHORTENER_CACHE_ENTRIES", "0"}, {"SHORTENER_CACHE_STALE_SECONDS", "60"}},
       "SHORTENER_CACHE_STALE_SECONDS: needs the cache (SHORTENER_CACHE_ENTRIES from 1 to "
       "10000000)"},
  };
  for (const auto& [env, want] : bad) {
    auto r = ParseCacheSettings(Lookup(env));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), want);
  }
}

}  // namespace
}  // namespace shortener::cache
