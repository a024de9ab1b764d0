#include "api/api.h"

#include "http/error_answer.h"
#include "log/log.h"
#include "store/create.h"
#include "store/links.h"
#include "text/quote.h"

namespace shortener::api {

namespace {

// What a client may do while the database is away: try again shortly.
asio::awaitable<void> Unavailable(http::ResponseWriter& w, std::string_view body) {
  w.Header().Set("Retry-After", "1");
  w.WriteHeader(503);
  co_await w.Write(body);
}

// The answer to a link that was accepted but not stored; its lines are logged already.
asio::awaitable<void> AnswerNotStored(const store::CreateError& error, http::ResponseWriter& w) {
  using Kind = store::CreateError::Kind;
  switch (error.kind) {
    case Kind::kDrawFailed:
    case Kind::kNoFreeToken:
      w.WriteHeader(500);
      co_await w.Write("Internal Server Error");
      break;
    case Kind::kInsertFailed:
      w.WriteHeader(400);
      co_await w.Write("Bad request");
      break;
    case Kind::kUnavailable:
      co_await Unavailable(w, "Service Unavailable");
      break;
    case Kind::kRefused:
    case Kind::kNotAllowed:
    case Kind::kAliasTaken:
      break;  // answered before (an alias is never asked for here)
  }
}

}  // namespace

asio::awaitable<void> ShortenApi(const App& app, http::Request& req, http::ResponseWriter& w) {
  if (auto retry = store::Admit(app.create, req)) {
    w.Header().Set("Retry-After", std::to_string(*retry));
    w.WriteHeader(429);
    co_await w.Write("Too many links created; try again in " + std::to_string(*retry) + " s");
    co_return;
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
  store::CreateRequest request;
  request.link = link;
  auto result = co_await store::Create(app.db, app.public_base.host, app.create, request);
  store::Observe(app.create, store::OutcomeOf(result));
  if (!result && result.error().kind == store::CreateError::Kind::kRefused) {
    logging::Print(result.error().text);
    w.WriteHeader(400);
    co_await w.Write("Invalid URL");
    co_return;
  }
  if (!result && result.error().kind == store::CreateError::Kind::kNotAllowed) {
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
  logging::Print(text::EscapeForLog(result.error().text));
  co_await AnswerNotStored(result.error(), w);
}

asio::awaitable<void> UnshortenApi(const resolver::Resolver& resolver, http::Request& req,
                                   http::ResponseWriter& w) {
  resolver::Outcome outcome = co_await resolver.Resolve(req.Var("token"));
  switch (outcome.kind) {
    case resolver::Outcome::Kind::kFound:
      co_await w.Write(outcome.link);
      break;
    case resolver::Outcome::Kind::kUnknown:
      w.WriteHeader(404);
      co_await w.Write("404 not found");
      break;
    case resolver::Outcome::Kind::kUnavailable:
      co_await Unavailable(w, "503 service unavailable");
      break;
    case resolver::Outcome::Kind::kGone:
      // Taken down, blocked, expired or past its cap: never the target.
      w.Header().Set("Cache-Control", "no-store");
      w.WriteHeader(410);
      co_await w.Write("410 gone");
      break;
  }
}

}  // namespace shortener::api
