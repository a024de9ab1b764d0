#include "api/api.h"

#include "http/error_answer.h"
#include "log/log.h"
#include "store/links.h"
#include "url/url.h"

namespace shortener::api {

asio::awaitable<void> ShortenApi(const App& app, http::Request& req, http::ResponseWriter& w) {
  auto body = co_await http::ReadAll(*req.body, kMaxLinkBytes);
  if (!body) {
    // Either way the rest of the body is not worth reading: close after the answer.
    req.close_after_answer = true;
    if (body.error().kind == http::ReadAllError::kTooLarge) {
      co_await http::ErrorAnswer(w, 413, "request body too large");
    } else {
      co_await http::ErrorAnswer(w, 500, body.error().text);
    }
    co_return;
  }
  const std::string& link = *body;
  auto parsed = url::ParseRequestUri(link);
  if (!parsed) {
    logging::Print(parsed.error());
    w.WriteHeader(400);
    co_await w.Write("Invalid URL");
    co_return;
  }
  logging::Print(parsed->String());
  logging::Print(link);

  store::Allocation result = co_await store::FindOrCreate(app.db, link);
  switch (result.outcome) {
    case store::Outcome::kExistingToken:
    case store::Outcome::kNewToken: {
      std::string short_link = store::ShortLink(app.public_host, result.token);
      co_await w.Write(short_link);
      break;
    }
    case store::Outcome::kDrawFailed:
      logging::Print(result.error);
      w.WriteHeader(500);
      co_await w.Write("Internal Server Error");
      break;
    case store::Outcome::kInsertFailed:
      logging::Print(result.error);
      w.WriteHeader(400);
      co_await w.Write("Bad request");
      break;
  }
}

asio::awaitable<void> UnshortenApi(const App& app, http::Request& req, http::ResponseWriter& w) {
  auto link = co_await store::LongLinkForToken(app.db, req.Var("token"));
  if (!link) {
    w.WriteHeader(404);
    co_await w.Write("404 not found");
    co_return;
  }
  co_await w.Write(*link);
}

}  // namespace shortener::api
