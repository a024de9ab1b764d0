// The service's metric families: a valid exposition (checked by promtool), the status code
// table, and the route wrapper's counting.
#include "operations/metrics.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "operations/build_info.h"
#include "support/recorder.h"
#include "unit/metrics/promtool.h"

namespace shortener::operations {
namespace {

TEST(ServiceMetrics, PromtoolAcceptsTheWholeExposition) {
  metrics::Registry registry;
  Metrics m(registry, BuildVersion(), BuildCommit());
  m.ObserveRequest(Route::kRedirect, 303, std::chrono::milliseconds(3));
  m.CountShorten(ShortenOutcome::kNew);
  m.statement_duration.Observe(0.002);
  const std::string text = registry.Render();
  auto r = testing_support::PromtoolCheckMetrics(text);
  if (!r) GTEST_SKIP() << "promtool is not installed (Debian package \"prometheus\")";
  EXPECT_EQ(r->status, 0) << r->output;
  EXPECT_EQ(r->output, "");
}

TEST(ServiceMetrics, EverySeriesExistsFromTheStart) {
  metrics::Registry registry;
  Metrics m(registry, "v1.2-3-gabc", "abc1234");
  const std::string text = registry.Render();
  for (const char* line : {
           "shortener_build_info{version=\"v1.2-3-gabc\",commit=\"abc1234\"} 1\n",
           "shortener_http_requests_total{route=\"/api/unshorten/{token}\",code=\"503\"} 0\n",
           "shortener_http_requests_total{route=\"other\",code=\"other\"} 0\n",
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

TEST(ServiceMetrics, StatusCodesMapToTheirLabel) {
  metrics::Registry registry;
  Metrics m(registry, "v", "c");
  struct Case {
    int status;
    const char* label;
  } cases[] = {{200, "200"},   {303, "303"},   {404, "404"},   {431, "431"},  {505, "505"},
               {201, "other"}, {599, "other"}, {600, "other"}, {-1, "other"}, {99, "other"}};
  for (const Case& c : cases) {
    const metrics::Counter counter = *m.refused.Find({c.label});
    const auto before = counter.Value();
    m.CountRefused(c.status);
    EXPECT_EQ(counter.Value(), before + 1) << c.status;
  }
}

TEST(ServiceMetrics, StatementErrorsCountByKindButNoRowsIsNoError) {
  metrics::Registry registry;
  Metrics m(registry, "v", "c");
  m.CountStatementError(mysql::Error::Kind::kConnect);
  m.CountStatementError(mysql::Error::Kind::kConnect);
  m.CountStatementError(mysql::Error::Kind::kServer);
  m.CountStatementError(mysql::Error::Kind::kNoRows);
  EXPECT_EQ(m.statement_errors.Find({"connect"})->Value(), 2u);
  EXPECT_EQ(m.statement_errors.Find({"server"})->Value(), 1u);
  std::uint64_t all = 0;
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
         co_await w.Write("x");
       },
       "200", false},
      {Route::kRedirect,
       [](http::Request&, http::ResponseWriter&) -> asio::awaitable<void> {
         throw std::runtime_error("fault");
         co_return;
       },
       "500", true},
      {Route::kUnshorten,
       [](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
         w.WriteHeader(503);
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
      EXPECT_THROW(testing_support::RunHandler(h, req, rec), std::runtime_error) << route;
    } else {
      testing_support::RunHandler(h, req, rec);
    }
    EXPECT_EQ(m.http_requests.Find({route, c.code})->Value(), 1u) << route;
    EXPECT_EQ(m.http_request_duration.Find({route})->Count(), 1u) << route;
  }
  std::uint64_t all = 0;
  for (std::size_t r = 0; r < kRouteCount; ++r) {
    for (std::size_t code = 0; code <= kStatusCodes.size(); ++code) {
      all += m.http_requests.At({r, code}).Value();
    }
  }
  EXPECT_EQ(all, std::size(cases));
}

TEST(Instrument, TheApiRouteIsCountedOnlyWhereItsLabelWasDeclared) {
  for (bool api_v1 : {false, true}) {
    metrics::Registry registry;
    Metrics m(registry, "v", "c", api_v1);
    http::Handler h = Instrument(
        m, Route::kApiV1, [](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
          w.WriteHeader(404);
          co_return;
        });
    http::EmptyBody body;
    http::Request req;
    req.body = &body;
    testing_support::Recorder rec;
    testing_support::RunHandler(h, req, rec);
    auto counted = m.http_requests.Find({kApiV1Label, "404"});
    ASSERT_EQ(counted.has_value(), api_v1);
    if (api_v1) {
      EXPECT_EQ(counted->Value(), 1u);
      EXPECT_EQ(m.http_request_duration.Find({kApiV1Label})->Count(), 1u);
    }
    EXPECT_EQ(registry.Render().find("api_v1") != std::string::npos, api_v1);
    // The other routes count nothing of it.
    std::uint64_t others = 0;
    for (std::size_t r = 0; r < kRouteCount; ++r) {
      for (std::size_t code = 0; code <= kStatusCodes.size(); ++code) {
        others += m.http_requests.At({r, code}).Value();
      }
    }
    EXPECT_EQ(others, 0u) << api_v1;
  }
}

}  // namespace
}  // namespace shortener::operations
