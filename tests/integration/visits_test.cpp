// Visit counting on the real binary and the real database: people's and bots' visits from
// several connections land in the visits table and on the link page exactly; a database that is
// away while counts wait loses none of them; two writers on one database (in-process, two
// counters on two pools, the same slot or not) lose no count; a round too big for one statement
// is split; and start-up stops on a missing migration, a bad setting or a missing link template.
// Needs the private database (it is stopped and started again here) and $SHORTENER_BINARY.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "link_features.h"
#include "support/start_up.h"
#include "visits/counter.h"
#include "visits/history.h"

namespace {

using ::testing::HasSubstr;
using namespace link_features;
using testing_support::Exchange;
namespace visits = shortener::visits;

class Visits : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testdb::Find();
    if (!db || db->socket.empty() || testsvc::BinaryPath().empty()) {
      GTEST_SKIP() << "needs the private database, its socket and $SHORTENER_BINARY";
    }
    db_ = *db;
  }
  void TearDown() override {
    if (!db_.socket.empty() && std::getenv("SHORTENER_DB_DIR") != nullptr && !DbScript("status")) {
      DbScript("start");
    }
  }
  // people, bots in the table for `token`, as "N M".
  std::string Counted(const std::string& token) {
    std::string out = Sql(db_,
                          "SELECT CONCAT(COALESCE(SUM(visits), 0), ' ', COALESCE(SUM(bot_visits), "
                          "0)) FROM visits WHERE token = BINARY '" +
                              token + "';");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  testdb::TestDb db_;
};

constexpr const char* kBrowser =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
    "Safari/537.36";
// Stands for a request without a User-Agent field.
constexpr const char* kNoUserAgent = "(no User-Agent)";
constexpr const char* kBots[] = {
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "Slackbot-LinkExpanding 1.0 (+https://api.slack.com/robots)",
    "facebookexternalhit/1.1",
    "Mozilla/5.0+(compatible; UptimeRobot/2.0; http://www.uptimerobot.com/)",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "HeadlessChrome/120.0.6099.71 Safari/537.36",
    "",            // an empty User-Agent
    kNoUserAgent,  // none at all
};

// `count` GETs of /token with `ua` (kNoUserAgent: without the field), spread over `threads`
// threads, one connection each; the number answered 303.
int Visit(const std::string& token, const std::vector<std::string>& uas, int count,
          int threads = 4) {
  std::atomic<int> served{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = t; i < count; i += threads) {
        const std::string& ua = uas[i % uas.size()];
        std::vector<std::string> headers;
        if (ua != kNoUserAgent) headers.push_back(UserAgent(ua));
        auto a = Exchange(Request("/" + token, headers));
        if (a && a->status == 303) ++served;
      }
    });
  }
  for (auto& t : pool) t.join();
  return served.load();
}

std::string Field(const std::string& page, const std::string& id) {
  std::smatch m;
  if (!std::regex_search(page, m, std::regex("id=\"" + id + "\">([0-9]+)<"))) return "";
  return m[1];
}

TEST_F(Visits, PeopleAndBotsFromSeveralConnectionsAreCountedExactlyAndApart) {
  Running service(Env{{"SHORTENER_VISITS", "on"},
                      {"SHORTENER_VISITS_FLUSH_SECONDS", "1"},
                      {"SHORTENER_LINK_PAGE", "on"}});
  ASSERT_TRUE(service.started()) << service.Stderr();
  std::string token = Shorten(testing_support::UniqueLink("visits"));
  ASSERT_FALSE(token.empty());
  constexpr int kPeople = 60, kBotVisits = 25;
  std::vector<std::string> bots(std::begin(kBots), std::end(kBots));
  ASSERT_EQ(Visit(token, {kBrowser, "curl/7.88.1"}, kPeople), kPeople);
  ASSERT_EQ(Visit(token, bots, kBotVisits), kBotVisits);
  // None of these is a visit: a HEAD, a POST, and the API.
  auto head = Exchange(Request("/" + token, {}, "HEAD"), true);
  auto post = Exchange(testing_support::Post("/" + token, ""));
  auto api = Exchange(Request("/api/unshorten/" + token));
  EXPECT_TRUE(head && head->status == 303);
  EXPECT_TRUE(post && post->status == 303);
  EXPECT_TRUE(api && api->status == 200);

  const std::string want = std::to_string(kPeople) + " " + std::to_string(kBotVisits);
  EXPECT_TRUE(WaitFor([&] { return Counted(token) == want; })) << Counted(token);
  // Further rounds add nothing.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Counted(token), want);
  // One process: one slot, today's row only.
  EXPECT_EQ(Number(db_, "SELECT COUNT(*) FROM visits WHERE token = BINARY '" + token +
                            "' AND day = UTC_DATE();"),
            1);

  auto page = Exchange(Request("/" + token + "+"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(Field(page->body, "visits-total"), std::to_string(kPeople + kBotVisits));
  EXPECT_EQ(Field(page->body, "visits-people"), std::to_string(kPeople));
  EXPECT_EQ(Field(page->body, "visits-bots"), std::to_string(kBotVisits));
  // Today's bar is the last and the tallest.
  std::string today = Sql(db_, "SELECT UTC_DATE();").substr(0, 10);
  EXPECT_THAT(page->body,
              HasSubstr("<title>" + today + ": " + std::to_string(kPeople + kBotVisits) +
                        " visits, " + std::to_string(kBotVisits) + " by bots</title>"));
  // People's part at the bottom, bots' stacked on it up to the top: 60 and 25 of 85.
  EXPECT_THAT(page->body, HasSubstr("y=\"29.4\" width=\"8\" height=\"70.6\"><title>" + today));
  EXPECT_THAT(page->body, HasSubstr("y=\"0\" width=\"8\" height=\"29.4\"><title>" + today));
  EXPECT_THAT(service.Stderr(), ::testing::Not(HasSubstr("visits:")));
}

TEST_F(Visits, ADatabaseAwayWhileCountsWaitLosesNone) {
  if (std::getenv("SHORTENER_DB_DIR") == nullptr) GTEST_SKIP() << "needs SHORTENER_DB_DIR";
  // The cache keeps the link redirecting while the database is away, so visits go on.
  Running service(Env{{"SHORTENER_VISITS", "on"},
                      {"SHORTENER_VISITS_FLUSH_SECONDS", "1"},
                      {"SHORTENER_CACHE_ENTRIES", "100"},
                      {"SHORTENER_CACHE_SECONDS", "3600"}});
  ASSERT_TRUE(service.started()) << service.Stderr();
  std::string token = Shorten(testing_support::UniqueLink("visits-away"));
  ASSERT_EQ(Visit(token, {kBrowser}, 10), 10);
  // Everything so far is written before the database goes, so no write is in flight when it
  // stops.
  ASSERT_TRUE(WaitFor([&] { return Counted(token) == "10 0"; })) << Counted(token);

  ASSERT_TRUE(DbScript("stop"));
  std::vector<std::string> mixed = {kBrowser, kBots[0], kBrowser};
  EXPECT_EQ(Visit(token, mixed, 15), 15);
  EXPECT_TRUE(WaitFor([&] {
    return service.Stderr().find("visits: writing the visit counts failed") != std::string::npos;
  })) << service.Stderr();
  // Rounds go on failing while it is away; the counts wait.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Visit(token, mixed, 6), 6);
  ASSERT_TRUE(DbScript("start"));

  EXPECT_TRUE(WaitFor([&] { return Counted(token) == "24 7"; })) << Counted(token);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Counted(token), "24 7");
  std::string log = service.Stderr();
  EXPECT_THAT(log, HasSubstr("visits: the visit counts are written again"));
  // Each episode is logged once, however many rounds failed.
  size_t failed = 0;
  for (size_t at = log.find("writing the visit counts failed"); at != std::string::npos;
       at = log.find("writing the visit counts failed", at + 1)) {
    ++failed;
  }
  EXPECT_EQ(failed, 1u) << log;
}

TEST_F(Visits, AnOrderlyShutdownWritesTheCountsThatWait) {
  // Rounds an hour apart: only the shutdown's own round can write these.
  Running service(Env{{"SHORTENER_VISITS", "on"},
                      {"SHORTENER_VISITS_FLUSH_SECONDS", "3600"},
                      {"SHORTENER_DRAIN_SECONDS", "5"}});
  ASSERT_TRUE(service.started()) << service.Stderr();
  std::string token = Shorten(testing_support::UniqueLink("visits-drain"));
  ASSERT_EQ(Visit(token, {kBrowser, kBots[1]}, 12), 12);
  EXPECT_EQ(Counted(token), "0 0");
  ASSERT_EQ(kill(service.process().Pid(), SIGTERM), 0);
  auto status = service.process().WaitExit(30s);
  ASSERT_TRUE(status) << service.Stderr();
  EXPECT_EQ(*status, 0) << service.Stderr();
  EXPECT_EQ(Counted(token), "6 6");
}

TEST_F(Visits, StartUpStopsWhenTheMigrationIsMissingAndOnlyWhenVisitsAreOn) {
  std::string row =
      Sql(db_,
          "SELECT CONCAT_WS(',', version, QUOTE(name), QUOTE(applied_at), QUOTE(checksum)) "
          "FROM schema_migrations WHERE version = 1;");
  ASSERT_FALSE(row.empty()) << "migration 1 is not applied to the test database";
  while (row.back() == '\n') row.pop_back();
  Sql(db_, "DELETE FROM schema_migrations WHERE version = 1;");
  {
    testsvc::ServiceProcess off(Options({}));
    ASSERT_TRUE(off.Start());
    EXPECT_TRUE(off.WaitListening(testing_support::kServicePort, 20s)) << off.Stderr();
  }
  testsvc::ServiceProcess on(Options({{"SHORTENER_VISITS", "on"}}));
  ASSERT_TRUE(on.Start());
  auto status = on.WaitExit(20s);
  Sql(db_,
      "INSERT INTO schema_migrations (version, name, applied_at, checksum) VALUES (" + row + ");");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  std::string err = on.Stderr();
  EXPECT_TRUE(std::regex_match(
      err, std::regex("[0-9/]+ [0-9:]+ Database connection established\n[0-9/]+ [0-9:]+ "
                      "SHORTENER_VISITS needs schema migration 0001_visits: run scripts/db "
                      "migrate\n")))
      << err;
  EXPECT_FALSE(testsvc::PortListening(testing_support::kServicePort));
}

TEST_F(Visits, ABadSettingStopsStartUpWithOneLineNamingIt) {
  const std::pair<Env, std::string> cases[] = {
      {{{"SHORTENER_VISITS", "yes"}}, "SHORTENER_VISITS: \"yes\" is neither on nor off"},
      {{{"SHORTENER_VISITS", "on"}, {"SHORTENER_VISITS_FLUSH_SECONDS", "0"}},
       "SHORTENER_VISITS_FLUSH_SECONDS: \"0\" is not a whole number of seconds from 1 to 3600"},
      {{{"SHORTENER_CACHE_ENTRIES", "many"}},
       "SHORTENER_CACHE_ENTRIES: \"many\" is not a whole number from 0 to 10000000"},
      {{{"SHORTENER_CACHE_ENTRIES", "10"}, {"SHORTENER_CACHE_SECONDS", "-1"}},
       "SHORTENER_CACHE_SECONDS: \"-1\" is not a whole number of seconds from 1 to 86400"},
      {{{"SHORTENER_LINK_PAGE", "true"}}, "SHORTENER_LINK_PAGE: \"true\" is neither on nor off"},
      {{{"SHORTENER_PUBLIC_SCHEME", "ftp"}},
       "SHORTENER_PUBLIC_SCHEME: \"ftp\" is neither http nor https"},
      {{{"SHORTENER_DB_HAND_OFF", "yes"}}, "SHORTENER_DB_HAND_OFF: \"yes\" is neither on nor off"},
      {{{"SHORTENER_DB_PIPELINE", "1"}}, "SHORTENER_DB_PIPELINE: \"1\" is neither on nor off"},
      {{{"SHORTENER_TOKEN_LENGTH", "3"}},
       "SHORTENER_TOKEN_LENGTH: \"3\" is not a whole number from 4 to 12"},
      {{{"SHORTENER_TOKEN_LENGTH", "13"}},
       "SHORTENER_TOKEN_LENGTH: \"13\" is not a whole number from 4 to 12"},
      {{{"SHORTENER_TOKEN_LENGTH", "eight"}},
       "SHORTENER_TOKEN_LENGTH: \"eight\" is not a whole number from 4 to 12"},
  };
  for (const auto& [env, line] : cases) {
    testsvc::ServiceProcess p(Options(env));
    ASSERT_NO_FATAL_FAILURE(testing_support::ExpectStartUpRefused(p, line));
  }
}

TEST_F(Visits, AMissingLinkTemplateStopsStartUpLikeTheOtherTemplates) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("linkpage-" + std::to_string(getpid()));
  fs::create_directories(dir / "sites");
  for (const char* f : {"index.html", "stats.html", "success.html", "about.html"}) {
    fs::copy_file(testsvc::RepoRoot() + "/sites/" + f, dir / "sites" / f,
                  fs::copy_options::overwrite_existing);
  }
  testsvc::ServiceProcess p(Options({{"SHORTENER_LINK_PAGE", "on"}}, dir.string()));
  ASSERT_TRUE(p.Start());
  auto status = p.WaitExit(20s);
  fs::remove_all(dir);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 2);
  EXPECT_EQ(p.Stderr(),
            "panic: open ./sites/link.html: no such file or directory\n\nstart-up stopped: a page "
            "template could not be loaded\n");
}

// ---- the counter in-process, on pools of its own, against the real database

// A token no shortening ever draws ("~" is outside the token alphabet), from a number.
std::string TestToken(int n) {
  static constexpr char kDigits[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string t = "~";
  for (int i = 0; i < 3; ++i) {
    t.push_back(kDigits[n % 62]);
    n /= 62;
  }
  return t;
}

// A counter with its own pool and its own thread running its executor.
struct Writer {
  Writer(const testdb::TestDb& db, int slot, std::chrono::milliseconds interval)
      : pool(db.Config()),
        guard(io.get_executor()),
        counter(pool, io.get_executor(), {.interval = interval, .slot = slot}) {
    thread = std::thread([this] { io.run(); });
  }
  bool Flush() { return asio::co_spawn(io, counter.Flush(), asio::use_future).get(); }
  ~Writer() {
    counter.Stop();
    guard.reset();
    thread.join();
  }
  asio::io_context io;
  mysql::Pool pool;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  visits::Counter counter;
  std::thread thread;
};

TEST_F(Visits, TwoWritersOnOneDatabaseLoseNoCountWithTheSameSlotOrNot) {
  const std::pair<int, int> slots[] = {{7, 7}, {7, 8}};
  int round = 0;
  for (auto [a_slot, b_slot] : slots) {
    const std::string token = TestToken(round++);
    Sql(db_, "DELETE FROM visits WHERE token = BINARY '" + token + "';");
    constexpr int kPerThread = 3000;
    {
      Writer a(db_, a_slot, 5ms), b(db_, b_slot, 5ms);
      a.counter.Start();
      b.counter.Start();
      std::vector<std::thread> threads;
      for (visits::Counter* c : {&a.counter, &a.counter, &b.counter, &b.counter}) {
        threads.emplace_back([c, &token] {
          for (int i = 0; i < kPerThread; ++i) {
            c->Count(token, i % 3 == 0);
            if (i % 100 == 0) std::this_thread::sleep_for(1ms);  // let rounds run meanwhile
          }
        });
      }
      for (auto& t : threads) t.join();
      EXPECT_TRUE(a.Flush());
      EXPECT_TRUE(b.Flush());
      EXPECT_GT(a.counter.Snapshot().statements + b.counter.Snapshot().statements, 2u);
    }
    EXPECT_EQ(Counted(token),
              std::to_string(4 * kPerThread * 2 / 3) + " " + std::to_string(4 * kPerThread / 3))
        << "slots " << a_slot << ", " << b_slot;
    EXPECT_EQ(Number(db_, "SELECT COUNT(DISTINCT slot) FROM visits WHERE token = BINARY '" + token +
                              "';"),
              a_slot == b_slot ? 1 : 2);
    Sql(db_, "DELETE FROM visits WHERE token = BINARY '" + token + "';");
  }
}

TEST_F(Visits, ARoundTooBigForOneStatementIsSplitAndFullyWritten) {
  constexpr int kTokens = 2 * static_cast<int>(visits::kRowsPerStatement) + 17;
  Sql(db_, "DELETE FROM visits WHERE LEFT(token, 1) = '~';");
  {
    Writer w(db_, 9, std::chrono::hours(1));
    for (int i = 0; i < kTokens; ++i) {
      w.counter.Count(TestToken(1000 + i), false);
      w.counter.Count(TestToken(1000 + i), i % 2 == 0);
    }
    EXPECT_TRUE(w.Flush());
    visits::Stats s = w.counter.Snapshot();
    EXPECT_EQ(s.statements, 3u);
    EXPECT_EQ(s.rows_written, static_cast<uint64_t>(kTokens));
    EXPECT_EQ(s.pending_links, 0u);
  }
  EXPECT_EQ(Number(db_, "SELECT COUNT(*) FROM visits WHERE LEFT(token, 1) = '~';"), kTokens);
  EXPECT_EQ(Number(db_,
                   "SELECT SUM(visits) + SUM(bot_visits) FROM visits WHERE LEFT(token, 1) = "
                   "'~';"),
            2 * kTokens);
  EXPECT_EQ(Number(db_, "SELECT SUM(bot_visits) FROM visits WHERE LEFT(token, 1) = '~';"),
            (kTokens + 1) / 2);
  Sql(db_, "DELETE FROM visits WHERE LEFT(token, 1) = '~';");
}

}  // namespace
