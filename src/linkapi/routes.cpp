#include "linkapi/routes.h"

#include <chrono>

#include "http/request.h"
#include "linkapi/alias.h"
#include "linkapi/bulk.h"
#include "linkapi/create_request.h"
#include "linkapi/cursor.h"
#include "linkapi/link_store.h"
#include "linkapi/problem.h"
#include "linkapi/resource.h"
#include "log/log.h"
#include "store/create.h"
#include "store/takedowns.h"
#include "text/decimal.h"
#include "text/quote.h"
#include "url/url.h"

namespace shortener::linkapi {

namespace {

using Handler = asio::awaitable<void> (*)(const LinkApiContext&, http::Request&,
                                          http::ResponseWriter&);

// The reasons a taken-down link shows the public on its notice page.
constexpr std::string_view kDisabledByOwner = "This short link was disabled by its owner.";
constexpr std::string_view kDisabledByAdmin = "This short link was disabled.";
constexpr std::size_t kDefaultPage = 50;

asio::awaitable<void> AnswerJson(http::ResponseWriter& w, int status, const nlohmann::json& j) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  std::string body = JsonText(j);
  co_await w.Write(body);
}

// A media type naming JSON ("application/json", any case, parameters allowed); no
// Content-Type at all is taken as JSON too.
bool IsJsonMediaType(std::string_view v) {
  std::string_view type = v.substr(0, v.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return text::EqualFold(type, "application/json");
}

Micros Now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// A create the client asked for, and when it was asked.
struct Asked {
  CreateRequest request;
  Micros now;
};

// The body of POST /api/v1/links, checked as far as it can be without the database; nullopt
// after answering.
asio::awaitable<std::optional<Asked>> ReadCreate(const LinkApiContext& ctx, http::Request& req,
                                                 http::ResponseWriter& w) {
  if (const std::string* type = req.headers.Get("Content-Type");
      type != nullptr && !IsJsonMediaType(*type)) {
    req.close_after_answer = true;
    co_await AnswerProblem(w, problem::kUnsupportedMediaType, "send application/json");
    co_return std::nullopt;
  }
  auto body = co_await http::ReadAll(*req.body, kMaxCreateBody);
  if (!body) {
    req.close_after_answer = true;
    if (body.error().kind == http::ReadAllError::kTooLarge) {
      co_await AnswerProblem(w, problem::kBodyTooLarge,
                             "at most " + std::to_string(kMaxCreateBody) + " bytes");
    } else {
      logging::Print(body.error().text);
    }
    co_return std::nullopt;
  }
  const Micros now = Now();
  auto request = ParseCreateRequest(*body, now);
  if (!request) {
    co_await AnswerProblem(w, request.error().type, request.error().detail);
    co_return std::nullopt;
  }
  // A cap counts the visits the counter writes (visits/counter.h), for tokens of any length.
  if (request->max_visits && !ctx.visits_counted()) {
    co_await AnswerProblem(w, problem::kMaxVisitsUnavailable,
                           "visits are not counted on this service (SHORTENER_VISITS)");
    co_return std::nullopt;
  }
  if (request->url.size() > store::kMaxLinkBytes) {
    co_await AnswerProblem(w, problem::kInvalidUrl, "the url is longer than 1 MiB");
    co_return std::nullopt;
  }
  co_return Asked{std::move(*request), now};
}

// A link the acceptance rule or the policy refused.
asio::awaitable<void> AnswerRefused(const store::CreateError& e, std::string_view link,
                                    http::ResponseWriter& w) {
  if (e.kind == store::CreateError::Kind::kRefused) {
    logging::Print(e.text);
    co_await AnswerProblem(w, problem::kInvalidUrl, e.text);
    co_return;
  }
  logging::Print("link not allowed (" + e.text + "): " + text::EscapeForLog(link));
  co_await AnswerProblem(w, problem::kLinkNotAllowed, e.text);
}

// The answer to a new link that was not stored (none of it was: the link and its facts are one
// transaction), logged here. A link the database refused is a bad request; anything else may
// be sent again.
Refusal NotStored(const store::CreateError& e) {
  if (e.part == store::WritePart::kLink) {
    logging::Print(text::EscapeForLog(e.text));
    if (e.kind == store::CreateError::Kind::kInsertFailed) {
      return Refusal{problem::kLinkRefused, "the database refused the link"};
    }
  } else {
    logging::Print("link " + e.token + " not stored: " + text::EscapeForLog(e.text));
  }
  return Refusal{problem::kUnavailable, "the link could not be stored"};
}

// The answer to a create that ended in `e` after the link was accepted. What the metrics count:
// a failed draw (a random source that failed or no free token, a database that refused the row
// or could not store it); an alias that is taken or not stored, or a failed lookup, counts
// nothing.
asio::awaitable<void> AnswerNotMade(const store::CreateRules& rules, const store::CreateError& e,
                                    bool alias, http::ResponseWriter& w) {
  using Kind = store::CreateError::Kind;
  using O = store::CreateOutcome;
  if (e.stage == store::CreateStage::kReuse) {
    logging::Print(text::EscapeForLog(e.text));
    co_await AnswerProblem(w, problem::kUnavailable, "the link could not be looked up");
    co_return;
  }
  if (e.kind == Kind::kAliasTaken) {
    co_await AnswerProblem(w, problem::kAliasTaken, "\"" + e.token + "\" is taken");
    co_return;
  }
  if (e.kind == Kind::kDrawFailed || e.kind == Kind::kNoFreeToken) {
    store::Observe(rules, O::kDrawFailed);
    std::string detail = e.kind == Kind::kDrawFailed ? e.text : "no free short token was found";
    co_await AnswerProblem(w, problem::kNoFreeToken, detail);
    co_return;
  }
  Refusal refusal = NotStored(e);
  if (!alias) {
    const bool refused = refusal.type.slug == problem::kLinkRefused.slug;
    store::Observe(rules, refused ? O::kInsertFailed : O::kUnavailable);
  }
  co_await AnswerProblem(w, refusal.type, refusal.detail);
}

// The 201 answer of a new link.
asio::awaitable<void> AnswerMade(const LinkApiContext& ctx, const ApiKey& key, const Asked& asked,
                                 std::string token, http::ResponseWriter& w) {
  const CreateRequest& r = asked.request;
  LinkRecord made;
  made.long_link = r.url;
  made.token = std::move(token);
  made.created_at = Rfc3339(asked.now);
  made.key_id = key.id;
  if (r.expires_at) made.expires_at = Rfc3339(*r.expires_at);
  made.max_visits = r.max_visits;
  if (ctx.visits_counted()) made.visits = 0;
  w.Header().Set("Location", "/api/v1/links/" + made.token);
  co_await AnswerJson(w, 201, LinkResource(ctx, made));
}

// Stores the accepted link with its facts (or finds the token anyone may have for it) and
// answers.
asio::awaitable<void> MakeLink(const LinkApiContext& ctx, const store::CreateRules& rules,
                               const ApiKey& key, const Asked& asked, store::Accepted accepted,
                               http::ResponseWriter& w) {
  const CreateRequest& r = asked.request;
  // The same long link yields the token anyone may be handed for it.
  const bool plain = !r.alias && !r.expires_at && !r.max_visits;
  const LinkFactsWriter facts(true);
  store::CreateRequest create{.link = r.url,
                              .alias = r.alias,
                              .expires_at = std::nullopt,
                              .max_visits = r.max_visits,
                              .owner = key.id,
                              .created_at = DatabaseTime(asked.now),
                              .reuse = plain,
                              .facts = &facts};
  if (r.expires_at) create.expires_at = DatabaseTime(*r.expires_at);
  // A plain link may need its acceptance twice (below).
  store::Accepted first = plain ? accepted : std::move(accepted);
  auto made = co_await store::Store(ctx.db, ctx.base.host, rules, create, std::move(first));
  if (made && !made->created) {
    store::Observe(rules, store::CreateOutcome::kExisting);
    auto record = co_await ReadLink(ctx.db, made->token, ctx.visits_counted());
    if (record) {
      co_await AnswerJson(w, 200, LinkResource(ctx, *record));
      co_return;
    }
    if (!store::IsMissing(record.error())) {
      co_await AnswerProblem(w, problem::kUnavailable, "the link could not be read");
      co_return;
    }
    // Gone since it was found: a fresh token after all.
    create.reuse = false;
    made = co_await store::Store(ctx.db, ctx.base.host, rules, create, std::move(accepted));
  }
  if (!made) {
    co_await AnswerNotMade(rules, made.error(), r.alias.has_value(), w);
    co_return;
  }
  store::Observe(rules, store::CreateOutcome::kNew);
  co_await AnswerMade(ctx, key, asked, std::move(made->token), w);
}

asio::awaitable<void> CreateLink(const LinkApiContext& ctx, http::Request& req,
                                 http::ResponseWriter& w) {
  auto key = co_await RequireKey(ctx, req, w);
  if (!key) co_return;
  const store::CreateRules rules = ApiCreateRules(ctx.create);
  if (auto retry = store::Admit(rules, req)) {
    req.close_after_answer = true;  // the body is not read
    w.Header().Set("Retry-After", std::to_string(*retry));
    co_await AnswerProblem(w, problem::kRateLimited,
                           "try again in " + std::to_string(*retry) + " s");
    co_return;
  }
  auto asked = co_await ReadCreate(ctx, req, w);
  if (!asked) co_return;
  auto accepted = store::Accept(rules, asked->request.url);
  if (!accepted) {
    co_await AnswerRefused(accepted.error(), asked->request.url, w);
    co_return;
  }
  logging::Print(text::EscapeForLog(asked->request.url));
  co_await MakeLink(ctx, rules, *key, *asked, std::move(*accepted), w);
}

// The link the key may see, or nullopt after answering 404 or 503.
asio::awaitable<std::optional<LinkRecord>> VisibleLink(const LinkApiContext& ctx, const ApiKey& key,
                                                       std::string_view token,
                                                       http::ResponseWriter& w) {
  if (IsTokenText(token)) {
    auto record = co_await ReadLink(ctx.db, token, ctx.visits_counted());
    if (record && MayRead(key, record->key_id)) co_return std::move(*record);
    if (!record && !store::IsMissing(record.error())) {
      co_await AnswerProblem(w, problem::kUnavailable, "the link could not be read");
      co_return std::nullopt;
    }
  }
  co_await AnswerProblem(w, problem::kNotFound, "no link " + text::Quote(token) + " for this key");
  co_return std::nullopt;
}

asio::awaitable<void> GetLink(const LinkApiContext& ctx, http::Request& req,
                              http::ResponseWriter& w) {
  auto key = co_await RequireKey(ctx, req, w);
  if (!key) co_return;
  std::string token(req.Var("token"));
  auto link = co_await VisibleLink(ctx, *key, token, w);
  if (!link) co_return;
  co_await AnswerJson(w, 200, LinkResource(ctx, *link));
}

asio::awaitable<void> DeleteLink(const LinkApiContext& ctx, http::Request& req,
                                 http::ResponseWriter& w) {
  auto key = co_await RequireKey(ctx, req, w);
  if (!key) co_return;
  if (key->scope == Scope::kCreate) {
    co_await AnswerProblem(w, problem::kForbidden, "a create key cannot disable links");
    co_return;
  }
  std::string token(req.Var("token"));
  auto link = co_await VisibleLink(ctx, *key, token, w);
  if (!link) co_return;
  if (!MayDisable(*key, link->key_id)) {
    co_await AnswerProblem(w, problem::kForbidden, "this key cannot disable this link");
    co_return;
  }
  // A takedown that exists keeps its reason (an operator's says more than ours).
  if (!link->disabled) {
    std::string_view reason = key->scope == Scope::kAdmin ? kDisabledByAdmin : kDisabledByOwner;
    auto down = co_await store::DisableToken(ctx.db, token, reason);
    if (!down) {
      logging::Print(text::EscapeForLog(down.error().text));
      co_await AnswerProblem(w, problem::kUnavailable, "the link could not be disabled");
      co_return;
    }
    logging::Print("takedown: " + token + " disabled through the API by key " +
                   text::EscapeForLog(key->name));
  }
  if (ctx.on_disabled) ctx.on_disabled(token);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(204);
}

asio::awaitable<void> ListLinksHandler(const LinkApiContext& ctx, http::Request& req,
                                       http::ResponseWriter& w) {
  auto key = co_await RequireKey(ctx, req, w);
  if (!key) co_return;
  std::optional<std::uint64_t> before;
  std::size_t limit = kDefaultPage;
  http::Values query;
  url::ParseQuery(req.raw_query, query);
  for (const auto& [name, value] : query) {
    if (name == "cursor") {
      before = DecodeCursor(value);
      if (!before) {
        co_await AnswerProblem(w, problem::kInvalidCursor, "pass next_cursor as it was given");
        co_return;
      }
    } else if (name == "limit") {
      auto n = text::ParseDecimal(value, 1, static_cast<long long>(kMaxPage));
      if (!n) {
        co_await AnswerProblem(w, problem::kInvalidQuery, "limit is a whole number from 1 to 1000");
        co_return;
      }
      limit = static_cast<std::size_t>(*n);
    } else {
      co_await AnswerProblem(w, problem::kInvalidQuery,
                             "unknown query parameter " + text::Quote(name));
      co_return;
    }
  }
  std::optional<std::uint64_t> owner;
  if (!SeesAll(*key)) owner = key->id;
  auto page = co_await ListLinks(ctx.db, before, limit + 1, owner, ctx.visits_counted());
  if (!page) {
    logging::Print(text::EscapeForLog(page.error().text));
    co_await AnswerProblem(w, problem::kUnavailable, "the links could not be read");
    co_return;
  }
  nlohmann::json links = nlohmann::json::array();
  std::size_t shown = std::min(page->size(), limit);
  for (std::size_t i = 0; i < shown; ++i) links.push_back(LinkResource(ctx, (*page)[i]));
  nlohmann::json next = nullptr;
  if (page->size() > limit) next = EncodeCursor((*page)[limit - 1].id);
  // Built member by member: a braced list here would trip g++ 12 inside a coroutine.
  nlohmann::json out = nlohmann::json::object();
  out["links"] = std::move(links);
  out["next_cursor"] = std::move(next);
  co_await AnswerJson(w, 200, out);
}

constexpr std::string_view kApiPrefix = "/api/v1/";

// A path below /api/v1/ that no route takes, or one not in canonical form.
asio::awaitable<void> NoRoute(http::Request& req, http::ResponseWriter& w) {
  constexpr std::string_view kLinks = "/api/v1/links/";
  std::string_view path = req.path;
  if (path.starts_with(kLinks)) {
    co_await AnswerProblem(w, problem::kNotFound,
                           "no link " + text::Quote(path.substr(kLinks.size())));
  } else {
    co_await AnswerProblem(w, problem::kNoSuchPath, "nothing at " + text::Quote(path));
  }
}

asio::awaitable<void> NotAllowed(http::ResponseWriter& w, std::string_view allow) {
  w.Header().Set("Allow", std::string(allow));
  co_await AnswerProblem(w, problem::kMethodNotAllowed, "allowed: " + std::string(allow));
}

asio::awaitable<void> Links(const LinkApiContext& ctx, http::Request& req,
                            http::ResponseWriter& w) {
  if (req.method == "POST") {
    co_await CreateLink(ctx, req, w);
  } else if (req.method == "GET") {
    co_await ListLinksHandler(ctx, req, w);
  } else {
    co_await NotAllowed(w, "GET, POST");
  }
}

asio::awaitable<void> OneLink(const LinkApiContext& ctx, http::Request& req,
                              http::ResponseWriter& w) {
  if (req.method == "GET") {
    co_await GetLink(ctx, req, w);
  } else if (req.method == "DELETE") {
    co_await DeleteLink(ctx, req, w);
  } else {
    co_await NotAllowed(w, "GET, DELETE");
  }
}

http::Handler Bind(const LinkApiContext& ctx, Handler f) {
  return [&ctx, f](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    return f(ctx, req, w);
  };
}

}  // namespace

void AddLinkApiRoutes(http::Router& router, const LinkApiContext& ctx, const HandlerWrap& wrap) {
  auto wrapped = [&wrap](std::string_view pattern, http::Handler h) {
    return wrap ? wrap(pattern, std::move(h)) : h;
  };
  router.Exact("/api/v1/links", wrapped("/api/v1/links", Bind(ctx, Links)));
  router.Template("/api/v1/links/{token}", wrapped("/api/v1/links/{token}", Bind(ctx, OneLink)));
  // Export, import and the OpenAPI document (bulk.h).
  AddBulkRoutes(router, ctx, wrap);
  router.Template("/api/v1/problems/{slug}", wrapped("/api/v1/problems/{slug}", ProblemPage));
  // Everything else below /api/v1/, canonical or not, is the API's 404: never the clean-path
  // redirect, which a client would follow with its method to another resource
  // (DELETE /api/v1/links/%2FAbCd is no request to take down AbCd).
  router.Fallback(std::string(kApiPrefix), wrapped(kApiPrefix, NoRoute));
}

}  // namespace shortener::linkapi
