// cache::LinkCache: the long links of recently resolved tokens, with their expiry when they
// have one, kept in memory so that a redirect or an unshorten of a popular short link need not
// ask the database each time (the resolver consults it through cache/resolver_cache.h).
//
// Only links the database returned are put in: a token that is not stored is never remembered,
// so a link stored a moment later resolves at once. A stored link never changes, so an entry
// is right for as long as it lives; it is fresh for `ttl` less a random part of up to a tenth
// of `ttl` after it was put in (a fresh lookup then puts it in again), which also bounds how
// long a link removed by hand keeps resolving. The random part keeps entries put in at one
// moment (the hot links just after a start) from all going stale at one later moment.
//
// Past its freshness an entry is kept for `stale` more (0, the default: not at all), for the
// time the database cannot be asked: StandIn() then gives the link, so that an outage does not
// turn popular links into 503s. With `stale`, a takedown this instance learns of (the database
// answered it, PutGone, or it was made here, Erase) replaces the link by a mark that stands in
// as "gone", so a link taken down is never answered from a stale entry. Get() answers only
// fresh links, never a mark.
//
// Bounded: at most `max_entries` entries, the least recently used one evicted to make room, and
// links longer than kMaxCachedLinkBytes are not kept at all, so the cache holds at most about
// max_entries * (kMaxCachedLinkBytes + 100) bytes.
//
// Thread-safe without a lock shared by all threads: the entries are spread over shards by a
// hash of the token, each shard with its own mutex, held for a map lookup, a list splice and
// the copy of the link. The statistics, and the random source of the spread, are kept per shard
// under the same mutexes; Stats() sums them. (A reader-writer lock per shard, hits marking
// their entry instead of moving it, measured no faster for many threads hitting one token: the
// lock word is shared either way.)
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
  std::uint64_t stood_in = 0;   // answers given by StandIn (the database could not be asked)
};

class LinkCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxCachedLinkBytes = 2048;

  // A fresh entry.
  struct Cached {
    std::string link;
    std::optional<std::int64_t> expires_epoch;  // the link's own expiry, if it has one
  };
  // What the cache answers for a token while the database cannot be asked.
  struct Held {
    std::string value;  // the link, or the takedown's reason ("" when not known) when `gone`
    bool gone = false;  // a takedown this instance knows of
    std::optional<std::int64_t> expires_epoch;  // the link's, when not `gone`
  };

  // `now` and `seed` (of the spread of freshness) are for tests; by default the steady clock
  // and a seed from std::random_device.
  LinkCache(std::size_t max_entries, Clock::duration ttl, Clock::duration stale = {},
            std::function<Clock::time_point()> now = Clock::now,
            std::optional<std::uint64_t> seed = std::nullopt);
  ~LinkCache();
  LinkCache(const LinkCache&) = delete;
  LinkCache& operator=(const LinkCache&) = delete;

  // The link of `token` while its entry is fresh.
  std::optional<Cached> Get(std::string_view token);
  // What answers for `token` when the database cannot be asked: its link or its takedown, if
  // the entry is within its freshness and `stale` after it. Always nullopt when `stale` is 0.
  std::optional<Held> StandIn(std::string_view token);
  // Remembers that `token` leads to `link`, which expires at `expires_epoch` (seconds since the
  // epoch) when given (replacing an older entry or mark). The cache does not read the expiry:
  // it is the resolver's to compare.
  void Put(std::string_view token, std::string_view link,
           std::optional<std::int64_t> expires_epoch = std::nullopt);
  // Remembers that `token` is taken down, for StandIn; nothing when `stale` is 0 (an entry held
  // is dropped either way).
  void PutGone(std::string_view token, std::string_view reason);
  // A takedown on this instance: the link of `token` is never answered again. Without `stale`
  // the entry is forgotten; with it, an entry held becomes a mark of the takedown.
  void Erase(std::string_view token);
  // Forgets `token`: the database has nothing to keep for it.
  void Drop(std::string_view token);

  CacheStats Stats() const;
  std::size_t capacity() const { return capacity_; }
  Clock::duration stale() const { return stale_; }

 private:
  struct Entry {
    std::string token;
    std::string value;
    Clock::time_point fresh_until;
    Clock::time_point keep_until;  // fresh_until + stale
    bool gone = false;
    std::optional<std::int64_t> expires_epoch;
  };
  struct Shard {
    mutable std::mutex mu;
    std::size_t capacity = 0;
    std::uint64_t random = 0;                                                // splitmix64 state
    std::list<Entry> lru;                                                    // front: used last
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index;  // views into lru
    CacheStats stats;
  };

  Shard& ShardOf(std::string_view token);
  // The freshness of an entry put in now: ttl less a random part of up to ttl / 10. Under s.mu.
  Clock::duration Freshness(Shard& s) const;
  // Puts `value` under `token` as a link or a mark, fresh from `now`. Under s.mu.
  void Store(Shard& s, std::string_view token, std::string_view value, bool gone,
             std::optional<std::int64_t> expires_epoch, Clock::time_point now);

  std::size_t capacity_;
  Clock::duration ttl_;
  Clock::duration stale_;
  std::function<Clock::time_point()> now_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace shortener::cache
