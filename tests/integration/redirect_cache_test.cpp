// The redirect cache on the real binary, watched through the database's general query log:
// hits never reach the database, a miss does, an expired entry is read again, a token is never
// remembered as missing, and fresh entries keep redirecting while the database is away. And with
// none of the optional settings the database sees what it always saw: one lookup per request,
// nothing about visits or migrations.
// Needs the private database with its socket (root, for the log) and $SHORTENER_BINARY.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link_features.h"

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
  Running service(Env{{"SHORTENER_CACHE_ENTRIES", "100"}, {"SHORTENER_CACHE_SECONDS", "3600"}});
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
  Running service(Env{{"SHORTENER_CACHE_ENTRIES", "100"}, {"SHORTENER_CACHE_SECONDS", "1"}});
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
  Running service(Env{{"SHORTENER_CACHE_ENTRIES", "100"}, {"SHORTENER_CACHE_SECONDS", "3600"}});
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
  Running service(Env{{"SHORTENER_CACHE_ENTRIES", "100"}, {"SHORTENER_CACHE_SECONDS", "3600"}});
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
