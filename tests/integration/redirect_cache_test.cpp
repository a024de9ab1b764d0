// The redirect cache on the real binary, watched through the database's general query log:
// hits never reach the database, a miss does, an expired entry is read again, a token is never
// remembered as missing, and fresh entries keep redirecting while the database is away; with
// SHORTENER_CACHE_STALE_SECONDS entries past their freshness do too, on each gate that uses the
// cache, while takedowns and the blocklist still win. And with none of the optional settings the
// database sees what it always saw: one lookup per request, nothing about visits or migrations.
// Needs the private database with its socket (root, for the log) and $SHORTENER_BINARY.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "link_features.h"
#include "support/raw_http.h"
#include "support/service_calls.h"
#include "support/start_up.h"

namespace {

using ::testing::HasSubstr;
using namespace link_features;
using testing_support::Exchange;

class RedirectCache : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testdb::Find();
    if (!db || db->socket.empty() || testsvc::BinaryPath().empty()) {
      GTEST_SKIP() << "needs the private database, its socket and $SHORTENER_BINARY";
    }
    db_ = *db;
  }
  void TearDown() override {
    if (std::getenv("SHORTENER_DB_DIR") != nullptr && !DbScript("status")) DbScript("start");
  }

  // Waits until the log holds every statement sent before: a lookup of a token never stored,
  // sent last, has arrived.
  void Settle(const QueryLog& log) {
    std::string marker = "~" + std::to_string(++markers_);
    auto a = Exchange(Request("/" + marker));
    ASSERT_TRUE(a && a->status == 404);
    ASSERT_TRUE(WaitFor([&] { return log.Count(LookupOf(marker)) == 1; })) << log.Text();
  }

  int markers_ = 0;
  testdb::TestDb db_;
};

void ExpectRedirect(const std::string& token, const std::string& link) {
  auto a = Exchange(Request("/" + token));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 303);
  EXPECT_EQ(a->Header("Location"), link);
}

void ExpectUnshorten(const std::string& token, const std::string& link) {
  auto a = Exchange(Request("/api/unshorten/" + token));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, link);
}

TEST_F(RedirectCache, HitsNeverReachTheDatabaseAndAMissDoes) {
  QueryLog log(db_);
  ASSERT_TRUE(log.on());
  Running service(Env{{"SHORTENER_CACHE_ENTRIES", "10000"}, {"SHORTENER_CACHE_SECONDS", "3600"}});
  ASSERT_TRUE(service.started()) << service.Stderr();
  std::string link = testing_support::UniqueLink("cache");
  std::string token = Shorten(link);
  ExpectRedirect(token, link);  // the miss
  Settle(log);
  EXPECT_EQ(log.Count(LookupOf(token)), 1);
  for (int i = 0; i < 5; ++i) ExpectRedirect(token, link);
  for (int i = 0; i < 3; ++i) ExpectUnshorten(token, link);
  Settle(log);
  EXPECT_EQ(log.Count(LookupOf(token)), 1) << log.Text();

  // The API's miss fills the cache for the redirect too.
  std::string other_link = testing_support::UniqueLink("cache-api");
  std::string other = Shorten(other_link);
  ExpectUnshorten(other, other_link);
  ExpectRedirect(other, other_link);
  Settle(log);
  EXPECT_EQ(log.Count(LookupOf(other)), 1);
}

TEST_F(RedirectCache, AnExpiredEntryIsReadAgain) {
  QueryLog log(db_);
  ASSERT_TRUE(log.on());
  Running service(Env{{"SHORTENER_CACHE_ENTRIES", "10000"}, {"SHORTENER_CACHE_SECONDS", "1"}});
  ASSERT_TRUE(service.started()) << service.Stderr();
  std::string link = testing_support::UniqueLink("cache-expiry");
  std::string token = Shorten(link);
  ExpectRedirect(token, link);
  Settle(log);
  ASSERT_EQ(log.Count(LookupOf(token)), 1);
  std::this_thread::sleep_for(1500ms);
  ExpectRedirect(token, link);
  Settle(log);
  EXPECT_EQ(log.Count(LookupOf(token)), 2);
}

TEST_F(RedirectCache, AMissingTokenIsNeverRememberedAsMissing) {
  QueryLog log(db_);
  ASSERT_TRUE(log.on());
  Running service(Env{{"SHORTENER_CACHE_ENTRIES", "10000"}, {"SHORTENER_CACHE_SECONDS", "3600"}});
  ASSERT_TRUE(service.started()) << service.Stderr();
  // "_" is outside the drawn alphabet, so no shortening takes the token; one not stored yet.
  std::string token;
  for (int n = getpid() % 1000;; ++n) {
    token = "_" + std::to_string(1000 + n % 1000).substr(1);
    if (Number(db_, "SELECT COUNT(*) FROM redirects WHERE newLink = BINARY '" + token + "';") == 0)
      break;
  }
  std::string link = testing_support::UniqueLink("cache-late");
  for (int i = 0; i < 2; ++i) {
    auto a = Exchange(Request("/" + token));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 404);
  }
  Settle(log);
  EXPECT_EQ(log.Count(LookupOf(token)), 2);
  Sql(db_, "INSERT INTO redirects (oldLink, newLink) VALUES ('" + link + "', '" + token + "');");
  ExpectRedirect(token, link);
  ExpectUnshorten(token, link);
}

TEST_F(RedirectCache, FreshEntriesKeepRedirectingWhileTheDatabaseIsAway) {
  if (std::getenv("SHORTENER_DB_DIR") == nullptr) GTEST_SKIP() << "needs SHORTENER_DB_DIR";
  Running service(Env{{"SHORTENER_CACHE_ENTRIES", "10000"}, {"SHORTENER_CACHE_SECONDS", "3600"}});
  ASSERT_TRUE(service.started()) << service.Stderr();
  std::string cached_link = testing_support::UniqueLink("cache-away");
  std::string cached = Shorten(cached_link);
  std::string uncached = Shorten(testing_support::UniqueLink("cache-away-not"));
  ExpectRedirect(cached, cached_link);
  ASSERT_TRUE(DbScript("stop"));
  ExpectRedirect(cached, cached_link);
  ExpectUnshorten(cached, cached_link);
  for (std::string path : {"/" + uncached, "/api/unshorten/" + uncached}) {
    auto a = Exchange(Request(path));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 503) << path;
    EXPECT_EQ(a->Header("Retry-After"), "1");
  }
  ASSERT_TRUE(DbScript("start"));
}

using testing_support::Admin;

// A token of the drawn alphabet that no row has yet, stored with `link` as another program (or
// an older release, before a blocklist entry) would have stored it.
std::string StoreDirectly(const testdb::TestDb& db, const std::string& link) {
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (unsigned n = static_cast<unsigned>(getpid());; ++n) {
    std::string token = "Zz";
    token += kLetters[n % 26];
    token += kLetters[(n / 26) % 26];
    if (Number(db, "SELECT COUNT(*) FROM redirects WHERE newLink = BINARY '" + token + "';") != 0)
      continue;
    Sql(db, "INSERT INTO redirects (oldLink, newLink) VALUES ('" + link + "', '" + token + "');");
    return token;
  }
}

// Every gate that looks tokens up through the cache (the plain redirect, the abuse defence's,
// the link API's), with freshness of 1 s, through an outage that begins after it ended: with
// SHORTENER_CACHE_STALE_SECONDS a cached link still answers on GET, HEAD and /api/unshorten,
// while a token taken down here, one whose takedown (made elsewhere) this instance has seen,
// and a link the blocklist covers answer 410, and a token never cached 503; without it every
// one of them answers 503, as before.
TEST_F(RedirectCache, PastItsFreshnessACachedLinkAnswersThroughAnOutageWithTheStaleSetting) {
  if (std::getenv("SHORTENER_DB_DIR") == nullptr) GTEST_SKIP() << "needs SHORTENER_DB_DIR";
  const std::string blocklist =
      std::filesystem::temp_directory_path() / ("stale-blocklist-" + std::to_string(getpid()));
  const std::string blocked_domain = "blocked-" + std::to_string(getpid()) + ".example";
  {
    std::FILE* f = std::fopen(blocklist.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs((blocked_domain + "\n").c_str(), f);
    std::fclose(f);
  }
  const Env defence = {{"SHORTENER_TAKEDOWNS", "on"},
                       {"SHORTENER_ADMIN_LISTEN", "127.0.0.1:5253"},
                       {"SHORTENER_BLOCKLIST_FILE", blocklist}};
  Env api = defence;
  api.push_back({"SHORTENER_API", "on"});
  struct Gate {
    const char* name;
    Env env;
    bool takedowns;
  };
  const Gate gates[] = {
      {"cache", {}, false}, {"abuse defence", defence, true}, {"link API", api, true}};
  for (bool stale : {true, false}) {
    for (const Gate& gate : gates) {
      SCOPED_TRACE(std::string(gate.name) + (stale ? ", stale 60 s" : ", no stale setting"));
      Env env = gate.env;
      // Room to spare in every shard: the test's few random tokens never evict each other.
      env.push_back({"SHORTENER_CACHE_ENTRIES", "10000"});
      env.push_back({"SHORTENER_CACHE_SECONDS", "1"});
      if (stale) env.push_back({"SHORTENER_CACHE_STALE_SECONDS", "60"});
      Running service(env);
      ASSERT_TRUE(service.started()) << service.Stderr();

      std::string link = testing_support::UniqueLink("stale");
      std::string token = Shorten(link);
      std::string never = Shorten(testing_support::UniqueLink("stale-never-asked"));
      ExpectRedirect(token, link);
      ExpectUnshorten(token, link);
      // The tokens due to answer 410 through the outage, each with a text its notice shows.
      std::vector<std::pair<std::string, std::string>> gone;
      std::string seen;
      if (gate.takedowns) {
        std::string here_link = testing_support::UniqueLink("stale-taken-down-here");
        std::string here = Shorten(here_link);
        std::string seen_link = testing_support::UniqueLink("stale-taken-down-elsewhere");
        seen = Shorten(seen_link);
        std::string blocked_link = "https://" + blocked_domain + "/stale";
        std::string blocked = StoreDirectly(db_, blocked_link);
        ExpectRedirect(here, here_link);
        ExpectRedirect(seen, seen_link);
        auto b = Exchange(Request("/" + blocked));
        ASSERT_TRUE(b);
        EXPECT_EQ(b->status, 410);  // the link is cached, and checked on every answer
        auto down = Admin("POST", "/takedowns/" + here, "taken down here");
        ASSERT_TRUE(down);
        ASSERT_EQ(down->status, 200) << down->body;
        gone = {{here, ""}, {seen, "taken down elsewhere"}, {blocked, ""}};
      }
      std::this_thread::sleep_for(1100ms);  // every entry's freshness (at most 1 s) is over
      if (gate.takedowns) {
        // Another instance takes `seen` down; this one sees it on its next lookup.
        Sql(db_, "INSERT INTO takedowns (token, reason, created_at) VALUES ('" + seen +
                     "', 'taken down elsewhere', UTC_TIMESTAMP(6));");
        auto a = Exchange(Request("/" + seen));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 410);
      }

      ASSERT_TRUE(DbScript("stop"));
      if (stale) {
        ExpectRedirect(token, link);
        ExpectUnshorten(token, link);
        auto head = Exchange(Request("/" + token, {}, "HEAD"), true);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 303);
        EXPECT_EQ(head->Header("Location"), link);
      }
      std::vector<std::string> unavailable = {"/" + never, "/api/unshorten/" + never};
      if (!stale) {
        unavailable.push_back("/" + token);
        unavailable.push_back("/api/unshorten/" + token);
        for (const auto& [t, shown] : gone) {
          unavailable.push_back("/" + t);
          unavailable.push_back("/api/unshorten/" + t);
        }
      }
      for (const auto& path : unavailable) {
        auto a = Exchange(Request(path));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 503) << path;
        EXPECT_EQ(a->Header("Retry-After"), "1") << path;
      }
      if (stale) {
        for (const auto& [t, shown] : gone) {
          auto page = Exchange(Request("/" + t));
          ASSERT_TRUE(page);
          EXPECT_EQ(page->status, 410) << t;
          EXPECT_THAT(page->body, HasSubstr(shown)) << t;
          EXPECT_THAT(page->body, ::testing::Not(HasSubstr("https://"))) << t;
          EXPECT_EQ(page->Header("Location"), "") << t;
          auto api_answer = Exchange(Request("/api/unshorten/" + t));
          ASSERT_TRUE(api_answer);
          EXPECT_EQ(api_answer->status, 410) << t;
        }
        if (gate.takedowns) {
          // The answers the stale entries gave are counted (the three of `token` at least).
          auto metrics = Admin("GET", "/metrics", "");
          ASSERT_TRUE(metrics);
          const std::string name = "\nshortener_cache_stood_in_total ";
          auto at = metrics->body.find(name);
          ASSERT_NE(at, std::string::npos) << metrics->body;
          EXPECT_GE(std::stod(metrics->body.substr(at + name.size())), 3);
        }
      }
      ASSERT_TRUE(DbScript("start"));
      if (gate.takedowns) {
        Sql(db_, "DELETE FROM takedowns WHERE token = '" + seen + "';");
      }
    }
  }
  std::filesystem::remove(blocklist);
}

TEST_F(RedirectCache, ABadStaleSettingStopsStartUpWithOneLineNamingIt) {
  const std::pair<Env, std::string> cases[] = {
      {{{"SHORTENER_CACHE_ENTRIES", "10"}, {"SHORTENER_CACHE_STALE_SECONDS", "1h"}},
       "SHORTENER_CACHE_STALE_SECONDS: \"1h\" is not a whole number of seconds from 1 to 86400"},
      {{{"SHORTENER_CACHE_STALE_SECONDS", "60"}},
       "SHORTENER_CACHE_STALE_SECONDS: needs the cache (SHORTENER_CACHE_ENTRIES from 1 to "
       "10000000)"},
  };
  for (const auto& [env, line] : cases) {
    testsvc::ServiceProcess p(Options(env));
    ASSERT_NO_FATAL_FAILURE(testing_support::ExpectStartUpRefused(p, line));
  }
}

TEST_F(RedirectCache, WithoutTheSettingsTheDatabaseSeesWhatItAlwaysSaw) {
  QueryLog log(db_);
  ASSERT_TRUE(log.on());
  std::string link = testing_support::UniqueLink("no-settings");
  std::string token;
  {
    Running service(Env{});
    ASSERT_TRUE(service.started()) << service.Stderr();
    token = Shorten(link);
    for (int i = 0; i < 3; ++i) ExpectRedirect(token, link);
    ExpectUnshorten(token, link);
    Settle(log);
    EXPECT_EQ(log.Count(LookupOf(token)), 4);
    EXPECT_EQ(service.Stderr().find("visits"), std::string::npos);
  }
  std::string text = log.Text();
  EXPECT_THAT(text, ::testing::Not(HasSubstr("visits")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("schema_migrations WHERE version")));

  // With visits on, start-up asks for the migration once, and the visit is written.
  Running counting(Env{{"SHORTENER_VISITS", "on"}, {"SHORTENER_VISITS_FLUSH_SECONDS", "1"}});
  ASSERT_TRUE(counting.started()) << counting.Stderr();
  ExpectRedirect(token, link);
  EXPECT_TRUE(WaitFor([&] { return log.Count("INSERT INTO visits") >= 1; }));
  EXPECT_EQ(log.Count("Execute\tSELECT 1 FROM schema_migrations WHERE version = '1'"), 1);
}

}  // namespace
