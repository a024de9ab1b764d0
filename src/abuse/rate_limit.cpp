/*
 * Limits how often a client may take a token. Admit picks the client's shard, locks it, finds or
 * makes the entry, moves it to the front of the list and lets Bucket::Take decide on its stamp. A
 * shard's list and index must hold the same clients, so both change under its lock.
 */
#include "abuse/rate_limit.h"

#include <algorithm>

namespace shortener::abuse {

namespace {

std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

Bucket::Bucket(const Rate& rate) {
  std::int64_t count = std::max<std::int64_t>(rate.count, 1);
  std::int64_t burst = rate.burst > 0 ? rate.burst : count;
  // Rounded to the nearest nanosecond: 7/s lasts 142,857,143 ns per token.
  interval_ = std::max<std::int64_t>((rate.per.count() + count / 2) / count, 1);
  tolerance_ = (burst - 1) * interval_;
}

// For 20/min the interval is 3 s and the tolerance 57 s. Twenty takes at one instant from a full
// bucket pass, the last with ahead at 57 s; the next finds ahead at 60 s and returns a wait of 3
// s.
std::int64_t Bucket::Take(std::int64_t& full_at, std::int64_t now) const {
  std::int64_t start = std::max(full_at, now);
  std::int64_t ahead = start - now;  // how much of the bucket is used up, in time
  if (ahead > tolerance_) return ahead - tolerance_;
  full_at = start + interval_;
  return 0;
}

std::size_t RateLimiter::KeyHash::operator()(const ClientKey& k) const {
  return static_cast<std::size_t>(Mix(k.hi ^ Mix(k.lo)));
}

std::size_t RateLimiter::ShardOf(const ClientKey& client) {
  return (KeyHash{}(client) >> 32) % kShards;
}

RateLimiter::RateLimiter(const Rate& rate, std::size_t max_clients,
                         std::function<Clock::time_point()> now)
    : bucket_(rate), capacity_(std::max<std::size_t>(max_clients, 1)), now_(std::move(now)) {
  std::size_t per_shard = (capacity_ + kShards - 1) / kShards;
  for (std::size_t i = 0; i < kShards; ++i) {
    auto s = std::make_unique<Shard>();
    // The shards together hold at most capacity_.
    s->capacity = std::min(per_shard, capacity_ - std::min(capacity_, i * per_shard));
    // With max_clients 20 the first ten shards take 2 each and the rest would get 0. At least 1 is
    // needed, since Admit calls lru.back() on a full shard, which must not be empty.
    if (s->capacity == 0) s->capacity = 1;
    shards_.push_back(std::move(s));
  }
}

RateLimiter::~RateLimiter() = default;

std::optional<std::chrono::nanoseconds> RateLimiter::Admit(const ClientKey& client) {
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
  Shard& s = *shards_[ShardOf(client)];
  std::lock_guard lock(s.mu);
  auto it = s.index.find(client);
  if (it == s.index.end()) {
    if (s.index.size() >= s.capacity) {
      // The index entry goes first, because its key is read from the list node that pop_back
      // destroys.
      s.index.erase(s.lru.back().key);
      s.lru.pop_back();
      entries_.fetch_sub(1, std::memory_order_relaxed);
    }
    s.lru.push_front(Entry{client, 0});
    it = s.index.emplace(client, s.lru.begin()).first;
    entries_.fetch_add(1, std::memory_order_relaxed);
  } else {
    // splice moves the node without invalidating the iterator kept in the index.
    s.lru.splice(s.lru.begin(), s.lru, it->second);
  }
  std::int64_t wait = bucket_.Take(it->second->full_at, now);
  if (wait == 0) return std::nullopt;
  return std::chrono::nanoseconds(wait);
}

std::int64_t RetryAfterSeconds(std::chrono::nanoseconds wait) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  std::int64_t s = (wait.count() + kSecond - 1) / kSecond;
  return std::max<std::int64_t>(s, 1);
}

}  // namespace shortener::abuse
