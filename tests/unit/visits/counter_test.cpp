// The visit counter without a database to write to: counts from many threads add up exactly,
// a write that fails keeps every count, and the bound on unwritten links drops and counts the
// excess instead of growing, while links with a visit cap keep a bound of their own. Writing
// into the real database is in tests/integration.
#include "visits/counter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/test_db.h"

namespace shortener::visits {
namespace {

// A pool whose server is nowhere: every statement fails to connect.
mysql::Config Nowhere() {
  mysql::Config cfg;
  cfg.host = "127.0.0.1";
  cfg.port = testdb::FreePort();
  cfg.user = "pravink";
  cfg.database = "pravink";
  return cfg;
}

bool FlushNow(asio::io_context& io, Counter& counter) {
  auto done = asio::co_spawn(io, counter.Flush(), asio::use_future);
  io.restart();
  io.run();
  return done.get();
}

TEST(Counter, CountsFromManyThreadsAddUpExactly) {
  asio::io_context io;
  mysql::Pool pool(Nowhere());
  Counter counter(pool, io.get_executor(), {});
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) counter.Count(i % 2 ? "AbCd" : "WxYz", (i + t) % 5 == 0);
    });
  }
  for (auto& t : threads) t.join();
  Stats s = counter.Snapshot();
  EXPECT_EQ(s.visits + s.bot_visits, static_cast<uint64_t>(kThreads * kEach));
  EXPECT_EQ(s.bot_visits, static_cast<uint64_t>(kThreads * kEach / 5));
  EXPECT_EQ(s.dropped, 0u);
}

TEST(Counter, AFailedWriteKeepsTheCountsForTheNextRound) {
  asio::io_context io;
  mysql::Pool pool(Nowhere());
  Counter counter(pool, io.get_executor(), {.slot = 3});
  EXPECT_EQ(counter.slot(), 3u);
  counter.Count("AbCd", false);
  counter.Count("AbCd", true);
  counter.Count("EfGh", false);
  counter.Count("toolong", false);  // not a token: ignored
  EXPECT_FALSE(FlushNow(io, counter));
  Stats s = counter.Snapshot();
  EXPECT_EQ(s.pending_links, 2u);
  EXPECT_EQ(s.failed_writes, 1u);
  EXPECT_EQ(s.rows_written, 0u);
  counter.Count("IjKl", false);
  EXPECT_FALSE(FlushNow(io, counter));
  EXPECT_EQ(counter.Snapshot().pending_links, 3u);
  EXPECT_EQ(counter.Snapshot().failed_writes, 2u);
}

// The day the counter under test counts into.
std::atomic<int> test_day{20000};
std::chrono::sys_days TestDay() {
  return std::chrono::sys_days(std::chrono::days(test_day.load()));
}

TEST(Counter, EachTokenOfOneToItsLongestLengthIsCountedUnderAKeyOfItsOwn) {
  const std::string longest(64, 'Z');
  struct Case {
    std::string token;
    bool counted;  // with the longest token 64 bytes
  } cases[] = {
      {"a", true},
      {"AbCd", true},
      {"AbCde", true},  // the same four bytes first: a pair of its own
      {"abcd", true},   // letter case counts
      {std::string(15, 'x'), true},
      {std::string(16, 'x'), true},  // the first one longer than a short string holds
      {longest, true},
      {"", false},
      {longest + "Z", false},
  };
  for (std::size_t longest_token : {std::size_t{4}, std::size_t{64}}) {
    asio::io_context io;
    mysql::Pool pool(Nowhere());
    Counter counter(pool, io.get_executor(), {.today = TestDay, .longest_token = longest_token});
    std::uint64_t counted = 0, pairs = 0;
    for (const Case& c : cases) {
      const bool want = c.counted && c.token.size() <= longest_token;
      // Twice: the second visit adds to the pair the first one made.
      counter.Count(c.token, false);
      counter.Count(c.token, true);
      counted += want ? 2 : 0;
      pairs += want ? 1 : 0;
    }
    Stats s = counter.Snapshot();
    EXPECT_EQ(s.visits + s.bot_visits, counted) << longest_token;
    EXPECT_FALSE(FlushNow(io, counter));
    EXPECT_EQ(counter.Snapshot().pending_links, pairs) << longest_token;
    // Another day: the same tokens make new pairs beside the ones held.
    test_day = 20001;
    for (const Case& c : cases) counter.Count(c.token, false);
    test_day = 20000;
    EXPECT_FALSE(FlushNow(io, counter));
    EXPECT_EQ(counter.Snapshot().pending_links, 2 * pairs) << longest_token;
    EXPECT_EQ(counter.Snapshot().dropped, 0u);
  }
}

TEST(Counter, LongerTokensAreCountedOnceAsked) {
  asio::io_context io;
  mysql::Pool pool(Nowhere());
  Counter counter(pool, io.get_executor(), {});
  counter.Count("alias-1", false);
  EXPECT_EQ(counter.Snapshot().visits, 0u);
  counter.CountTokensUpTo(kMaxTokenBytes);
  counter.Count("alias-1", false);
  counter.Count(std::string(kMaxTokenBytes, 'q'), false);
  counter.Count(std::string(kMaxTokenBytes + 1, 'q'), false);
  EXPECT_EQ(counter.Snapshot().visits, 2u);
}

TEST(Counter, UnwrittenLinksAreBoundedAndTheExcessIsCounted) {
  asio::io_context io;
  mysql::Pool pool(Nowhere());
  Counter counter(pool, io.get_executor(), {.max_links = 3});
  const char* tokens[] = {"AAAA", "BBBB", "CCCC", "DDDD", "EEEE"};
  for (const char* t : tokens) counter.Count(t, false);
  counter.Count("AAAA", false);  // a pair already held still counts
  EXPECT_EQ(counter.Snapshot().dropped, 2u);
  EXPECT_EQ(counter.Snapshot().visits, 6u);
  // The database is away: the flusher keeps what it holds, and is full.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(FlushNow(io, counter));
  EXPECT_EQ(counter.Snapshot().pending_links, 3u);
  // A link it holds keeps counting; a new one is dropped when the next round comes.
  counter.Count("FFFF", true);
  counter.Count("BBBB", true);
  EXPECT_FALSE(FlushNow(io, counter));
  Stats s = counter.Snapshot();
  EXPECT_EQ(s.dropped, 3u);
  EXPECT_EQ(s.bot_visits, 2u);
  EXPECT_EQ(s.pending_links, 3u);
  // Two failed rounds that dropped visits: each episode logged once.
  std::string log = ::testing::internal::GetCapturedStderr();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("visits: writing the visit counts failed, keeping them for the next try: "), 1u)
      << log;
  EXPECT_EQ(count("visits: the visit counts of 3 links wait to be written"), 1u) << log;
}

// A flood of other links must not keep a capped link open: the visits of links with a cap are
// held within a bound of their own, in the shards and in the flusher alike.
TEST(Counter, AFloodOfOtherLinksNeverDropsTheVisitsOfACappedLink) {
  asio::io_context io;
  mysql::Pool pool(Nowhere());
  Counter counter(pool, io.get_executor(), {.max_links = 3, .max_capped_links = 2});
  auto flood = [&](int first) {
    for (int i = first; i < first + 10; ++i) counter.Count("F" + std::to_string(i), false);
  };
  flood(100);  // three pairs kept, seven visits dropped
  for (int i = 0; i < 4; ++i) counter.CountCapped("Capd", i == 0);
  Stats s = counter.Snapshot();
  EXPECT_EQ(s.visits + s.bot_visits, 14u);
  EXPECT_EQ(s.dropped, 7u);
  EXPECT_EQ(s.dropped_capped, 0u);

  // The database is away: the flusher holds its most of other links, and the capped one.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(FlushNow(io, counter));
  EXPECT_EQ(counter.Snapshot().pending_links, 4u);
  // Another flood while it is away, then the capped link again and a second capped link.
  flood(200);
  counter.CountCapped("Capd", false);
  counter.CountCapped("Cap2", true);
  EXPECT_FALSE(FlushNow(io, counter));
  s = counter.Snapshot();
  EXPECT_EQ(s.pending_links, 5u);
  EXPECT_EQ(s.dropped, 17u);
  EXPECT_EQ(s.dropped_capped, 0u);

  // Only more capped links than their own bound could drop a capped visit.
  counter.CountCapped("Cap3", false);
  EXPECT_FALSE(FlushNow(io, counter));
  s = counter.Snapshot();
  EXPECT_EQ(s.pending_links, 5u);
  EXPECT_EQ(s.dropped, 18u);
  EXPECT_EQ(s.dropped_capped, 1u);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, ::testing::HasSubstr("visits: the visit counts of 3 links wait to be written"));
  EXPECT_THAT(log, ::testing::HasSubstr("visits: the visit counts of 2 links with a visit cap wait "
                                        "to be written"));
}

TEST(Counter, OneStatementHoldsAtMostTheRowsThePlaceholderLimitAllows) {
  std::string two = InsertStatement(2);
  EXPECT_EQ(two,
            "INSERT INTO visits (token, day, slot, visits, bot_visits) VALUES "
            "(?,?,?,?,?),(?,?,?,?,?) ON DUPLICATE KEY UPDATE visits = visits + VALUES(visits), "
            "bot_visits = bot_visits + VALUES(bot_visits)");
  EXPECT_LE(kRowsPerStatement * 5, 65535u);
}

}  // namespace
}  // namespace shortener::visits
