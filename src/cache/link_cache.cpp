/*
 * Keeps token-to-link entries in independent shards, each a list in order of use plus an index
 * into it. A token's hash picks its shard, and lookups, inserts and removals then work under that
 * shard's mutex alone. List and index must change together, because the index keys are views of
 * the tokens held in the list.
 */
#include "cache/link_cache.h"

#include <algorithm>

namespace shortener::cache {

namespace {
// Enough shards that worker threads rarely meet on one; fewer when there are fewer entries, so
// that every shard holds at least one.
constexpr std::size_t kMaxShards = 64;
}  // namespace

LinkCache::LinkCache(std::size_t max_entries, Clock::duration ttl,
                     std::function<Clock::time_point()> now)
    : capacity_(max_entries), ttl_(ttl), now_(std::move(now)) {
  // With 100 entries there are 64 shards: 100/64 = 1 each, and the first 36 take one more, so 36*2
  // + 28*1 = 100. With 0 there is still one shard, which keeps the modulo in ShardOf valid; its
  // capacity of 0 makes Put store nothing.
  std::size_t n = std::clamp<std::size_t>(max_entries, 1, kMaxShards);
  for (std::size_t i = 0; i < n; ++i) {
    auto shard = std::make_unique<Shard>();
    // Spread max_entries exactly: the first (max_entries % n) shards take one more.
    shard->capacity = max_entries / n + (i < max_entries % n ? 1 : 0);
    shards_.push_back(std::move(shard));
  }
}

LinkCache::~LinkCache() = default;

LinkCache::Shard& LinkCache::ShardOf(std::string_view token) {
  return *shards_[std::hash<std::string_view>{}(token) % shards_.size()];
}

std::optional<std::string> LinkCache::Get(std::string_view token) {
  Shard& s = ShardOf(token);
  const Clock::time_point now = now_();
  std::lock_guard lock(s.mu);
  auto it = s.index.find(token);
  if (it == s.index.end()) {
    ++s.stats.misses;
    return std::nullopt;
  }
  auto entry = it->second;
  if (now >= entry->expires) {
    // The index goes first: its key views the token inside the list entry and would dangle if the
    // entry were erased before it.
    s.index.erase(it);
    s.lru.erase(entry);
    ++s.stats.expired;
    ++s.stats.misses;
    return std::nullopt;
  }
  // Splicing relinks the node without copying it, so the iterator and the key view in the index
  // stay valid.
  s.lru.splice(s.lru.begin(), s.lru, entry);
  ++s.stats.hits;
  return entry->link;
}

void LinkCache::Put(std::string_view token, std::string_view link) {
  if (link.size() > kMaxLinkBytes) return;
  Shard& s = ShardOf(token);
  if (s.capacity == 0) return;
  const Clock::time_point expires = now_() + ttl_;
  std::lock_guard lock(s.mu);
  // Renewing an entry leaves its token alone, since the index key points into it, and needs no
  // eviction because the size does not change.
  if (auto it = s.index.find(token); it != s.index.end()) {
    auto entry = it->second;
    entry->link.assign(link);
    entry->expires = expires;
    s.lru.splice(s.lru.begin(), s.lru, entry);
    return;
  }
  if (s.lru.size() >= s.capacity) {
    const Entry& last = s.lru.back();
    s.index.erase(last.token);
    s.lru.pop_back();
    ++s.stats.evictions;
  }
  s.lru.push_front(Entry{std::string(token), std::string(link), expires});
  // The key must view the list's own copy of the token, as the caller's text may be gone after
  // this call.
  s.index.emplace(s.lru.front().token, s.lru.begin());
}

void LinkCache::Erase(std::string_view token) {
  Shard& s = ShardOf(token);
  std::lock_guard lock(s.mu);
  auto it = s.index.find(token);
  if (it == s.index.end()) return;
  auto entry = it->second;
  s.index.erase(it);
  s.lru.erase(entry);
}

// Locks one shard at a time, so under load the sums are not a snapshot of a single moment.
CacheStats LinkCache::Stats() const {
  CacheStats total;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->mu);
    total.hits += shard->stats.hits;
    total.misses += shard->stats.misses;
    total.expired += shard->stats.expired;
    total.evictions += shard->stats.evictions;
    total.entries += shard->lru.size();
  }
  return total;
}

}  // namespace shortener::cache
