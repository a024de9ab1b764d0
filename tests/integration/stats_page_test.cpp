// The statistics page against the real database: the total read from `TotalSaved` whatever
// that relation is, and an empty total (never an error page) when the read fails.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "pages/pages.h"
#include "support/recorder.h"
#include "support/test_db.h"

namespace {

using testing_support::Recorder;

// Renders /stats with a template that shows the total between brackets, against `cfg`.
std::pair<int, std::string> RenderStats(const mysql::Config& cfg) {
  auto page = html::Template::Parse("stats.html", "[{{.}}]");
  EXPECT_TRUE(page.has_value());
  shortener::pages::Templates templates{*page, *page, *page};
  asio::io_context io;
  mysql::Pool db(cfg);
  shortener::App app{db, "sho.rt"};
  shortener::pages::Site site{app, templates, "", ""};
  http::Request req;
  req.method = "GET";
  req.path = "/stats";
  http::EmptyBody body;
  req.body = &body;
  Recorder rec;
  // The handler runs on the pool's own context: pooled connections live on the context that
  // opened them, which must outlive the pool.
  asio::co_spawn(io, shortener::pages::HandleStats(site, req, rec), asio::detached);
  io.run();
  db.Close();
  return {rec.status, rec.body};
}

TEST(StatsPage, ShowsTheTotalAsTextWhateverTheRelationIs) {
  REQUIRE_TEST_DB_SOCKET(db);
  struct Case {
    const char* definition;  // the SELECT behind a view named TotalSaved
    const char* shown;
  } cases[] = {
      {"SELECT 42 AS total", "42"},
      {"SELECT -7 AS total", "-7"},
      {"SELECT CAST(12.50 AS DECIMAL(6,2)) AS total", "12.50"},
      {"SELECT CAST('2026-12-20 10:11:12' AS DATETIME) AS total", "2026-12-20T10:11:12Z"},
      {"SELECT CAST('2026-12-20 10:11:12.250' AS DATETIME(3)) AS total", "2026-12-20T10:11:12.25Z"},
      // A read that fails shows an empty total.
      {"SELECT NULL AS total", ""},
      {"SELECT 1 AS total FROM DUAL WHERE 1 = 0", ""},
      {"SELECT 1 AS a, 2 AS b", ""},
  };
  ASSERT_TRUE(testdb::RootSql(db,
                              "CREATE DATABASE IF NOT EXISTS statscase;"
                              "GRANT SELECT ON statscase.* TO 'pravink'@'127.0.0.1';"
                              "GRANT SELECT ON statscase.* TO 'pravink'@'localhost';"));
  mysql::Config cfg = db.Config();
  cfg.database = "statscase";
  for (const auto& c : cases) {
    ASSERT_TRUE(testdb::RootSql(
        db, std::string("CREATE OR REPLACE VIEW statscase.TotalSaved AS ") + c.definition + ";"));
    auto [status, body] = RenderStats(cfg);
    EXPECT_EQ(status, 200) << c.definition;
    EXPECT_EQ(body, std::string("[") + c.shown + "]") << c.definition;
  }
  testdb::RootSql(db, "DROP DATABASE statscase;");
}

TEST(StatsPage, CountsTheLinksOfTheSchema) {
  REQUIRE_TEST_DB_SOCKET(db);
  auto count = testdb::RootSql(db, "SELECT COUNT(*) FROM redirects;");
  ASSERT_TRUE(count);
  auto [status, body] = RenderStats(db.Config());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "[" + count->substr(0, count->find('\n')) + "]");
}

TEST(StatsPage, ADatabaseThatIsDownShowsAnEmptyTotal) {
  mysql::Config cfg;
  cfg.port = testdb::FreePort();
  auto [status, body] = RenderStats(cfg);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "[]");
}

}  // namespace
