/*
 * Registers the service's metric series and turns its own values (a route, a status code, an
 * outcome, an error kind) into the index of the series to count on. The constructor declares the
 * families with fixed lists of label values, then resolves the per-route handles into arrays, so
 * ObserveRequest only has to index them. A label's position in its list is the number used when
 * counting, so lists, enums and switches must change together. Instrument times a handler and
 * reports to ObserveRequest whether the handler returns or throws.
 */
#include "operations/metrics.h"

#include <exception>
#include <string>
#include <vector>

#include "metrics/process.h"

namespace shortener::operations {
namespace {

// The order is fixed by the numbers StatementErrorIndex returns: "bad_conn" is 0 and "other" is 8.
// A new kind needs its label and its case at the same position.
constexpr std::array<std::string_view, 9> kStatementErrorLabels = {
    "bad_conn", "invalid", "server", "connect", "null_value", "columns", "closed", "busy", "other"};

// The series index of each status code 0..599, built once.
struct CodeTable {
  // One byte per entry is enough, as the values run from 0 to 26: 26 listed codes, then "other".
  std::array<std::uint8_t, 600> index{};
  constexpr CodeTable() {
    // Every entry starts as 26, the position CodeTexts gives to "other", and the next loop
    // overwrites the listed codes. So 404 ends up as 10, while 302, which is not listed, stays 26.
    for (auto& i : index) i = kStatusCodes.size();  // "other"
    for (std::size_t i = 0; i < kStatusCodes.size(); ++i) {
      // The table is built at compile time, so a listed code of 600 or more would fail to compile
      // rather than write past the array.
      index[static_cast<std::size_t>(kStatusCodes[i])] = static_cast<std::uint8_t>(i);
    }
  }
};
constexpr CodeTable kCodeTable;

template <std::size_t N>
std::vector<std::string> Texts(const std::array<std::string_view, N>& a) {
  return std::vector<std::string>(a.begin(), a.end());
}

// The label order must match CodeIndex: the codes as kStatusCodes lists them, then "other" last,
// 27 in all.
std::vector<std::string> CodeTexts() {
  std::vector<std::string> out;
  for (int c : kStatusCodes) out.push_back(std::to_string(c));
  out.push_back("other");
  return out;
}

template <std::size_t N>
std::vector<double> Bounds(const std::array<double, N>& a) {
  return std::vector<double>(a.begin(), a.end());
}

// Gives the position of a kind in kStatementErrorLabels. The default also takes kNoRows, which is
// why CountStatementError drops that kind before asking.
std::size_t StatementErrorIndex(mysql::Error::Kind kind) {
  using K = mysql::Error::Kind;
  switch (kind) {
    case K::kBadConn:
      return 0;
    case K::kInvalid:
      return 1;
    case K::kServer:
      return 2;
    case K::kConnect:
      return 3;
    case K::kNullValue:
      return 4;
    case K::kColumns:
      return 5;
    case K::kClosed:
      return 6;
    case K::kBusy:
      return 7;
    default:
      return 8;
  }
}

}  // namespace

// Searches the API labels only, from index 8 up to but not including the last, which is the
// fallback itself. The text must match exactly: "/api/v1/export" is found at 10 and becomes
// kApiExport, while "/stats" is never compared and gives kApiV1.
Route ApiRoute(std::string_view pattern) {
  for (std::size_t i = kRouteCount; i + 1 < kAllRouteCount; ++i) {
    if (kRouteLabels[i] == pattern) return static_cast<Route>(i);
  }
  return Route::kApiV1;
}

std::size_t Metrics::CodeIndex(int status) {
  // The range is checked before the cast, since a negative status would turn into a huge index.
  // Both -1 and 600 count as "other".
  if (status < 0 || status >= static_cast<int>(kCodeTable.index.size())) {
    return kStatusCodes.size();
  }
  return kCodeTable.index[static_cast<std::size_t>(status)];
}

Metrics::Metrics(metrics::Registry& r, std::string_view version, std::string_view commit,
                 bool api_v1) {
  // Takes the first 8 labels or all 16. Cutting the list short works only because the API's labels
  // come last, which keeps the other routes' indexes the same either way.
  std::vector<std::string> routes(kRouteLabels.begin(),
                                  kRouteLabels.begin() + (api_v1 ? kAllRouteCount : kRouteCount));
  r.AddInfo("shortener_build_info", "The version and commit the service was built from.",
            {{"version", std::string(version)}, {"commit", std::string(commit)}});
  metrics::AddProcessMetrics(r);

  http_requests =
      r.AddCounterVec("shortener_http_requests_total", "HTTP answers by route and status code.",
                      {{"route", routes}, {"code", CodeTexts()}});
  http_request_duration =
      r.AddHistogramVec("shortener_http_request_duration_seconds",
                        "Time from the request head to the handler's return, by route.",
                        Bounds(kLatencyBuckets), {{"route", routes}});
  connections_open =
      r.AddGauge("shortener_http_connections_open", "Client connections being served.");
  connections_accepted =
      r.AddCounter("shortener_http_connections_accepted_total", "Client connections accepted.");
  accept_errors =
      r.AddCounter("shortener_http_accept_errors_total", "Failed accepts on the listener.");
  refused = r.AddCounterVec("shortener_http_refused_total",
                            "Answers the server gave without running a handler, by status code.",
                            {{"code", CodeTexts()}});
  shorten = r.AddCounterVec("shortener_shorten_total", "Shortening requests by outcome.",
                            {{"outcome", Texts(kShortenOutcomeLabels)}});
  draws_retried = r.AddCounter("shortener_tokens_drawn_retries_total",
                               "Drawn tokens that were stored already, so another was drawn.");
  redirects = r.AddCounterVec("shortener_redirects_total", "Short links followed, by outcome.",
                              {{"outcome", Texts(kRedirectOutcomeLabels)}});
  lookups_failed = r.AddCounter("shortener_lookups_failed_total",
                                "Lookups by token answered 503 because the database failed.");

  pool_open = r.AddGauge("shortener_db_pool_connections_open",
                         "Database connections open, idle or in use.");
  pool_idle = r.AddGauge("shortener_db_pool_connections_idle", "Idle database connections.");
  pool_waiting =
      r.AddGauge("shortener_db_pool_waiting", "Database operations waiting for a connection.");
  pool_opened =
      r.AddCounter("shortener_db_pool_connections_opened_total", "Database connections opened.");
  pool_closed =
      r.AddCounter("shortener_db_pool_connections_closed_total", "Database connections closed.");
  statement_errors =
      r.AddCounterVec("shortener_db_statement_errors_total", "Failed statements by error kind.",
                      {{"kind", Texts(kStatementErrorLabels)}});
  statement_duration = r.AddHistogram("shortener_db_statement_duration_seconds",
                                      "Time a statement took, from taking a connection to its "
                                      "result.",
                                      Bounds(kStatementBuckets));

  // Without the API's labels their handles stay inert.
  for (std::size_t route = 0; route < routes.size(); ++route) {
    // The bound is inclusive because the slot after the last listed code holds the "other"
    // counter.
    for (std::size_t code = 0; code <= kStatusCodes.size(); ++code) {
      request_by_code_[route][code] = http_requests.At({route, code});
    }
    duration_by_route_[route] = http_request_duration.At({route});
  }
}

void Metrics::ObserveRequest(Route route, int status,
                             std::chrono::steady_clock::duration took) const {
  const auto r = static_cast<std::size_t>(route);
  // Guards the arrays against a value outside the enum. API routes pass this check even when their
  // labels are absent, because the arrays always have 16 rows.
  if (r >= request_by_code_.size()) return;
  request_by_code_[r][CodeIndex(status == 0 ? 200 : status)].Inc();
  duration_by_route_[r].ObserveDuration(took);
}

// Unlike ObserveRequest, a status of 0 is not read as 200 here; it counts as "other".
void Metrics::CountRefused(int status) const { refused.At({CodeIndex(status)}).Inc(); }

void Metrics::CountShorten(ShortenOutcome outcome) const {
  // The enumerator's value is the label index, so kShortenOutcomeLabels must keep the enum's
  // order: kRefused is 2, as is "refused".
  shorten.At({static_cast<std::size_t>(outcome)}).Inc();
}

void Metrics::CountRedirect(RedirectOutcome outcome) const {
  redirects.At({static_cast<std::size_t>(outcome)}).Inc();
}

void Metrics::CountStatementError(mysql::Error::Kind kind) const {
  if (kind == mysql::Error::Kind::kNoRows) return;
  statement_errors.At({StatementErrorIndex(kind)}).Inc();
}

void Metrics::CountCreate(store::CreateOutcome outcome) const {
  using O = store::CreateOutcome;
  // Mapped by name instead of by cast, so the store's enum may be ordered differently from
  // ShortenOutcome. A value without a case counts nothing.
  switch (outcome) {
    case O::kNew:
      return CountShorten(ShortenOutcome::kNew);
    case O::kExisting:
      return CountShorten(ShortenOutcome::kExisting);
    case O::kRefused:
      return CountShorten(ShortenOutcome::kRefused);
    case O::kDrawFailed:
      return CountShorten(ShortenOutcome::kDrawFailed);
    case O::kInsertFailed:
      return CountShorten(ShortenOutcome::kInsertFailed);
    case O::kUnavailable:
      return CountShorten(ShortenOutcome::kUnavailable);
  }
}

void Metrics::CountTakenDraw() const { draws_retried.Inc(); }

http::Handler Instrument(const Metrics& metrics, Route route, http::Handler handler) {
  // The coroutine reads its captures from this closure, not from a copy in its frame, so the
  // returned handler must stay alive until each call has finished.
  return [&metrics, route, handler = std::move(handler)](
             http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    std::exception_ptr fault;
    try {
      co_await handler(req, w);
    } catch (...) {
      // The exception is held back so that the request is counted before it is rethrown below. If
      // the handler had already set a status, say 200, that one is counted instead of 500.
      fault = std::current_exception();
    }
    // A handler that threw before its head went out gets the server's 500.
    const int status = fault && w.Status() == 0 ? 500 : w.Status();
    metrics.ObserveRequest(route, status, std::chrono::steady_clock::now() - start);
    if (fault) std::rethrow_exception(fault);
  };
}

}  // namespace shortener::operations
