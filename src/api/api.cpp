#include "api/api.h"

#include "abuse/front_ends.h"
#include "api/cached.h"
#include "http/error_answer.h"
#include "log/log.h"
#include "operations/metrics.h"
#include "store/links.h"
#include "store/shorten.h"
#include "text/quote.h"

namespace shortener::api {

namespace {

// What a client may do while the database is away: try again shortly.
asio::awaitable<void> Unavailable(http::ResponseWriter& w, std::string_view body) {
  w.Header().Set("Retry-After", "1");
  w.WriteHeader(503);
  co_await w.Write(body);
}

// "/api/shorten"; `defence` (null: none) may limit the client or refuse the link.
asio::awaitable<void> Shorten(const App& app, const abuse::Defence* defence, http::Request& req,
                              http::ResponseWriter& w) {
  const store::LinkPolicy* policy = nullptr;
  if (defence != nullptr) {
    if (auto retry = defence->AdmitCreate(req)) {
      w.Header().Set("Retry-After", std::to_string(*retry));
      w.WriteHeader(429);
      co_await w.Write(abuse::TooManyText(*retry));
      co_return;
    }
    policy = defence->policy();
  }
  auto body = co_await http::ReadAll(*req.body, store::kMaxLinkBytes);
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
  auto result = co_await store::Shorten(app.db, app.public_host, link, policy, app.token_reuse);
  operations::CountShortenResult(app.metrics, result);
  if (!result && result.error().kind == store::ShortenError::Kind::kRefused) {
    logging::Print(result.error().text);
    w.WriteHeader(400);
    co_await w.Write("Invalid URL");
    co_return;
  }
  if (!result && result.error().kind == store::ShortenError::Kind::kNotAllowed) {
    logging::Print("link not allowed (" + result.error().text + "): " + text::EscapeForLog(link));
    w.WriteHeader(400);
    co_await w.Write("Link not allowed: " + result.error().text);
    co_return;
  }
  // Submitted text reaches the log with its control and bidi characters escaped.
  logging::Print(text::EscapeForLog(result ? result->shown : result.error().shown));
  logging::Print(text::EscapeForLog(link));
  if (result) {
    co_await w.Write(result->text);
    co_return;
  }
  const store::ShortenError& error = result.error();
  logging::Print(text::EscapeForLog(error.text));
  switch (error.kind) {
    case store::ShortenError::Kind::kDrawFailed:
      w.WriteHeader(500);
      co_await w.Write("Internal Server Error");
      break;
    case store::ShortenError::Kind::kInsertFailed:
      w.WriteHeader(400);
      co_await w.Write("Bad request");
      break;
    case store::ShortenError::Kind::kUnavailable:
      co_await Unavailable(w, "Service Unavailable");
      break;
    case store::ShortenError::Kind::kRefused:
    case store::ShortenError::Kind::kNotAllowed:
      break;  // answered above
  }
}

}  // namespace

asio::awaitable<void> ShortenApi(const App& app, http::Request& req, http::ResponseWriter& w) {
  co_await Shorten(app, nullptr, req, w);
}

asio::awaitable<void> GuardedShortenApi(const abuse::GuardedApp& g, http::Request& req,
                                        http::ResponseWriter& w) {
  co_await Shorten(g.app, &g.defence, req, w);
}

asio::awaitable<void> UnshortenApi(const App& app, http::Request& req, http::ResponseWriter& w) {
  auto link = co_await store::LookUp(app.db, req.Var("token"));
  co_await AnswerUnshorten(w, link);
}

asio::awaitable<void> CachedUnshortenApi(const cache::CachedStore& store, http::Request& req,
                                         http::ResponseWriter& w) {
  auto link = co_await cache::LookUp(store, req.Var("token"));
  co_await AnswerUnshorten(w, link);
}

asio::awaitable<void> AnswerUnshortenGone(http::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(410);
  co_await w.Write("410 gone");
}

asio::awaitable<void> AnswerUnshorten(
    http::ResponseWriter& w, const std::expected<std::string, store::LookupFailure>& link) {
  if (link) {
    co_await w.Write(*link);
  } else if (link.error() == store::LookupFailure::kNotFound) {
    w.WriteHeader(404);
    co_await w.Write("404 not found");
  } else {
    co_await Unavailable(w, "503 service unavailable");
  }
}

}  // namespace shortener::api
