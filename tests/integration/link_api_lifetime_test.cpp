// Links of the link-management API over time, on the real binary and database: expiry (with the
// redirect cache holding the link), visit caps on tokens of every length (with visits counted),
// and paging through a few thousand links while more are made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <set>
#include <thread>

#include "link_api_calls.h"

namespace {

using namespace link_api_test;
// Both public routes of `token`: their statuses.
std::pair<int, int> Public(const std::string& token) {
  auto redirect = Exchange(Get("/" + token));
  auto unshorten = Exchange(Get("/api/unshorten/" + token));
  return {redirect ? redirect->status : 0, unshorten ? unshorten->status : 0};
}

TEST(LinkApiLifetime, AnExpiredLinkIsGoneEvenFromTheCache) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service =
      StartService({{"SHORTENER_CACHE_ENTRIES", "1000"}, {"SHORTENER_CACHE_SECONDS", "3600"}});
  ASSERT_TRUE(service);
  const std::string key = NewKey("create");
  const auto expiry = std::chrono::system_clock::now() + 2s;
  const auto secs = std::chrono::floor<std::chrono::seconds>(expiry);
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char at[32];
  std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%SZ", &tm);
  Reply made =
      Call("POST", "/api/v1/links", key, LinkBody(UniqueLink("expiring"), {{"expires_at", at}}));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string token = made.json["token"];
  // Answered from the database, then from the cache.
  EXPECT_EQ(Public(token), std::make_pair(303, 200));
  EXPECT_EQ(Public(token), std::make_pair(303, 200));
  std::this_thread::sleep_until(secs + 1s);
  EXPECT_EQ(Public(token), std::make_pair(410, 410));
  auto page = Exchange(Get("/" + token));
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, ::testing::HasSubstr("expired"));
  EXPECT_THAT(page->body, ::testing::Not(::testing::HasSubstr("example.com")));
}

TEST(LinkApiLifetime, ALinkIsGoneOnceItsCountedVisitsReachTheCapWhateverItsTokensLength) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service =
      StartService({{"SHORTENER_VISITS", "on"}, {"SHORTENER_VISITS_FLUSH_SECONDS", "1"}});
  ASSERT_TRUE(service);
  const std::string key = NewKey("create");
  std::string longest = "cap-" + Stamp();
  longest.resize(64, 'y');
  const std::string short_alias = std::string("Cc") + "0123456789"[getpid() % 10];
  // No alias: a drawn four-character token.
  for (const std::string& alias : {std::string(), short_alias, "cap-" + Stamp(), longest}) {
    nlohmann::json more = {{"max_visits", 2}};
    if (!alias.empty()) more["alias"] = alias;
    Reply made = Call("POST", "/api/v1/links", key, LinkBody(UniqueLink("capped"), more));
    if (alias == short_alias && made.status == 409) continue;  // an earlier run took it
    ASSERT_EQ(made.status, 201) << alias << ": " << made.body;
    EXPECT_EQ(made.json["max_visits"], 2);
    EXPECT_EQ(made.json["visits"], 0);
    const std::string token = made.json["token"];
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Public(token).first, 303) << token;
    // The counts reach the database within the flush interval; the resource shows them.
    for (int i = 0; i < 200; ++i) {
      if (Call("GET", "/api/v1/links/" + token, key).json["visits"] == 2) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(Call("GET", "/api/v1/links/" + token, key).json["visits"], 2) << token;
    EXPECT_EQ(Public(token), std::make_pair(410, 410)) << token;
  }
}

TEST(LinkApiLifetime, PagingWhileLinksAreMadeSkipsAndRepeatsNothing) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService();
  ASSERT_TRUE(service);
  std::string name;
  const std::string key = NewKey("create", &name);
  const std::string admin = NewKey("admin");
  // 3,000 links of this key, written straight to the tables (the API would take a while).
  const std::string stamp = std::to_string(getpid()) + std::to_string(time(nullptr));
  const std::string prefix = "pg" + stamp.substr(stamp.size() - 8) + "-";
  std::string sql =
      "INSERT INTO redirects (oldLink, newLink) SELECT CONCAT('https://e.x/', seq), CONCAT('" +
      prefix +
      "', seq) FROM seq_1_to_3000; INSERT INTO link_facts (token, link_id, created_at, "
      "key_id) SELECT r.newLink, r.id, UTC_TIMESTAMP(6), k.id FROM redirects r JOIN api_keys k "
      "ON k.name = '" +
      name + "' WHERE r.newLink LIKE '" + prefix + "%';";
  ASSERT_TRUE(testdb::RootSql(db, sql));
  // Meanwhile, more links of the same key.
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::thread maker([&] {
    while (!stop) {
      if (Call("POST", "/api/v1/links", key, LinkBody(UniqueLink("paging"))).status == 201) ++made;
    }
  });
  std::vector<std::string> seen;
  std::string cursor;
  for (int pages = 0; pages < 1000; ++pages) {
    std::string path = "/api/v1/links?limit=97" + (cursor.empty() ? "" : "&cursor=" + cursor);
    Reply r = Call("GET", path, key);
    ASSERT_EQ(r.status, 200) << r.body;
    for (const auto& l : r.json["links"]) seen.push_back(l["token"]);
    if (r.json["next_cursor"].is_null()) break;
    cursor = r.json["next_cursor"];
  }
  stop = true;
  maker.join();
  std::set<std::string> unique(seen.begin(), seen.end());
  EXPECT_EQ(unique.size(), seen.size()) << "a link was listed twice";
  int mine = 0;
  for (const auto& t : unique) mine += t.starts_with(prefix);
  EXPECT_EQ(mine, 3000) << "a link was skipped";
  EXPECT_GT(made.load(), 0);
  // Another key sees none of them; an admin key sees them among all links, plain ones too.
  Reply other = Call("GET", "/api/v1/links?limit=1000", NewKey("create"));
  EXPECT_EQ(other.json["links"].size(), 0u);
  Reply all = Call("GET", "/api/v1/links?limit=1000", admin);
  EXPECT_EQ(all.json["links"].size(), 1000u);
  for (const std::string q : {"limit=0", "limit=1001", "limit=x", "cursor=nonsense", "page=2"}) {
    Reply bad = Call("GET", "/api/v1/links?" + q, key);
    EXPECT_EQ(bad.status, 400) << q;
  }
}

}  // namespace
