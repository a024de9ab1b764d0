/*
 * Serves the export, import and OpenAPI routes, each checking the method before anything else.
 * Export and import then ask for an admin key, and import hands the body to ImportLinks. Export
 * walks the links by ascending id, one batch per query, and writes the lines as it goes. Its
 * status goes out after the first successful query, so an earlier failure gets a problem answer
 * and a later one throws to break off the connection.
 */
#include "linkapi/bulk.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "linkapi/bulk_import.h"
#include "linkapi/bulk_ndjson.h"
#include "linkapi/openapi.h"
#include "linkapi/problem.h"
#include "log/log.h"
#include "text/quote.h"

namespace shortener::linkapi {

namespace {

// Ids are compared as numbers (a bound parameter is a string). A link longer than
// kInlineLinkBytes comes as NULL with its length, and is read on its own.
constexpr std::string_view kExportBatchSql =
    "SELECT r.id, r.newLink, IF(LENGTH(r.oldLink) <= 4096, r.oldLink, NULL), f.created_at,"
    " f.expires_at, f.max_visits, t.token IS NOT NULL FROM redirects r"
    " LEFT JOIN link_facts f ON f.token = r.newLink LEFT JOIN takedowns t ON t.token = r.newLink"
    " WHERE r.id > CAST(? AS UNSIGNED) ORDER BY r.id LIMIT 1000";
// The SQL text spells these numbers out, so changing a constant alone stops the build. Export
// relies on the match: if LIMIT were below kExportBatch, the first batch would look short and end
// the export early.
static_assert(kExportBatch == 1000 && kInlineLinkBytes == 4096, "the numbers in kExportBatchSql");
constexpr std::string_view kLinkById =
    "SELECT oldLink FROM redirects WHERE id = CAST(? AS UNSIGNED)";

// The admin key, or nullopt after answering the problem.
asio::awaitable<std::optional<ApiKey>> RequireAdmin(const LinkApiContext& ctx,
                                                    const http::Request& req,
                                                    http::ResponseWriter& w,
                                                    std::string_view what) {
  // RequireKey has already answered when it gives no key, so a second answer must not be written
  // here.
  auto key = co_await RequireKey(ctx, req, w);
  if (!key) co_return std::nullopt;
  if (key->scope != Scope::kAdmin) {
    co_await AnswerProblem(w, problem::kForbidden,
                           std::string(what) + " needs a key of scope admin");
    co_return std::nullopt;
  }
  co_return key;
}

// `method`, and for GET also HEAD.
bool Allowed(const http::Request& req, std::string_view method) {
  return req.method == method || (method == "GET" && req.method == "HEAD");
}

asio::awaitable<void> NotAllowed(http::ResponseWriter& w, std::string allow) {
  // The header must be set before AnswerProblem sends the answer.
  w.Header().Set("Allow", allow);
  co_await AnswerProblem(w, problem::kMethodNotAllowed, "allowed: " + allow);
}

// --- export ---------------------------------------------------------------------------------

asio::awaitable<void> Export(const LinkApiContext& ctx, http::Request& req,
                             http::ResponseWriter& w) {
  if (!Allowed(req, "GET")) co_return co_await NotAllowed(w, "GET, HEAD");
  if (!co_await RequireAdmin(ctx, req, w, "export")) co_return;
  // The id of the last row read, kept as text because it is bound as a parameter. Starting from
  // "0" selects every id above zero.
  std::string last = "0";
  std::string out;
  std::uint64_t written = 0;
  bool begun = false;
  for (;;) {
    auto rows = co_await ctx.db.Query(kExportBatchSql, {last}, kExportBatch);
    // The loop below reads columns 0 to 6 by position, so a result of another width is turned into
    // a query error and takes the same path as one.
    if (rows && !rows->empty() && rows->columns() != 7) {
      rows = std::unexpected(mysql::Make(mysql::Error::Kind::kColumns, "export: bad shape"));
    }
    if (!rows) {
      logging::Print("export failed after " + std::to_string(written) +
                     " links: " + text::EscapeForLog(rows.error().text));
      if (!begun) {
        co_await AnswerProblem(w, problem::kUnavailable, "the links could not be read");
        co_return;
      }
      // The head and some lines are out: only a connection closed without the last chunk tells
      // the client that this export is not whole.
      throw std::runtime_error("export cut short by the database");
    }
    // The head waits for the first query, so that a database failure there can still be answered
    // as a problem. An empty table gets a 200 with no lines.
    if (!begun) {
      w.Header().Set("Content-Type", "application/x-ndjson");
      w.Header().Set("Cache-Control", "no-store");
      w.WriteHeader(200);
      begun = true;
      // HEAD has run the first query too, so its status shows whether the links could be read.
      if (req.method == "HEAD") co_return;
    }
    if (rows->empty()) break;
    out.clear();
    for (std::size_t i = 0; i < rows->size(); ++i) {
      const std::string& id = *rows->at(i, 0);
      std::optional<std::string> long_link;
      // Points at the link in the row, or at long_link once that is read. long_link is declared
      // outside the if below so that it still exists when the line is appended.
      const std::optional<std::string>* url = &rows->at(i, 2);
      if (!url->has_value()) {
        auto one = co_await ctx.db.QueryRow(kLinkById, {id});
        if (!one) {
          logging::Print("export failed at link " + id + ": " +
                         text::EscapeForLog(one.error().text));
          // The head is always out by now, so this failure can only be shown by breaking off the
          // answer, as above.
          throw std::runtime_error("export cut short by the database");
        }
        long_link = std::move(*one);
        url = &long_link;
      }
      AppendExportLine(
          out, ExportRow{rows->at(i, 1).value_or(""), **url, &rows->at(i, 3), &rows->at(i, 4),
                         &rows->at(i, 5), rows->at(i, 6).value_or("0") != "0"});
      // A batch of long links is sent as it grows, not held whole.
      if (out.size() >= (256 << 10)) {
        // A failed write means the client is gone, and reading further batches would serve nobody.
        if (!co_await w.Write(out)) co_return;
        out.clear();
      }
    }
    written += rows->size();
    // Rows come in id order, so the last one holds the highest id and the next query continues
    // just after it. No offset is used, so links deleted meanwhile do not shift the later batches.
    last = *rows->at(rows->size() - 1, 0);
    if (!out.empty() && !co_await w.Write(out)) co_return;  // the client is gone
    // A short batch is the last: 2500 links take three queries, of 1000, 1000 and 500 rows. With
    // exactly 2000 the third query comes back empty and the check above ends the loop.
    if (rows->size() < kExportBatch) break;
  }
}

asio::awaitable<void> Import(const LinkApiContext& ctx, http::Request& req,
                             http::ResponseWriter& w) {
  if (!Allowed(req, "POST")) co_return co_await NotAllowed(w, "POST");
  // The key is checked before ImportLinks reads any of the body.
  auto key = co_await RequireAdmin(ctx, req, w, "import");
  if (!key) co_return;
  co_await ImportLinks(ctx, *key, req, w);
}

asio::awaitable<void> OpenApi(http::Request& req, http::ResponseWriter& w) {
  if (!Allowed(req, "GET")) co_return co_await NotAllowed(w, "GET, HEAD");
  // The document describes the API and names no secret: it is read without a key.
  co_await ServeOpenApi(req, w);
}

}  // namespace

void AddBulkRoutes(http::Router& router, const LinkApiContext& ctx,
                   const std::function<http::Handler(std::string_view, http::Handler)>& wrap) {
  auto wrapped = [&wrap](std::string_view pattern, http::Handler h) {
    // An empty `wrap`, the default, leaves the handler as it is, since calling an empty
    // std::function would throw.
    return wrap ? wrap(pattern, std::move(h)) : h;
  };
  // The handlers keep this pointer, so the context must outlive the router and every request still
  // running.
  const LinkApiContext* c = &ctx;
  router.Exact("/api/v1/export",
               wrapped("/api/v1/export", [c](http::Request& req, http::ResponseWriter& w) {
                 return Export(*c, req, w);
               }));
  router.Exact("/api/v1/import",
               wrapped("/api/v1/import", [c](http::Request& req, http::ResponseWriter& w) {
                 return Import(*c, req, w);
               }));
  router.Exact("/api/v1/openapi.json",
               wrapped("/api/v1/openapi.json", [](http::Request& req, http::ResponseWriter& w) {
                 return OpenApi(req, w);
               }));
}

}  // namespace shortener::linkapi
