// The per-client limit on creating links: a token bucket per client, held in a bounded table.
//
// Each bucket holds up to `burst` tokens and gains `count` tokens per `per`; creating a link
// takes one, and a client whose bucket is empty waits for the next token. A bucket is kept as
// one time stamp, the moment it would be full again (the "theoretical arrival time" of the
// generic cell rate algorithm, the same bucket in another form), so the state of a client is a
// single number, and a client whose stamp has passed is exactly a fresh client: dropping its
// entry changes nothing.
//
// Bounded: at most `max_clients` entries over all shards (at least one per shard), each shard
// holding its share; a full shard drops its least
// recently used entry. Under a flood of distinct clients (say, many IPv6 /64s) an entry may be
// dropped while its bucket is not full again, and that client starts afresh: the price of a
// bounded table.
//
// Thread-safe without one lock shared by all threads: clients are spread over shards by a hash
// of their key, each shard with its own mutex, held for a map lookup and a list splice. The
// entry count is one relaxed atomic, readable from any thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "abuse/net_address.h"
#include "config/fields.h"

namespace shortener::abuse {

// As SHORTENER_SHORTEN_LIMIT gives it (config/fields.h).
using Rate = settings::Rate;

// The bucket arithmetic on its own, in nanoseconds of any clock.
class Bucket {
 public:
  explicit Bucket(const Rate& rate);

  // One take at `now` from the bucket whose full-again stamp is `full_at` (0 or any past time
  // for a new bucket): 0 and `full_at` moved on when a token was there, else how long until
  // one is (and `full_at` unchanged).
  std::int64_t Take(std::int64_t& full_at, std::int64_t now) const;

  std::int64_t interval() const { return interval_; }

 private:
  std::int64_t interval_;   // time per token
  std::int64_t tolerance_;  // how far ahead of `now` full_at may run: (burst - 1) intervals
};

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultMaxClients = 100'000;
  static constexpr std::size_t kShards = 16;

  // `now` is for tests; by default the steady clock.
  explicit RateLimiter(const Rate& rate, std::size_t max_clients = kDefaultMaxClients,
                       std::function<Clock::time_point()> now = Clock::now);
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes a token for `client`: nullopt when there was one, else the wait until there is.
  std::optional<std::chrono::nanoseconds> Admit(const ClientKey& client);

  // Clients held now (the gauge), and the bound.
  std::size_t Entries() const { return entries_.load(std::memory_order_relaxed); }
  std::size_t capacity() const { return capacity_; }

  // The shard that holds `client` (for tests).
  static std::size_t ShardOf(const ClientKey& client);

 private:
  struct KeyHash {
    std::size_t operator()(const ClientKey& k) const;
  };
  struct Entry {
    ClientKey key;
    std::int64_t full_at;
  };
  struct Shard {
    std::mutex mu;
    std::size_t capacity = 0;
    std::list<Entry> lru;  // front: used last
    std::unordered_map<ClientKey, std::list<Entry>::iterator, KeyHash> index;
  };

  Bucket bucket_;
  std::size_t capacity_;
  std::function<Clock::time_point()> now_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::size_t> entries_{0};
};

// Whole seconds for Retry-After: the wait rounded up, at least 1.
std::int64_t RetryAfterSeconds(std::chrono::nanoseconds wait);

}  // namespace shortener::abuse
