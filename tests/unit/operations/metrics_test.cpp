// The service's metric families: a valid exposition (checked by promtool), the status code
// table, and the route wrapper's counting.
#include "operations/metrics.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "linkapi/keys.h"
#include "linkapi/routes.h"
#include "operations/build_info.h"
#include "support/recorder.h"
#include "unit/metrics/promtool.h"

namespace shortener::operations {
namespace {

// Checks the service's metrics from both ends: the text that the registry renders and the counters
// read back through Metrics. Each test, or each round of a loop, builds its own Registry and
// Metrics, so counts start at zero and exact numbers can be expected. Counts go in by direct calls
// or through a handler wrapped by Instrument and run against a Recorder. Find picks a series by
// its label values and At by index, and sums over the indexes show that nothing was also counted
// under a wrong label.
TEST(ServiceMetrics, PromtoolAcceptsTheWholeExposition) {
  metrics::Registry registry;
  Metrics m(registry, BuildVersion(), BuildCommit());
  // These three calls put values other than zero into counters and histograms, so that promtool
  // also sees filled buckets and sums.
  m.ObserveRequest(Route::kRedirect, 303, std::chrono::milliseconds(3));
  m.CountShorten(ShortenOutcome::kNew);
  m.statement_duration.Observe(0.002);
  const std::string text = registry.Render();
  auto r = testing_support::PromtoolCheckMetrics(text);
  // An empty result means that promtool could not be run, which skips the test instead of failing
  // it.
  if (!r) GTEST_SKIP() << "promtool is not installed (Debian package \"prometheus\")";
  EXPECT_EQ(r->status, 0) << r->output;
  // Any output fails the test, even with status 0.
  EXPECT_EQ(r->output, "");
}

// A counter that first appears with the value 1 shows no increase in Prometheus, so the first
// error would be missed. Series that exist at 0 from the start avoid that.
TEST(ServiceMetrics, EverySeriesExistsFromTheStart) {
  metrics::Registry registry;
  Metrics m(registry, "v1.2-3-gabc", "abc1234");
  const std::string text = registry.Render();
  // The newline at the end of each text pins the whole value: "} 0\n" does not match a sample of
  // 0.5. For the CPU time only the TYPE line is checked, since its value varies.
  for (const char* line : {
           "shortener_build_info{version=\"v1.2-3-gabc\",commit=\"abc1234\"} 1\n",
           "shortener_http_requests_total{route=\"/api/unshorten/{token}\",code=\"503\"} 0\n",
           "shortener_http_requests_total{route=\"unmatched\",code=\"other\"} 0\n",
           "shortener_http_requests_total{route=\"/api/shorten\",code=\"429\"} 0\n",
           "shortener_http_request_duration_seconds_bucket{route=\"/{token}\",le=\"0.0005\"} 0\n",
           "shortener_http_request_duration_seconds_bucket{route=\"/static/\",le=\"10\"} 0\n",
           "shortener_http_refused_total{code=\"431\"} 0\n",
           "shortener_shorten_total{outcome=\"draw_failed\"} 0\n",
           "shortener_redirects_total{outcome=\"not_found\"} 0\n",
           "shortener_lookups_failed_total 0\n",
           "shortener_http_connections_open 0\n",
           "shortener_db_pool_waiting 0\n",
           "shortener_db_pool_connections_closed_total 0\n",
           "shortener_db_statement_errors_total{kind=\"bad_conn\"} 0\n",
           "shortener_db_statement_duration_seconds_bucket{le=\"0.0001\"} 0\n",
           "# TYPE process_cpu_seconds_total counter\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// Every status the service, its API and its server send has a label of its own; only codes it
// never sends share "other".
TEST(ServiceMetrics, StatusCodesMapToTheirLabel) {
  metrics::Registry registry;
  Metrics m(registry, "v", "c");
  const int sent[] = {200, 201, 204, 206, 301, 303, 304, 400, 401, 403, 404, 405, 408,
                      409, 410, 412, 413, 415, 416, 417, 429, 431, 500, 501, 503, 505};
  for (int status : sent) {
    const std::string label = std::to_string(status);
    // Looked up before the count, so the label must exist already and the handle must see the
    // count made after it.
    auto counter = m.refused.Find({label});
    ASSERT_TRUE(counter) << label;
    m.CountRefused(status);
    // Exactly 1 also shows that no code earlier in the list was counted under this label.
    EXPECT_EQ(counter->Value(), 1u) << status;
  }
  const metrics::Counter other = *m.refused.Find({"other"});
  // Besides unlisted codes this takes values outside the range of HTTP statuses, such as -1, 99
  // and 600, which must land in "other" too. Eight codes give 8.
  for (int status : {202, 302, 422, 502, 599, 600, -1, 99}) m.CountRefused(status);
  EXPECT_EQ(other.Value(), 8u);
}

TEST(ServiceMetrics, StatementErrorsCountByKindButNoRowsIsNoError) {
  metrics::Registry registry;
  Metrics m(registry, "v", "c");
  m.CountStatementError(mysql::Error::Kind::kConnect);
  m.CountStatementError(mysql::Error::Kind::kConnect);
  m.CountStatementError(mysql::Error::Kind::kServer);
  // Finding no row is a normal outcome of a lookup, so this fourth call must leave every series
  // alone.
  m.CountStatementError(mysql::Error::Kind::kNoRows);
  EXPECT_EQ(m.statement_errors.Find({"connect"})->Value(), 2u);
  EXPECT_EQ(m.statement_errors.Find({"server"})->Value(), 1u);
  std::uint64_t all = 0;
  // The sum over all kinds is 2 + 1 = 3. A kNoRows counted under any label would make it 4.
  for (std::size_t i = 0; i < m.statement_errors.size(); ++i) {
    all += m.statement_errors.At({i}).Value();
  }
  EXPECT_EQ(all, 3u);
}

TEST(Instrument, CountsTheStatusAndTimeOfEachRequest) {
  metrics::Registry registry;
  Metrics m(registry, "v", "c");
  struct Case {
    Route route;
    http::Handler handler;
    const char* code;  // the label counted
    bool throws;
  } cases[] = {
      {Route::kStats,
       [](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
         w.WriteHeader(404);
         co_return;
       },
       "404", false},
      {Route::kAbout,
       [](http::Request&, http::ResponseWriter&) -> asio::awaitable<void> { co_return; }, "200",
       false},  // wrote nothing: the server answers 200
      {Route::kShorten,
       [](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
         // Writing a body without WriteHeader implies status 200.
         co_await w.Write("x");
       },
       "200", false},
      {Route::kRedirect,
       [](http::Request&, http::ResponseWriter&) -> asio::awaitable<void> {
         throw std::runtime_error("fault");
         // Never reached, but it makes the lambda a coroutine. Without it the exception would
         // leave the call itself instead of the awaited body.
         co_return;
       },
       "500", true},
      {Route::kUnshorten,
       [](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
         w.WriteHeader(503);
         // The head with 503 is already written, so 503 is what the client got and what must be
         // counted, not the 500 used for a throw before any head.
         throw std::runtime_error("fault after the head");
         co_return;
       },
       "503", true},
  };
  for (const Case& c : cases) {
    const auto route = std::string(kRouteLabels[static_cast<std::size_t>(c.route)]);
    http::Handler h = Instrument(m, c.route, c.handler);
    http::EmptyBody body;
    http::Request req;
    req.body = &body;
    testing_support::Recorder rec;
    if (c.throws) {
      // The wrapper must count and then let the exception go on to its caller. Swallowing it would
      // hide the fault.
      EXPECT_THROW(testing_support::RunHandler(h, req, rec), std::runtime_error) << route;
    } else {
      testing_support::RunHandler(h, req, rec);
    }
    EXPECT_EQ(m.http_requests.Find({route, c.code})->Value(), 1u) << route;
    // The time is observed once for throwing handlers as well.
    EXPECT_EQ(m.http_request_duration.Find({route})->Count(), 1u) << route;
  }
  std::uint64_t all = 0;
  for (std::size_t r = 0; r < kRouteCount; ++r) {
    // The bound is inclusive because the code labels have one entry more than kStatusCodes.
    for (std::size_t code = 0; code <= kStatusCodes.size(); ++code) {
      all += m.http_requests.At({r, code}).Value();
    }
  }
  // Five requests give a total of 5, so none was counted twice or under a second label.
  EXPECT_EQ(all, std::size(cases));
}

// Each route pattern of the link API counts under its own label, and only where the API's
// labels were declared; a pattern without one counts as "api_v1".
TEST(Instrument, TheApiRoutesAreCountedOnlyWhereTheirLabelsWereDeclared) {
  const std::pair<std::string_view, std::string_view> patterns[] = {
      {"/api/v1/links", "/api/v1/links"},
      {"/api/v1/links/{token}", "/api/v1/links/{token}"},
      {"/api/v1/export", "/api/v1/export"},
      {"/api/v1/import", "/api/v1/import"},
      {"/api/v1/openapi.json", "/api/v1/openapi.json"},
      {"/api/v1/problems/{slug}", "/api/v1/problems/{slug}"},
      {"/api/v1/", "/api/v1/"},
      {"/api/v1/later/{thing}", kApiV1Label},
  };
  // The same requests run with the API labels left out and then declared. In the first round the
  // wrapped handlers must still run, just without a series to count in.
  for (bool api_v1 : {false, true}) {
    metrics::Registry registry;
    Metrics m(registry, "v", "c", api_v1);
    for (const auto& [pattern, label] : patterns) {
      http::Handler h =
          Instrument(m, ApiRoute(pattern),
                     [](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
                       w.WriteHeader(201);
                       co_return;
                     });
      http::EmptyBody body;
      http::Request req;
      req.body = &body;
      testing_support::Recorder rec;
      testing_support::RunHandler(h, req, rec);
      auto counted = m.http_requests.Find({label, "201"});
      // An assertion that ends the test, because the lines below dereference the result when
      // api_v1 is set.
      ASSERT_EQ(counted.has_value(), api_v1) << pattern;
      if (api_v1) {
        EXPECT_EQ(counted->Value(), 1u) << pattern;
        EXPECT_EQ(m.http_request_duration.Find({label})->Count(), 1u) << pattern;
      }
    }
    EXPECT_EQ(registry.Render().find("/api/v1/") != std::string::npos, api_v1);
    // The routes every service has count nothing of it.
    std::uint64_t others = 0;
    // kRouteCount spans only the routes that every service has, so an API request that slipped
    // into one of their series would show up here.
    for (std::size_t r = 0; r < kRouteCount; ++r) {
      for (std::size_t code = 0; code <= kStatusCodes.size(); ++code) {
        others += m.http_requests.At({r, code}).Value();
      }
    }
    EXPECT_EQ(others, 0u) << api_v1;
  }
}

// The label set is fixed, so a route the link API registers must have its label here: a new
// route without one would only be counted as "api_v1".
TEST(Instrument, EveryRouteOfTheLinkApiHasALabelOfItsOwn) {
  // No handler runs in this test; the pool only serves to build the context, so a default Config
  // is enough.
  mysql::Pool pool(mysql::Config{});
  linkapi::KeyAuthenticator keys(pool, std::chrono::seconds(1));
  const PublicBase base{"sho.rt", "http"};
  linkapi::LinkApiContext ctx{
      .db = pool, .base = base, .keys = keys, .counts_visits = false, .on_disabled = {}};
  http::Router router;
  std::vector<std::string> seen;
  // The callback is handed each pattern along with its handler. It notes the pattern and returns
  // the handler unchanged.
  linkapi::AddLinkApiRoutes(router, ctx, [&](std::string_view pattern, http::Handler h) {
    seen.emplace_back(pattern);
    return h;
  });
  // With no patterns the loop below would pass without checking anything.
  ASSERT_FALSE(seen.empty());
  std::set<Route> routes;
  for (const std::string& pattern : seen) {
    const Route route = ApiRoute(pattern);
    EXPECT_NE(route, Route::kApiV1) << pattern << " has no route label";
    EXPECT_EQ(kRouteLabels[static_cast<std::size_t>(route)], pattern);
    routes.insert(route);
  }
  // The set drops duplicates, so equal sizes mean that no two patterns share a route.
  EXPECT_EQ(routes.size(), seen.size());
}

}  // namespace
}  // namespace shortener::operations
