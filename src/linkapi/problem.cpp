/*
 * Turns a ProblemType into either an error answer or the page that explains it. ProblemBody builds
 * the JSON and AnswerProblem sends it with its headers and status. ProblemPage resolves a slug
 * through problem::Find and sends ProblemPageHtml, and it falls back to AnswerProblem when the
 * method or the slug does not fit.
 */
#include "linkapi/problem.h"

#include <nlohmann/json.hpp>

#include "http/request.h"
#include "text/html_escape.h"
#include "text/quote.h"

namespace shortener::linkapi {

std::string ProblemTypeUri(const ProblemType& type) {
  return std::string(kProblemBase) + std::string(type.slug);
}

std::string ProblemBody(const ProblemType& type, std::string_view detail) {
  nlohmann::json j = {{"type", ProblemTypeUri(type)},
                      {"title", type.title},
                      {"status", type.status},
                      {"detail", detail}};
  // The detail can quote bytes of the request, so invalid UTF-8 is replaced; the default handler
  // of dump() would throw on it.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<void> AnswerProblem(http::ResponseWriter& w, const ProblemType& type,
                                    std::string_view detail) {
  w.Header().Set("Content-Type", "application/problem+json");
  w.Header().Set("Cache-Control", "no-store");
  if (type.status == 401) w.Header().Set("WWW-Authenticate", "Bearer");
  // Only a 503 gets its Retry-After here. A 429 has a wait of its own, which the caller sets
  // before calling, as CreateLink does.
  if (type.status == 503) w.Header().Set("Retry-After", "1");
  w.WriteHeader(type.status);
  std::string body = ProblemBody(type, detail);
  co_await w.Write(body);
}

namespace problem {

std::optional<ProblemType> Find(std::string_view slug) {
  // The comparison is exact, so "Alias-Taken" finds nothing. The copy returned stays valid because
  // its views point at string literals.
  for (const ProblemType& t : kAll) {
    if (t.slug == slug) return t;
  }
  return std::nullopt;
}

}  // namespace problem

std::string ProblemPageHtml(const ProblemType& type) {
  const std::string title = text::HtmlEscapeText(type.title);
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  page += title;
  page += "</title>\n</head>\n<body>\n<main>\n<h1>";
  page += title;
  page += "</h1>\n<p>Problem type <code>";
  page += text::HtmlEscapeText(ProblemTypeUri(type));
  page += "</code> of the link-management API, answered with HTTP status ";
  page += std::to_string(type.status);
  page += ".</p>\n<p>";
  // The texts are plain text, not markup: the one of "unauthorized" holds "<key>", which a browser
  // would take for a tag if it were not escaped.
  page += text::HtmlEscapeText(type.about);
  page +=
      "</p>\n<p>The answer's <code>detail</code> says what was wrong with the request. All "
      "types are listed in <a href=\"/api/v1/openapi.json\">the API's OpenAPI "
      "document</a>.</p>\n</main>\n</body>\n</html>\n";
  return page;
}

asio::awaitable<void> ProblemPage(http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET" && req.method != "HEAD") {
    // AnswerProblem does not set Allow, so it is set before the call.
    w.Header().Set("Allow", "GET, HEAD");
    co_await AnswerProblem(w, problem::kMethodNotAllowed, "allowed: GET, HEAD");
    co_return;
  }
  std::string_view slug = req.Var("slug");
  std::optional<ProblemType> type = problem::Find(slug);
  if (!type) {
    co_await AnswerProblem(w, problem::kNoSuchPath, "no problem type " + text::Quote(slug));
    co_return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Cache-Control", "max-age=3600");
  w.WriteHeader(200);
  std::string body = ProblemPageHtml(*type);
  co_await w.Write(body);
}

}  // namespace shortener::linkapi
