// What /metrics says of the requests the real binary answered: every status it sent under its
// own code and every route pattern of the link API under its own route, a path that no route
// takes under "unmatched", the operator's takedowns, and a failed create counted as what it
// was (a database that refuses writes is no failed draw). The whole exposition passes promtool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "link_api_calls.h"
#include "support/raw_http.h"
#include "support/service_calls.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using namespace link_api_test;
using testing_support::RawHttp;

constexpr std::uint16_t kAdminPort = 5253;

using testing_support::Admin;

// Every sample of an exposition by its series ("name{labels}"), comments left out.
std::map<std::string, double> Samples(const std::string& exposition) {
  std::map<std::string, double> out;
  std::size_t at = 0;
  while (at < exposition.size()) {
    std::size_t end = exposition.find('\n', at);
    if (end == std::string::npos) end = exposition.size();
    std::string line = exposition.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    std::size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    out[line.substr(0, space)] = std::atof(line.c_str() + space + 1);
  }
  return out;
}

std::map<std::string, double> Scrape() {
  auto a = Admin("GET", "/metrics");
  EXPECT_TRUE(a && a->status == 200);
  return a ? Samples(a->body) : std::map<std::string, double>{};
}

std::string Requests(std::string_view route, std::string_view code) {
  return "shortener_http_requests_total{route=\"" + std::string(route) + "\",code=\"" +
         std::string(code) + "\"}";
}

// The global read_only of the database while it lives: the service's user may still read but
// no longer write (error 1290), as during a fail-over to a node that is not writable yet.
class ReadOnlyDatabase {
 public:
  explicit ReadOnlyDatabase(const testdb::TestDb& db) : db_(db) {
    auto done = testdb::RootSql(db_, "SET GLOBAL read_only = 1;");
    EXPECT_TRUE(done) << done.error();
  }
  ~ReadOnlyDatabase() {
    auto done = testdb::RootSql(db_, "SET GLOBAL read_only = 0;");
    EXPECT_TRUE(done) << done.error();
  }
  ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
  ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;

 private:
  const testdb::TestDb& db_;
};

TEST(RequestMetrics, EveryStatusAndRouteIsASeriesOfItsOwn) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService({{"SHORTENER_ADMIN_LISTEN", "127.0.0.1:5253"},
                               {"SHORTENER_TAKEDOWNS", "on"},
                               {"SHORTENER_SHORTEN_LIMIT", "3/h"}});
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->WaitListening(kAdminPort, 5s));
  const std::string admin = NewKey("admin");
  const std::string create = NewKey("create");
  const std::string alias = "Mx" + std::to_string(getpid()) + "t" + std::to_string(time(nullptr));
  auto before = Scrape();

  struct Case {
    std::string method, path, key, body, type;
    int status;
    std::string route;
  };
  const Case cases[] = {
      {"POST", "/api/v1/links", admin, LinkBody(UniqueLink("metrics")), "application/json", 201,
       "/api/v1/links"},
      {"POST", "/api/v1/links", admin, LinkBody(UniqueLink("metrics"), {{"alias", alias}}),
       "application/json", 201, "/api/v1/links"},
      {"POST", "/api/v1/links", admin, LinkBody(UniqueLink("metrics"), {{"alias", alias}}),
       "application/json", 409, "/api/v1/links"},
      // The fourth creating request of this client within the hour.
      {"POST", "/api/v1/links", admin, LinkBody(UniqueLink("metrics")), "application/json", 429,
       "/api/v1/links"},
      {"GET", "/api/v1/links", "", "", "", 401, "/api/v1/links"},
      {"GET", "/api/v1/export", create, "", "", 403, "/api/v1/export"},
      {"POST", "/api/v1/import", admin, "{}\n", "application/json", 415, "/api/v1/import"},
      {"GET", "/api/v1/openapi.json", "", "", "", 200, "/api/v1/openapi.json"},
      {"GET", "/api/v1/problems/alias-taken", "", "", "", 200, "/api/v1/problems/{slug}"},
      {"GET", "/api/v1/nothing/here", "", "", "", 404, "/api/v1/"},
      {"DELETE", "/api/v1/links/" + alias, admin, "", "", 204, "/api/v1/links/{token}"},
      {"GET", "/api/v1/links/" + alias + "x", admin, "", "", 404, "/api/v1/links/{token}"},
      {"GET", "/" + alias, "", "", "", 410, "/{token}"},
      {"GET", "/x/y", "", "", "", 404, "unmatched"},
      {"POST", "/no/such/path", "", "x", "text/plain", 404, "unmatched"},
  };
  std::map<std::string, double> sent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Call(c.method, c.path, c.key, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.route == "unmatched") {  // the router's own answer, as without metrics
      EXPECT_EQ(r.body, "404 page not found\n");
      EXPECT_EQ(r.answer.Header("Content-Type"), "text/plain; charset=utf-8");
    }
    sent[Requests(c.route, std::to_string(c.status))] += 1;
  }
  // A path that is not canonical still gets the clean-path redirect.
  auto moved = Call("GET", "/x/../y//z", "");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.answer.Header("Location"), "/y/z");
  auto after = Scrape();
  for (const auto& [series, n] : sent) {
    EXPECT_EQ(after[series] - before[series], n) << series;
  }
  EXPECT_EQ(after[Requests("/api/v1/links", "other")], 0);
  EXPECT_EQ(after.count(Requests("api_v1", "other")), 1u);
  EXPECT_EQ(after[Requests("api_v1", "other")], 0);

  // The operator's takedowns (the README lists both counters): the alias taken down through
  // the API above is lifted, then taken down again.
  auto up = Admin("DELETE", "/takedowns/" + alias);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200) << up->body;
  auto down = Admin("POST", "/takedowns/" + alias, "phishing");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 200) << down->body;
  auto last = Scrape();
  EXPECT_EQ(last["shortener_takedowns_total"] - after["shortener_takedowns_total"], 1);
  EXPECT_EQ(last["shortener_takedowns_lifted_total"] - after["shortener_takedowns_lifted_total"],
            1);
  EXPECT_EQ(last.count("shortener_takedowns_total"), 1u);

  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no promtool";
  auto text = Admin("GET", "/metrics");
  ASSERT_TRUE(text);
  std::string file = ::testing::TempDir() + "request-metrics-" + std::to_string(getpid());
  std::ofstream(file) << text->body;
  std::string cmd = "promtool check metrics < " + file + " > " + file + ".out 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(file + ".out");
  std::string said((std::istreambuf_iterator<char>(out)), {});
  EXPECT_EQ(said, "") << said;
}

// A create that the database cannot take is "unavailable" (503), not a failed draw: the draw
// loop ends at the first insert the database could not store.
TEST(RequestMetrics, ACreateTheDatabaseCannotStoreIsUnavailableNotAFailedDraw) {
  REQUIRE_SERVICE_AND_DB(db);
  auto service = StartService({{"SHORTENER_ADMIN_LISTEN", "127.0.0.1:5253"}});
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->WaitListening(kAdminPort, 5s));
  const std::string admin = NewKey("admin");
  auto before = Scrape();
  {
    ReadOnlyDatabase read_only(db);
    for (const nlohmann::json& more :
         {nlohmann::json::object(), nlohmann::json{{"expires_at", "2999-01-01T00:00:00Z"}}}) {
      auto r = Call("POST", "/api/v1/links", admin, LinkBody(UniqueLink("read-only"), more));
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(ProblemSlug(r), "unavailable") << r.body;
    }
  }
  auto after = Scrape();
  auto moved = [&](const std::string& outcome) {
    const std::string series = "shortener_shorten_total{outcome=\"" + outcome + "\"}";
    EXPECT_EQ(after.count(series), 1u) << series;
    return after[series] - before[series];
  };
  EXPECT_EQ(moved("unavailable"), 2);
  EXPECT_EQ(moved("draw_failed"), 0);
  EXPECT_EQ(moved("insert_failed"), 0);
  EXPECT_EQ(after[Requests("/api/v1/links", "503")] - before[Requests("/api/v1/links", "503")], 2);
}

}  // namespace
