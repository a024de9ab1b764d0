// The service's metric families, declared once at start-up on a metrics::Registry, so the
// server, the handlers, the store and the pool can count into them. Every family and every
// label value exists from the start (value 0), so dashboards and alerts never meet a missing
// series.
//
//   shortener_build_info{version,commit}                        1
//   shortener_http_requests_total{route,code}                   answers by route and exact status
//   shortener_http_request_duration_seconds{route}              handler time by route
//   shortener_http_connections_open                             connections being served now
//   shortener_http_connections_accepted_total                   connections accepted
//   shortener_http_accept_errors_total                          failed accepts
//   shortener_http_refused_total{code}                          answers the server gave without
//                                                               a handler (400, 413, 431, ...)
//   shortener_shorten_total{outcome}                            shortening outcomes
//   shortener_tokens_drawn_retries_total                        drawn tokens found taken
//   shortener_redirects_total{outcome}                          short links followed
//   shortener_lookups_failed_total                              lookups by token answered 503
//   shortener_db_pool_connections_open / _idle                  the pool's connections now
//   shortener_db_pool_waiting                                   operations waiting for one
//   shortener_db_pool_connections_opened_total / _closed_total  the pool's connection churn
//   shortener_db_statement_errors_total{kind}                   failed statements by error kind
//   shortener_db_statement_duration_seconds                     statement time
//   process_*                                                   see metrics/process.h
//
// Use from a worker thread: every member is a handle or a Vec of handles (lib/metrics); counting
// is a relaxed atomic add on the thread's own shard — no lock, no allocation. The helper methods
// below map the service's values (a route, a status code, an error kind) to series with a table
// lookup, so they are as cheap as the handles themselves. A Metrics value is immutable after
// construction and shared by every thread; it must not outlive its registry.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "http/handler.h"
#include "metrics/registry.h"
#include "mysql/error.h"
#include "store/create.h"

namespace shortener::operations {

// The route label: one value per entry of the route table, "unmatched" for a request no route
// takes (the router's 404), and one per route pattern of the link-management API, which exist
// only while the API is on (Metrics' `api_v1`). A fixed set, so the series stay bounded. The
// router's clean-path redirects and the link page's routes are not counted.
enum class Route : std::uint8_t {
  kHome,       // "/"
  kStats,      // "/stats"
  kAbout,      // "/about"
  kShorten,    // "/api/shorten"
  kUnshorten,  // "/api/unshorten/{token}"
  kRedirect,   // "/{token}"
  kStatic,     // "/static/"
  kUnmatched,  // "unmatched": no route matched
  // With SHORTENER_API=on only:
  kApiLinks,    // "/api/v1/links"
  kApiLink,     // "/api/v1/links/{token}"
  kApiExport,   // "/api/v1/export"
  kApiImport,   // "/api/v1/import"
  kApiOpenApi,  // "/api/v1/openapi.json"
  kApiProblem,  // "/api/v1/problems/{slug}"
  kApiNoRoute,  // "/api/v1/": the API's own 404 for every other path below it
  kApiV1,       // "api_v1": a route of the API without a label of its own
};
// The routes every service has (kHome to kUnmatched), and all of them.
inline constexpr std::size_t kRouteCount = 8;
inline constexpr std::size_t kAllRouteCount = 16;
inline constexpr std::string_view kApiV1Label = "api_v1";
inline constexpr std::array<std::string_view, kAllRouteCount> kRouteLabels = {
    "/",
    "/stats",
    "/about",
    "/api/shorten",
    "/api/unshorten/{token}",
    "/{token}",
    "/static/",
    "unmatched",
    "/api/v1/links",
    "/api/v1/links/{token}",
    "/api/v1/export",
    "/api/v1/import",
    "/api/v1/openapi.json",
    "/api/v1/problems/{slug}",
    "/api/v1/",
    kApiV1Label};

// The route of a link-management API pattern as registered: its own label, or kApiV1 for a
// pattern that has none.
Route ApiRoute(std::string_view pattern);

// The status codes the service and its server send, each with a label of its own; any other
// code counts as "other".
inline constexpr std::array<int, 26> kStatusCodes = {200, 201, 204, 206, 301, 303, 304, 400, 401,
                                                     403, 404, 405, 408, 409, 410, 412, 413, 415,
                                                     416, 417, 429, 431, 500, 501, 503, 505};

enum class ShortenOutcome : std::uint8_t {
  kNew,           // a new short link was stored
  kExisting,      // the link was stored before; its short link was returned
  kRefused,       // an invalid link (400), asked nothing of the database
  kDrawFailed,    // no free token could be drawn
  kInsertFailed,  // the insert was refused (400 "Bad request")
  kUnavailable,   // the database could not be asked (503)
};
inline constexpr std::array<std::string_view, 6> kShortenOutcomeLabels = {
    "new", "existing", "refused", "draw_failed", "insert_failed", "unavailable"};

enum class RedirectOutcome : std::uint8_t {
  kServed,       // 303 to the long link
  kNotFound,     // the database answered with no row (404)
  kUnavailable,  // the database could not be asked (503)
};
inline constexpr std::array<std::string_view, 3> kRedirectOutcomeLabels = {"served", "not_found",
                                                                           "unavailable"};

// HTTP handler time, 0.5 ms to 10 s.
inline constexpr std::array<double, 14> kLatencyBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
// Statement time, 0.1 ms to 10 s.
inline constexpr std::array<double, 16> kStatementBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};

// Also the create observer (store/create.h): each outcome a front end counts goes to
// shortener_shorten_total.
struct Metrics final : store::CreateObserver {
  // Declares every family above on `registry` (the process families included) and sets the
  // build info to `version` and `commit` (see operations/build_info.h for the built-in ones).
  // `api_v1`: the route families have the API's route values too (kApiLinks to kApiV1); without
  // it those routes' requests count nothing.
  Metrics(metrics::Registry& registry, std::string_view version, std::string_view commit,
          bool api_v1 = false);

  // One finished answer: counts it by route and status and observes its duration. A status of
  // 0 (the handler wrote nothing) counts as 200, as the server then answers.
  void ObserveRequest(Route route, int status, std::chrono::steady_clock::duration took) const;
  // An answer the server gave on its own (a refused request head, a body too large, ...).
  void CountRefused(int status) const;
  void CountShorten(ShortenOutcome outcome) const;
  void CountCreate(store::CreateOutcome outcome) const override;
  void CountTakenDraw() const override;
  void CountRedirect(RedirectOutcome outcome) const;
  // A failed statement by its error kind (kind="bad_conn", "invalid", "server", "connect",
  // "null_value", "columns", "closed", "busy", or "other" for any kind added later). kNoRows is
  // an answer, not a failure, and counts nothing.
  void CountStatementError(mysql::Error::Kind kind) const;

  // The series index of `status` in the code labels (kStatusCodes, then "other").
  static std::size_t CodeIndex(int status);

  metrics::CounterVec http_requests;            // {route, code}
  metrics::HistogramVec http_request_duration;  // {route}
  metrics::Gauge connections_open;              // Inc on accept, Dec when the connection ends
  metrics::Counter connections_accepted;
  metrics::Counter accept_errors;
  metrics::CounterVec refused;  // {code}
  metrics::CounterVec shorten;  // {outcome}
  metrics::Counter draws_retried;
  metrics::CounterVec redirects;  // {outcome}
  metrics::Counter lookups_failed;

  metrics::Gauge pool_open;     // Inc when the pool opens a connection, Dec when it closes one
  metrics::Gauge pool_idle;     // Inc when a connection is parked idle, Dec when taken/closed
  metrics::Gauge pool_waiting;  // operations waiting for a connection (a capped pool)
  metrics::Counter pool_opened;
  metrics::Counter pool_closed;
  metrics::CounterVec statement_errors;  // {kind}
  metrics::Histogram statement_duration;

 private:
  // Per route, per code: the handles, so ObserveRequest is two array reads and two adds.
  std::array<std::array<metrics::Counter, kStatusCodes.size() + 1>, kAllRouteCount>
      request_by_code_;
  std::array<metrics::Histogram, kAllRouteCount> duration_by_route_;
};

// Wraps `handler` so that each request it serves is counted for `route`: the status it set
// (200 when none; 500 when it threw, the exception passing on unchanged) and the time until it
// returned. For the route table: router.Exact("/stats", Instrument(m, Route::kStats, h)).
// A route whose label the metrics lack (an API route without the API's labels) counts nothing.
// `metrics` must outlive the returned handler.
http::Handler Instrument(const Metrics& metrics, Route route, http::Handler handler);

}  // namespace shortener::operations
