// The token bucket with an injected clock: the burst, the refill, the wait reported, clients
// kept apart, and the table's bound under a flood of distinct clients.
#include "abuse/rate_limit.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace shortener::abuse {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

// A clock the test moves by hand.
struct FakeClock {
  Clock::time_point now = Clock::time_point{} + 1000h;
  std::function<Clock::time_point()> Fn() {
    return [this] { return now; };
  }
};

ClientKey Client(std::uint64_t n) { return ClientKey{n, 0xffff00000000ULL}; }

TEST(Bucket, AllowsTheBurstThenOneTokenPerInterval) {
  Bucket b(Rate{20, 1min, 40});
  EXPECT_EQ(b.interval(), 3'000'000'000);
  std::int64_t full_at = 0;
  std::int64_t now = 1'000'000'000'000;
  for (int i = 0; i < 40; ++i) ASSERT_EQ(b.Take(full_at, now), 0) << i;
  // Empty: the next token comes one interval after the last was due.
  EXPECT_EQ(b.Take(full_at, now), 3'000'000'000);
  EXPECT_EQ(b.Take(full_at, now + 1'000'000'000), 2'000'000'000);
  EXPECT_EQ(b.Take(full_at, now + 3'000'000'000), 0);
  EXPECT_EQ(b.Take(full_at, now + 3'000'000'000), 3'000'000'000);
  // A long pause refills the whole bucket and no more.
  now += 3'600'000'000'000;
  for (int i = 0; i < 40; ++i) ASSERT_EQ(b.Take(full_at, now), 0) << i;
  EXPECT_GT(b.Take(full_at, now), 0);
}

TEST(Bucket, DefaultBurstIsTheCountAndOddRatesRound) {
  Bucket b(Rate{3, 1s, 0});
  std::int64_t full_at = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(b.Take(full_at, 5), 0);
  EXPECT_EQ(b.Take(full_at, 5), 333'333'333);
  EXPECT_EQ(Bucket(Rate{7, 1s, 1}).interval(), 142'857'143);
}

TEST(RetryAfterSeconds, RoundsUpToWholeSecondsAtLeastOne) {
  EXPECT_EQ(RetryAfterSeconds(1ns), 1);
  EXPECT_EQ(RetryAfterSeconds(999ms), 1);
  EXPECT_EQ(RetryAfterSeconds(1s), 1);
  EXPECT_EQ(RetryAfterSeconds(1001ms), 2);
  EXPECT_EQ(RetryAfterSeconds(3s), 3);
  EXPECT_EQ(RetryAfterSeconds(0ns), 1);
}

TEST(RateLimiter, LimitsEachClientOnItsOwn) {
  FakeClock clock;
  RateLimiter limiter(Rate{2, 1min, 0}, 1000, clock.Fn());
  EXPECT_FALSE(limiter.Admit(Client(1)));
  EXPECT_FALSE(limiter.Admit(Client(1)));
  auto wait = limiter.Admit(Client(1));
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 30s);
  // Another client is not affected.
  EXPECT_FALSE(limiter.Admit(Client(2)));
  // Refused requests take nothing: after the wait there is a token again.
  clock.now += 30s;
  EXPECT_FALSE(limiter.Admit(Client(1)));
  EXPECT_EQ(limiter.Admit(Client(1)).value_or(0s), 30s);
  EXPECT_EQ(limiter.Entries(), 2u);
}

TEST(RateLimiter, HoldsAtMostItsBoundUnderAFloodOfClients) {
  FakeClock clock;
  RateLimiter limiter(Rate{1, 1h, 0}, RateLimiter::kDefaultMaxClients, clock.Fn());
  constexpr std::uint64_t kClients = 200'000;
  std::size_t most = 0;
  for (std::uint64_t i = 0; i < kClients; ++i) {
    ASSERT_FALSE(limiter.Admit(Client(i)));
    most = std::max(most, limiter.Entries());
  }
  EXPECT_LE(most, RateLimiter::kDefaultMaxClients);
  EXPECT_EQ(limiter.Entries(), RateLimiter::kDefaultMaxClients);
  // The newest clients are still held (and limited); the oldest were dropped and start afresh.
  EXPECT_TRUE(limiter.Admit(Client(kClients - 1)));
  EXPECT_FALSE(limiter.Admit(Client(0)));
}

TEST(RateLimiter, DropsTheLeastRecentlyUsedClientFirst) {
  FakeClock clock;
  // Two entries a shard; three clients of one shard.
  RateLimiter limiter(Rate{1, 1h, 0}, 2 * RateLimiter::kShards, clock.Fn());
  std::vector<ClientKey> same;
  for (std::uint64_t i = 0; same.size() < 3; ++i) {
    if (RateLimiter::ShardOf(Client(i)) == 0) same.push_back(Client(i));
  }
  ASSERT_FALSE(limiter.Admit(same[0]));
  ASSERT_FALSE(limiter.Admit(same[1]));
  ASSERT_TRUE(limiter.Admit(same[0]));   // used again, though refused: now the newer one
  ASSERT_FALSE(limiter.Admit(same[2]));  // makes room by dropping same[1]
  EXPECT_TRUE(limiter.Admit(same[0]));   // still held, still limited
  EXPECT_FALSE(limiter.Admit(same[1]));  // dropped: a fresh bucket
  EXPECT_EQ(limiter.Entries(), 2u);
}

TEST(RateLimiter, CountsRightFromManyThreads) {
  FakeClock clock;
  RateLimiter limiter(Rate{1000, 1h, 0}, 1000, clock.Fn());
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (!limiter.Admit(Client(7))) admitted++;
        limiter.Admit(Client(100 + static_cast<std::uint64_t>(i)));
      }
    });
  }
  for (auto& t : threads) t.join();
  // Exactly the burst of one client, however the threads interleaved.
  EXPECT_EQ(admitted.load(), 1000);
}

}  // namespace
}  // namespace shortener::abuse
