// visits::Counter: counts visits of short links in memory and writes them to the `visits`
// table every few seconds, so that a redirect never waits for the database because of them.
//
// Counting (Count) is for the worker threads: each thread counts into a shard of its own, found
// through a thread_local pointer and guarded by a mutex that only that thread and the flusher
// ever take (the flusher for as long as it takes to swap the shard's map for an empty one), so
// counting never waits for another request and never touches the database.
//
// Writing runs on the executor given at construction, one round at a time (rounds asked for at
// once run one after the other): every `interval` once Start() was called, and whenever
// Flush() is awaited (what an orderly shutdown or a drain calls last). A round takes every
// shard's counts, adds them to those still unwritten, and writes them as multi-row statements
//
//   INSERT INTO visits (token, day, slot, visits, bot_visits) VALUES (?,?,?,?,?),(...)...
//     ON DUPLICATE KEY UPDATE visits = visits + VALUES(visits),
//                             bot_visits = bot_visits + VALUES(bot_visits)
//
// of at most kRowsPerStatement rows each (one statement in any ordinary round). `day` is the UTC
// day of the visit, `slot` this process's writer slot (see Options), so that two processes add
// to different rows. A statement that fails keeps its counts for the next round: a database that
// is away loses no count. A failure that leaves it unknown whether the server applied the
// statement (the connection broke after it was sent) is retried as well, so counts may then
// come out too high, never too low.
//
// Tokens of 1 to Options::longest_token bytes are counted (the plain store's four by default;
// the link-management API's aliases have up to 64), each pair of token and day under a key of
// its own; a token of another length is ignored.
//
// Memory is bounded: at most `max_links` (token, day) pairs wait in the flusher to be written,
// and at most `max_links` more are gathered in the shards between two rounds. While the flusher
// holds its most (the database has been away for long), visits of the pairs it holds are still
// added to them and visits of other pairs are dropped; so are visits of new pairs while the
// shards hold their most. Dropped visits are counted in Stats().dropped, and one log line per
// such episode says so.
//
// Visits of links with a visit cap (CountCapped) decide when such a link stops redirecting, so
// a flood of other links must not crowd them out: their pairs have a bound of their own,
// `max_capped_links`, in the shards and in the flusher alike, which no visit of another link
// takes from. Only as many capped links visited between two writes (or while writes fail) as
// that bound could drop one of their visits (counted in Stats().dropped_capped as well, and
// logged once per episode).
// Failed and resumed writes are logged once per episode too; nothing else is logged.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mysql/pool.h"
#include "store/links.h"

namespace shortener::visits {

// The longest token a visit can be counted for (the widest token column, VARBINARY(64)).
inline constexpr std::size_t kMaxTokenBytes = 64;
// Rows per INSERT: the protocol allows at most 65,535 placeholders in one statement.
inline constexpr std::size_t kRowsPerStatement = 2000;
inline constexpr unsigned kSlots = 64;

// What the counter has done since it was made; every field only grows but `pending_links`.
struct Stats {
  std::uint64_t visits = 0;          // people's visits seen (dropped ones included)
  std::uint64_t bot_visits = 0;      // bots' visits seen (dropped ones included)
  std::uint64_t dropped = 0;         // visits not kept because a bound was reached
  std::uint64_t dropped_capped = 0;  // of those, visits of links with a cap
  std::uint64_t rows_written = 0;    // rows the INSERTs carried
  std::uint64_t statements = 0;      // INSERTs that succeeded
  std::uint64_t failed_writes = 0;   // INSERTs that failed (their counts kept)
  std::uint64_t pending_links = 0;   // (token, day) pairs waiting to be written, now
};

class Counter {
 public:
  struct Options {
    std::chrono::steady_clock::duration interval = std::chrono::seconds(5);
    // The writer slot, 0 to kSlots - 1; by default a random one.
    int slot = -1;
    std::size_t max_links = 100'000;
    // The bound of pairs of links with a visit cap, apart from max_links.
    std::size_t max_capped_links = 100'000;
    // The UTC day of a visit counted now; replaceable for tests.
    std::chrono::sys_days (*today)() = nullptr;
    // The longest token counted, in bytes (clamped to 1 to kMaxTokenBytes).
    std::size_t longest_token = store::kTokenLength;
  };

  // `db` and the execution context of `ex` must outlive the counter. Contacts nobody.
  Counter(mysql::Pool& db, asio::any_io_executor ex, Options options);
  ~Counter();
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  // One visit of `token` (a stored token of 1 to longest_token bytes; other lengths are
  // ignored). Any thread; never blocks on anything but the thread's own shard. Allocates
  // nothing for a (token, day) pair counted before in this round, nor for a new pair of a
  // token that fits a short string's own storage (15 bytes).
  void Count(std::string_view token, bool bot);
  // One visit of `token`, a link with a visit cap: as Count, within max_capped_links.
  void CountCapped(std::string_view token, bool bot);

  // Counts tokens of up to `bytes` bytes from now on (clamped to 1 to kMaxTokenBytes). Only
  // before the first Count (at start-up, before serving): the length is read without a lock.
  void CountTokensUpTo(std::size_t bytes);

  // Starts the periodic rounds on the executor. Once.
  void Start();
  // Ends the periodic rounds (the one in progress finishes); Flush still works afterwards.
  void Stop();
  // Runs one round now, on the counter's executor, and resumes the caller on its own. True when
  // nothing is left unwritten afterwards.
  asio::awaitable<bool> Flush();

  Stats Snapshot() const;
  unsigned slot() const { return slot_; }

 private:
  struct Tally {
    std::uint64_t people = 0;
    std::uint64_t bots = 0;
    bool capped = false;  // held within max_capped_links
  };
  // A token on one UTC day (days since the epoch). Looked up through a KeyView, so counting a
  // pair already held builds no string.
  struct Key {
    std::uint32_t day = 0;
    std::string token;
  };
  struct KeyView {
    std::uint32_t day = 0;
    std::string_view token;
  };
  static KeyView View(const Key& k) { return {k.day, k.token}; }
  static KeyView View(const KeyView& k) { return k; }
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const Key& k) const { return (*this)(View(k)); }
    std::size_t operator()(const KeyView& k) const;
  };
  struct KeyEqual {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      KeyView x = View(a), y = View(b);
      return x.day == y.day && x.token == y.token;
    }
  };
  using Map = std::unordered_map<Key, Tally, KeyHash, KeyEqual>;
  struct Shard {
    std::mutex mu;
    Map counts;
    std::uint64_t people = 0;
    std::uint64_t bots = 0;
    std::uint64_t dropped = 0;
    std::uint64_t dropped_capped = 0;
  };

  Shard& LocalShard();
  void Add(std::string_view token, bool bot, bool capped);
  // Moves every shard's counts into pending_, within its bound (on the strand).
  void Collect();
  asio::awaitable<bool> Round();
  asio::awaitable<void> Loop();

  mysql::Pool& db_;
  asio::strand<asio::any_io_executor> strand_;
  Options options_;
  unsigned slot_;
  const std::uint64_t id_;  // tells this counter's shards apart in the threads' lists

  mutable std::mutex shards_mu_;  // guards the list, not the shards
  std::vector<std::shared_ptr<Shard>> shards_;
  // Pairs held in the shards, checked against max_links (max_capped_links) when one is added.
  std::atomic<std::size_t> gathered_{0};
  std::atomic<std::size_t> gathered_capped_{0};
  // Visits dropped when the flusher held its most pairs (written on strand_ only).
  std::atomic<std::uint64_t> dropped_at_merge_{0};
  std::atomic<std::uint64_t> dropped_capped_at_merge_{0};

  // The flusher's own state: only touched on strand_.
  Map pending_;
  std::size_t pending_capped_ = 0;  // pairs of pending_ held within max_capped_links
  bool flushing_ = false;
  bool stopped_ = false;
  bool started_ = false;
  bool failing_ = false;      // the last write failed (logged once)
  bool drop_logged_ = false;  // an episode of dropped visits was logged
  bool capped_drop_logged_ = false;
  bool dropped_this_round_ = false;
  std::uint64_t dropped_seen_ = 0;
  std::uint64_t dropped_capped_seen_ = 0;
  asio::steady_timer tick_;
  asio::steady_timer round_done_;  // wakes rounds waiting for the one in progress

  std::atomic<std::uint64_t> rows_written_{0};
  std::atomic<std::uint64_t> statements_{0};
  std::atomic<std::uint64_t> failed_writes_{0};
  std::atomic<std::uint64_t> pending_links_{0};
};

// The multi-row statement for `rows` rows (exposed for tests).
std::string InsertStatement(std::size_t rows);

}  // namespace shortener::visits
