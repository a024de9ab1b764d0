// cache::LinkCache: the long links of recently resolved tokens, kept in memory so that a
// redirect or an unshorten of a popular short link need not ask the database each time.
//
// Only links the database returned are put in: a token that is not stored is never remembered,
// so a link stored a moment later resolves at once. A stored link never changes, so an entry
// is right for as long as it lives; it lives `ttl` after it was put in (a fresh lookup then
// puts it in again), which also bounds how long a link removed by hand keeps resolving. While
// the database is away, entries that are still fresh keep answering.
//
// Bounded: at most `max_entries` entries, the least recently used one evicted to make room, and
// links longer than kMaxLinkBytes are not kept at all, so the cache holds at most about
// max_entries * (kMaxLinkBytes + 100) bytes.
//
// Thread-safe without a lock shared by all threads: the entries are spread over shards by a
// hash of the token, each shard with its own mutex, held for a map lookup, a list splice and
// the copy of the link. The statistics are kept per shard under the same mutexes and summed by
// Stats(). (A reader-writer lock per shard, hits marking their entry instead of moving it,
// measured no faster for many threads hitting one token: the lock word is shared either way.)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace shortener::cache {

struct CacheStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;     // lookups that found nothing fresh (expired ones included)
  std::uint64_t expired = 0;    // entries found past their time and dropped
  std::uint64_t evictions = 0;  // entries dropped to make room
  std::uint64_t entries = 0;    // entries held now
};

class LinkCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxLinkBytes = 2048;

  // `now` is for tests; by default the steady clock.
  LinkCache(std::size_t max_entries, Clock::duration ttl,
            std::function<Clock::time_point()> now = Clock::now);
  ~LinkCache();
  LinkCache(const LinkCache&) = delete;
  LinkCache& operator=(const LinkCache&) = delete;

  // The link of `token` while its entry is fresh.
  std::optional<std::string> Get(std::string_view token);
  // Remembers that `token` leads to `link` (replacing an older entry).
  void Put(std::string_view token, std::string_view link);
  // Forgets `token` at once (a takedown on this instance).
  void Erase(std::string_view token);

  CacheStats Stats() const;
  std::size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    std::string token;
    std::string link;
    Clock::time_point expires;
  };
  struct Shard {
    mutable std::mutex mu;
    std::size_t capacity = 0;
    std::list<Entry> lru;                                                    // front: used last
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index;  // views into lru
    CacheStats stats;
  };

  Shard& ShardOf(std::string_view token);

  std::size_t capacity_;
  Clock::duration ttl_;
  std::function<Clock::time_point()> now_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace shortener::cache
