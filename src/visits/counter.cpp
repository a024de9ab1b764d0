/*
 * Visits move from a map per thread into pending_ and from there into the database. Add touches
 * only the calling thread's shard and shared atomics, while Collect and Round run on the strand
 * and use pending_ without a lock. A pair leaves pending_ only once its INSERT has succeeded, so a
 * failed write can be repeated. The strand is free during each co_await, so flushing_ and
 * round_done_ keep rounds from overlapping.
 */
#include "visits/counter.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <random>

#include "log/log.h"
#include "store/links.h"
#include "visits/history.h"

namespace shortener::visits {

namespace {

// Starts at 1 because 0 in last_owner means no counter. Ids are compared instead of addresses, so
// a new counter at a destroyed one's address cannot match a stale last_shard.
std::atomic<std::uint64_t> next_counter_id{1};

// The shard this thread used last, and whose counter it belongs to: the common case is one
// counter per process, found without a search. Trivial types, so no initialisation check.
thread_local std::uint64_t last_owner = 0;
thread_local void* last_shard = nullptr;

std::chrono::sys_days Today() {
  return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
}

}  // namespace

std::string InsertStatement(std::size_t rows) {
  std::string sql = "INSERT INTO visits (token, day, slot, visits, bot_visits) VALUES ";
  // A row takes 11 bytes and a comma, and the closing clause fits in the 120.
  sql.reserve(sql.size() + rows * 12 + 120);
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) sql.push_back(',');
    sql.append("(?,?,?,?,?)");
  }
  sql.append(
      " ON DUPLICATE KEY UPDATE visits = visits + VALUES(visits), "
      "bot_visits = bot_visits + VALUES(bot_visits)");
  return sql;
}

// A slot beyond the range wraps, so 70 becomes 6; a negative one draws a random slot.
Counter::Counter(mysql::Pool& db, asio::any_io_executor ex, Options options)
    : db_(db),
      strand_(asio::make_strand(std::move(ex))),
      options_(options),
      slot_(options.slot >= 0 ? static_cast<unsigned>(options.slot) % kSlots
                              : std::random_device{}() % kSlots),
      id_(next_counter_id.fetch_add(1)),
      tick_(strand_),
      round_done_(strand_) {
  if (options_.today == nullptr) options_.today = Today;
  CountTokensUpTo(options_.longest_token);
  // The timer does not run out by itself: a wait on it ends when Round cancels it.
  round_done_.expires_at(asio::steady_timer::time_point::max());
}

Counter::~Counter() = default;

Counter::Shard& Counter::LocalShard() {
  if (last_owner == id_) return *static_cast<Shard*>(last_shard);
  // A thread's first visit for this counter: its shard is made and listed once. The list of
  // other counters' shards (tests run several) is searched only when the thread alternates.
  thread_local std::vector<std::pair<std::uint64_t, std::shared_ptr<Shard>>> mine;
  Shard* found = nullptr;
  for (auto& [owner, shard] : mine) {
    if (owner == id_) found = shard.get();
  }
  if (found == nullptr) {
    // The thread's list and the counter share ownership, so counts left by a thread that has ended
    // are still collected.
    auto shard = std::make_shared<Shard>();
    {
      std::lock_guard lock(shards_mu_);
      shards_.push_back(shard);
    }
    found = shard.get();
    mine.emplace_back(id_, std::move(shard));
  }
  last_owner = id_;
  last_shard = found;
  return *found;
}

// Key and KeyView both hash through here, as lookup by view requires. Mixing in the day gives one
// token different hashes on different days.
std::size_t Counter::KeyHash::operator()(const KeyView& k) const {
  std::size_t h = std::hash<std::string_view>{}(k.token);
  return h ^ (static_cast<std::size_t>(k.day) * 0x9E3779B97F4A7C15ull);
}

void Counter::CountTokensUpTo(std::size_t bytes) {
  options_.longest_token = std::clamp<std::size_t>(bytes, 1, kMaxTokenBytes);
}

void Counter::Count(std::string_view token, bool bot) { Add(token, bot, false); }

void Counter::CountCapped(std::string_view token, bool bot) { Add(token, bot, true); }

void Counter::Add(std::string_view token, bool bot, bool capped) {
  if (token.empty() || token.size() > options_.longest_token) return;
  // Days since the epoch: 1 January 2024 is 19723. Round turns the number back into a date.
  auto day = static_cast<std::uint32_t>(options_.today().time_since_epoch().count());
  const KeyView key{day, token};

  Shard& shard = LocalShard();
  std::lock_guard lock(shard.mu);
  if (bot) {
    ++shard.bots;
  } else {
    ++shard.people;
  }
  auto it = shard.counts.find(key);
  if (it == shard.counts.end()) {
    std::atomic<std::size_t>& gathered = capped ? gathered_capped_ : gathered_;
    const std::size_t bound = capped ? options_.max_capped_links : options_.max_links;
    // The place is claimed before it is checked, so threads adding at once cannot exceed the bound
    // together. With a bound of 3, the third pair reads 2 and stays; the fourth reads 3 and gives
    // its place back.
    if (gathered.fetch_add(1, std::memory_order_relaxed) >= bound) {
      gathered.fetch_sub(1, std::memory_order_relaxed);
      ++shard.dropped;
      if (capped) ++shard.dropped_capped;
      return;
    }
    // A pair stays under the bound it was first counted for; later visits of either kind only
    // raise its tally.
    it = shard.counts.emplace(Key{day, std::string(token)}, Tally{.capped = capped}).first;
  }
  ++(bot ? it->second.bots : it->second.people);
}

void Counter::Collect() {
  std::vector<std::shared_ptr<Shard>> shards;
  {
    std::lock_guard lock(shards_mu_);
    shards = shards_;
  }
  // Drop totals are running sums that are not reset, so new drops show only by comparison with
  // dropped_seen_ below.
  std::uint64_t dropped = dropped_at_merge_.load(std::memory_order_relaxed);
  std::uint64_t dropped_capped = dropped_capped_at_merge_.load(std::memory_order_relaxed);
  for (auto& shard : shards) {
    Map taken;
    {
      std::lock_guard lock(shard->mu);
      taken.swap(shard->counts);
      dropped += shard->dropped;
      dropped_capped += shard->dropped_capped;
    }
    std::size_t capped_taken = 0;
    for (const auto& [key, tally] : taken) {
      capped_taken += tally.capped ? 1 : 0;
      auto it = pending_.find(key);
      if (it == pending_.end()) {
        // Only a pair new to pending_ needs room, and each kind is measured alone: 150 pairs with
        // 60 capped count as 90 against max_links.
        const bool full = tally.capped ? pending_capped_ >= options_.max_capped_links
                                       : pending_.size() - pending_capped_ >= options_.max_links;
        if (full) {
          // Counts visits, not pairs: a tally of 3 people and 2 bots loses 5. The local total is
          // raised beside the atomic, which was read before the loop.
          const std::uint64_t lost = tally.people + tally.bots;
          dropped += lost;
          dropped_at_merge_.fetch_add(lost, std::memory_order_relaxed);
          if (tally.capped) {
            dropped_capped += lost;
            dropped_capped_at_merge_.fetch_add(lost, std::memory_order_relaxed);
          }
          continue;
        }
        it = pending_.emplace(key, Tally{.capped = tally.capped}).first;
        pending_capped_ += tally.capped ? 1 : 0;
      }
      it->second.people += tally.people;
      it->second.bots += tally.bots;
    }
    // Pairs refused above give back their places too, since each held one in its shard.
    gathered_.fetch_sub(taken.size() - capped_taken, std::memory_order_relaxed);
    gathered_capped_.fetch_sub(capped_taken, std::memory_order_relaxed);
  }
  dropped_this_round_ = dropped > dropped_seen_;
  if (dropped_this_round_) {
    if (dropped_capped > dropped_capped_seen_ && !capped_drop_logged_) {
      logging::Print("visits: the visit counts of " + std::to_string(options_.max_capped_links) +
                     " links with a visit cap wait to be written, the most kept in memory; "
                     "visits of further such links are dropped until they are written, so "
                     "those links may pass their cap");
      capped_drop_logged_ = true;
    }
    // Drops of uncapped links are the difference of the two totals, so a round that lost only
    // capped visits does not log this line.
    if (dropped - dropped_capped > dropped_seen_ - dropped_capped_seen_ && !drop_logged_) {
      logging::Print("visits: the visit counts of " + std::to_string(options_.max_links) +
                     " links wait to be written, the most kept in memory; visits of further "
                     "links are dropped until they are written");
      drop_logged_ = true;
    }
    dropped_seen_ = dropped;
    dropped_capped_seen_ = dropped_capped;
  }
}

asio::awaitable<bool> Counter::Round() {
  // One cancel wakes all waiters. The first to run sets flushing_, and the others find it set and
  // wait again.
  while (flushing_) {
    asio::error_code ec;
    co_await round_done_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  flushing_ = true;
  Collect();
  bool ok = true;
  // 4,500 pairs go out as 2,000, 2,000 and 500. Nothing is added to pending_ meanwhile, because
  // only Collect adds and flushing_ holds off other rounds.
  while (!pending_.empty()) {
    std::vector<Key> keys;
    keys.reserve(std::min(pending_.size(), kRowsPerStatement));
    for (auto it = pending_.begin(); it != pending_.end() && keys.size() < kRowsPerStatement;
         ++it) {
      keys.push_back(it->first);
    }
    // Every text first, then the views into them: the texts must not move once viewed.
    std::vector<std::string> texts;
    texts.reserve(keys.size() * 5);
    const std::string slot = std::to_string(slot_);
    for (const Key& key : keys) {
      const Tally& t = pending_[key];
      texts.push_back(key.token);
      texts.push_back(DayText(std::chrono::sys_days(std::chrono::days(static_cast<int>(key.day)))));
      texts.push_back(slot);
      texts.push_back(std::to_string(t.people));
      texts.push_back(std::to_string(t.bots));
    }
    std::vector<std::string_view> params(texts.begin(), texts.end());
    std::string sql = InsertStatement(keys.size());
    auto written = co_await db_.Exec(sql, params);
    if (!written) {
      ok = false;
      failed_writes_.fetch_add(1, std::memory_order_relaxed);
      if (!failing_) {
        logging::Print("visits: writing the visit counts failed, keeping them for the next try: " +
                       written.error().text);
        failing_ = true;
      }
      // Batches written earlier in this round are already erased; this one and the rest stay, and
      // later visits are added to them.
      break;
    }
    if (failing_) {
      logging::Print("visits: the visit counts are written again");
      failing_ = false;
    }
    // The tallies cannot have changed during the write, so erasing them loses no visit.
    for (const Key& key : keys) {
      auto it = pending_.find(key);
      pending_capped_ -= it->second.capped ? 1 : 0;
      pending_.erase(it);
    }
    rows_written_.fetch_add(keys.size(), std::memory_order_relaxed);
    statements_.fetch_add(1, std::memory_order_relaxed);
  }
  pending_links_.store(pending_.size(), std::memory_order_relaxed);
  // The episode of dropped visits ends with a round that wrote everything and dropped nothing.
  if (ok && !dropped_this_round_) drop_logged_ = capped_drop_logged_ = false;
  flushing_ = false;
  round_done_.cancel();
  co_return ok;
}

asio::awaitable<void> Counter::Loop() {
  for (;;) {
    tick_.expires_after(options_.interval);
    asio::error_code ec;
    co_await tick_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // stopped_ decides, not the error code: a Stop during a round has no wait to cancel and is
    // noticed when the next wait ends.
    if (stopped_) co_return;
    co_await Round();
  }
}

void Counter::Start() {
  // Posting keeps the flags on the strand. A second Start, or one after Stop, does nothing.
  asio::post(strand_, [this] {
    if (started_ || stopped_) return;
    started_ = true;
    // The detached loop uses this counter, which must therefore live until the loop has ended.
    asio::co_spawn(strand_, Loop(), asio::detached);
  });
}

void Counter::Stop() {
  asio::post(strand_, [this] {
    stopped_ = true;
    tick_.cancel();
  });
}

asio::awaitable<bool> Counter::Flush() {
  // If a round is in progress, this one waits and then collects again, so visits counted before
  // the call are included.
  co_return co_await asio::co_spawn(strand_, Round(), asio::use_awaitable);
}

Stats Counter::Snapshot() const {
  Stats s;
  std::vector<std::shared_ptr<Shard>> shards;
  {
    std::lock_guard lock(shards_mu_);
    shards = shards_;
  }
  // Shards are locked one after another, so the sums are not of a single instant while threads
  // count.
  for (auto& shard : shards) {
    std::lock_guard lock(shard->mu);
    s.visits += shard->people;
    s.bot_visits += shard->bots;
    s.dropped += shard->dropped;
    s.dropped_capped += shard->dropped_capped;
  }
  // Drops in the shards and drops at the merge are separate visits, so adding them counts none
  // twice.
  s.dropped += dropped_at_merge_.load(std::memory_order_relaxed);
  s.dropped_capped += dropped_capped_at_merge_.load(std::memory_order_relaxed);
  s.rows_written = rows_written_.load(std::memory_order_relaxed);
  s.statements = statements_.load(std::memory_order_relaxed);
  s.failed_writes = failed_writes_.load(std::memory_order_relaxed);
  s.pending_links = pending_links_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace shortener::visits
