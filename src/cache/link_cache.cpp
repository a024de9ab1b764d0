/*
 * Holds links and takedown marks in shards, each a list ordered by last use with an index into it.
 * A token's hash picks its shard, whose mutex guards the list, the index, the counts and the
 * random state. Every write ends in Store, which sets two deadlines: Get answers before the first,
 * StandIn before the second. Nothing sweeps old entries out: they stay, and Stats counts them,
 * until a lookup, a replacement, Drop or an eviction reaches them.
 */
#include "cache/link_cache.h"

#include <algorithm>
#include <random>

namespace shortener::cache {

namespace {
// Enough shards that worker threads rarely meet on one; fewer when there are fewer entries, so
// that every shard holds at least one.
constexpr std::size_t kMaxShards = 64;

// splitmix64: one 64-bit word of state per shard, ample for spreading expiry times.
std::uint64_t Next(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t RandomSeed() {
  std::random_device device;
  // The device yields 32 bits a call, so two draws fill the 64-bit seed.
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}
}  // namespace

LinkCache::LinkCache(std::size_t max_entries, Clock::duration ttl, Clock::duration stale,
                     std::function<Clock::time_point()> now, std::optional<std::uint64_t> seed)
    : capacity_(max_entries), ttl_(ttl), stale_(stale), now_(std::move(now)) {
  std::uint64_t random = seed ? *seed : RandomSeed();
  // With 100 entries n is 64: 100 / 64 is 1 and 100 % 64 is 36, so 36 shards hold two entries and
  // 28 hold one. With 0 entries n is still 1, which keeps the modulo in ShardOf defined, and that
  // one shard gets capacity 0.
  std::size_t n = std::clamp<std::size_t>(max_entries, 1, kMaxShards);
  for (std::size_t i = 0; i < n; ++i) {
    auto shard = std::make_unique<Shard>();
    // Spread max_entries exactly: the first (max_entries % n) shards take one more.
    shard->capacity = max_entries / n + (i < max_entries % n ? 1 : 0);
    shard->random = Next(random);
    shards_.push_back(std::move(shard));
  }
}

LinkCache::~LinkCache() = default;

LinkCache::Shard& LinkCache::ShardOf(std::string_view token) {
  return *shards_[std::hash<std::string_view>{}(token) % shards_.size()];
}

LinkCache::Clock::duration LinkCache::Freshness(Shard& s) const {
  // For a ttl of 60 s the spread is 6 s in clock ticks, and the + 1 below makes both ends
  // reachable: 54 s to 60 s. A ttl under ten ticks gets no spread.
  const auto spread = static_cast<std::uint64_t>(ttl_.count() / 10);
  if (spread == 0) return ttl_;
  return ttl_ - Clock::duration(static_cast<Clock::rep>(Next(s.random) % (spread + 1)));
}

std::optional<LinkCache::Cached> LinkCache::Get(std::string_view token) {
  Shard& s = ShardOf(token);
  const Clock::time_point now = now_();
  std::lock_guard lock(s.mu);
  auto it = s.index.find(token);
  if (it == s.index.end()) {
    ++s.stats.misses;
    return std::nullopt;
  }
  auto entry = it->second;
  if (now >= entry->keep_until) {
    // The index key is a view into the entry's token, so the index slot goes before the list node;
    // the other order would leave a dangling key.
    s.index.erase(it);
    s.lru.erase(entry);
    ++s.stats.expired;
    ++s.stats.misses;
    return std::nullopt;
  }
  // A mark or a stale entry counts as a miss and keeps its place in the list, so failed lookups do
  // not protect it from eviction.
  if (entry->gone || now >= entry->fresh_until) {
    // Kept for StandIn only.
    ++s.stats.misses;
    return std::nullopt;
  }
  // splice relinks the node without copying it, so the iterator held in the index stays valid.
  s.lru.splice(s.lru.begin(), s.lru, entry);
  ++s.stats.hits;
  return Cached{entry->value, entry->expires_epoch};
}

std::optional<LinkCache::Held> LinkCache::StandIn(std::string_view token) {
  if (stale_ == Clock::duration::zero()) return std::nullopt;
  Shard& s = ShardOf(token);
  const Clock::time_point now = now_();
  std::lock_guard lock(s.mu);
  auto it = s.index.find(token);
  if (it == s.index.end()) return std::nullopt;
  auto entry = it->second;
  if (now >= entry->keep_until) {
    s.index.erase(it);
    s.lru.erase(entry);
    ++s.stats.expired;
    return std::nullopt;
  }
  // An entry that stands in for the database is in use: it keeps its place over idle ones.
  s.lru.splice(s.lru.begin(), s.lru, entry);
  ++s.stats.stood_in;
  return Held{entry->value, entry->gone, entry->expires_epoch};
}

void LinkCache::Store(Shard& s, std::string_view token, std::string_view value, bool gone,
                      std::optional<std::int64_t> expires_epoch, Clock::time_point now) {
  const Clock::time_point fresh_until = now + Freshness(s);
  const Clock::time_point keep_until = fresh_until + stale_;
  if (auto it = s.index.find(token); it != s.index.end()) {
    auto entry = it->second;
    // The entry's token is left untouched because the index key points into it.
    entry->value.assign(value);
    entry->fresh_until = fresh_until;
    entry->keep_until = keep_until;
    entry->gone = gone;
    entry->expires_epoch = expires_epoch;
    s.lru.splice(s.lru.begin(), s.lru, entry);
    return;
  }
  // Needs a capacity of at least 1, or back() would run on an empty list. Put and PutGone return
  // early at 0, and Erase comes here only for a token already held.
  if (s.lru.size() >= s.capacity) {
    const Entry& last = s.lru.back();
    s.index.erase(last.token);
    s.lru.pop_back();
    ++s.stats.evictions;
  }
  s.lru.push_front(
      Entry{std::string(token), std::string(value), fresh_until, keep_until, gone, expires_epoch});
  // The key must view the string inside the list node, which never moves, and not the caller's
  // token, which may be gone after the call.
  s.index.emplace(s.lru.front().token, s.lru.begin());
}

void LinkCache::Put(std::string_view token, std::string_view link,
                    std::optional<std::int64_t> expires_epoch) {
  if (link.size() > kMaxCachedLinkBytes) return;
  Shard& s = ShardOf(token);
  if (s.capacity == 0) return;
  const Clock::time_point now = now_();
  std::lock_guard lock(s.mu);
  Store(s, token, link, false, expires_epoch, now);
}

void LinkCache::PutGone(std::string_view token, std::string_view reason) {
  if (stale_ == Clock::duration::zero()) {
    // Drop locks the shard itself, so it has to run before this method takes that mutex.
    Drop(token);
    return;
  }
  Shard& s = ShardOf(token);
  if (s.capacity == 0) return;
  // An overlong reason is dropped but the mark is still stored, since the takedown matters more
  // than its text.
  if (reason.size() > kMaxCachedLinkBytes) reason = {};
  const Clock::time_point now = now_();
  std::lock_guard lock(s.mu);
  Store(s, token, reason, true, std::nullopt, now);
}

void LinkCache::Erase(std::string_view token) {
  if (stale_ == Clock::duration::zero()) {
    Drop(token);
    return;
  }
  Shard& s = ShardOf(token);
  const Clock::time_point now = now_();
  std::lock_guard lock(s.mu);
  // Only an entry held is marked: a takedown of a whole domain calls this for every link of
  // it, and links this instance never answered need no mark to stay unanswered.
  auto it = s.index.find(token);
  // An existing mark is left alone, which keeps its reason and its deadlines; storing again would
  // blank the reason.
  if (it == s.index.end() || it->second->gone) return;
  Store(s, token, "", true, std::nullopt, now);
}

void LinkCache::Drop(std::string_view token) {
  Shard& s = ShardOf(token);
  std::lock_guard lock(s.mu);
  auto it = s.index.find(token);
  if (it == s.index.end()) return;
  auto entry = it->second;
  s.index.erase(it);
  s.lru.erase(entry);
}

CacheStats LinkCache::Stats() const {
  CacheStats total;
  for (const auto& shard : shards_) {
    // Shards are locked one after another, so the total is not a snapshot of a single moment.
    std::lock_guard lock(shard->mu);
    total.hits += shard->stats.hits;
    total.misses += shard->stats.misses;
    total.expired += shard->stats.expired;
    total.evictions += shard->stats.evictions;
    total.entries += shard->lru.size();
    total.stood_in += shard->stats.stood_in;
  }
  return total;
}

}  // namespace shortener::cache
