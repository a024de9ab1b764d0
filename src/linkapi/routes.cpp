#include "linkapi/routes.h"

#include <chrono>

#include "abuse/takedown_store.h"
#include "http/request.h"
#include "linkapi/alias.h"
#include "linkapi/bulk.h"
#include "linkapi/create_request.h"
#include "linkapi/cursor.h"
#include "linkapi/problem.h"
#include "linkapi/resource.h"
#include "log/log.h"
#include "operations/metrics.h"
#include "store/random.h"
#include "store/shorten.h"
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

// The outcome of making the row in `redirects`.
struct Made {
  std::string token;
  bool created = true;
};

bool TokenTaken(const StoreError& e) {
  return e.part == StorePart::kLink && e.kind == InsertFailure::kTaken;
}

// The answer to a new link that was not stored (none of it was: StoreNewLink), logged here. A
// link the database refused is a bad request; anything else may be sent again.
Refusal NotStored(const StoreError& e, std::string_view token) {
  if (e.part == StorePart::kLink) {
    logging::Print(text::EscapeForLog(e.text));
    if (e.kind == InsertFailure::kRefused) {
      return Refusal{problem::kLinkRefused, "the database refused the link"};
    }
  } else {
    logging::Print("link " + std::string(token) + " not stored: " + text::EscapeForLog(e.text));
  }
  return Refusal{problem::kUnavailable, "the link could not be stored"};
}

// A fresh random token for `link`, stored with its `facts`: the unique key decides between
// racing draws.
asio::awaitable<std::expected<std::string, Refusal>> DrawAndInsert(const LinkApiContext& ctx,
                                                                   std::string_view link,
                                                                   const NewFacts& facts) {
  for (int draw = 0; draw < store::kMaxDraws; ++draw) {
    auto token = store::GenerateRandomString(store::kTokenLength);
    if (!token) co_return std::unexpected(Refusal{problem::kNoFreeToken, token.error()});
    auto stored = co_await StoreNewLink(ctx.db, link, *token, &facts);
    if (stored) co_return std::move(*token);
    if (TokenTaken(stored.error())) continue;
    co_return std::unexpected(NotStored(stored.error(), *token));
  }
  co_return std::unexpected(Refusal{problem::kNoFreeToken, "no free short token was found"});
}

// What a failed DrawAndInsert counts as: only running out of draws (or of randomness) is a
// failed draw; a database that could not be asked or refused the row is that.
operations::ShortenOutcome DrawOutcome(const Refusal& failed) {
  using O = operations::ShortenOutcome;
  if (failed.type.slug == problem::kUnavailable.slug) return O::kUnavailable;
  if (failed.type.slug == problem::kLinkRefused.slug) return O::kInsertFailed;
  return O::kDrawFailed;
}

asio::awaitable<void> CreateLink(const LinkApiContext& ctx, http::Request& req,
                                 http::ResponseWriter& w) {
  auto key = co_await RequireKey(ctx, req, w);
  if (!key) co_return;
  const store::LinkPolicy* policy = nullptr;
  if (ctx.defence != nullptr) {
    if (auto retry = ctx.defence->AdmitCreate(req)) {
      req.close_after_answer = true;  // the body is not read
      w.Header().Set("Retry-After", std::to_string(*retry));
      co_await AnswerProblem(w, problem::kRateLimited,
                             "try again in " + std::to_string(*retry) + " s");
      co_return;
    }
    policy = ctx.defence->policy();
  }
  if (const std::string* type = req.headers.Get("Content-Type");
      type != nullptr && !IsJsonMediaType(*type)) {
    req.close_after_answer = true;
    co_await AnswerProblem(w, problem::kUnsupportedMediaType, "send application/json");
    co_return;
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
    co_return;
  }
  const Micros now = Now();
  auto request = ParseCreateRequest(*body, now);
  if (!request) {
    co_await AnswerProblem(w, request.error().type, request.error().detail);
    co_return;
  }
  CreateRequest& r = *request;
  // A cap counts the visits the counter writes (visits/counter.h), for tokens of any length.
  if (r.max_visits && !ctx.visits_counted()) {
    co_await AnswerProblem(w, problem::kMaxVisitsUnavailable,
                           "visits are not counted on this service (SHORTENER_VISITS)");
    co_return;
  }
  if (r.url.size() > store::kMaxLinkBytes) {
    co_await AnswerProblem(w, problem::kInvalidUrl, "the url is longer than 1 MiB");
    co_return;
  }
  // The acceptance rule and the link policy, as store::Shorten applies them.
  auto parsed = url::ParseRequestUri(r.url);
  if (!parsed) {
    logging::Print(parsed.error());
    co_await AnswerProblem(w, problem::kInvalidUrl, parsed.error());
    co_return;
  }
  if (policy != nullptr) {
    if (auto reason = policy->Check(r.url, *parsed)) {
      logging::Print("link not allowed (" + *reason + "): " + text::EscapeForLog(r.url));
      co_await AnswerProblem(w, problem::kLinkNotAllowed, *reason);
      co_return;
    }
  }
  logging::Print(text::EscapeForLog(r.url));

  const bool plain = !r.alias && !r.expires_at && !r.max_visits;
  LinkRecord made;
  made.long_link = r.url;
  if (plain) {
    // The same long link yields the token anyone may be handed for it.
    auto existing = co_await ReusableToken(ctx.db, r.url);
    if (existing) {
      if (ctx.metrics) ctx.metrics->CountShorten(operations::ShortenOutcome::kExisting);
      auto record = co_await ReadLink(ctx.db, *existing, ctx.visits_counted());
      if (record) {
        co_await AnswerJson(w, 200, LinkResource(ctx, *record));
        co_return;
      }
      if (!store::IsMissing(record.error())) {
        co_await AnswerProblem(w, problem::kUnavailable, "the link could not be read");
        co_return;
      }
    } else if (!store::IsMissing(existing.error())) {
      logging::Print(text::EscapeForLog(existing.error().text));
      co_await AnswerProblem(w, problem::kUnavailable, "the link could not be looked up");
      co_return;
    }
  }
  // The link and its facts are stored in one transaction: a failure leaves nothing behind, so
  // an alias stays free and a link never lives without its expiry or cap.
  NewFacts facts;
  facts.key_id = key->id;
  facts.chosen = r.alias.has_value();
  facts.max_visits = r.max_visits;
  facts.created_at = DatabaseTime(now);
  if (r.expires_at) facts.expires_at = DatabaseTime(*r.expires_at);
  if (r.alias) {
    auto stored = co_await StoreNewLink(ctx.db, r.url, *r.alias, &facts);
    if (!stored) {
      if (TokenTaken(stored.error())) {
        co_await AnswerProblem(w, problem::kAliasTaken, "\"" + *r.alias + "\" is taken");
        co_return;
      }
      Refusal refusal = NotStored(stored.error(), *r.alias);
      co_await AnswerProblem(w, refusal.type, refusal.detail);
      co_return;
    }
    made.token = *r.alias;
  } else {
    auto token = co_await DrawAndInsert(ctx, r.url, facts);
    if (!token) {
      if (ctx.metrics) ctx.metrics->CountShorten(DrawOutcome(token.error()));
      co_await AnswerProblem(w, token.error().type, token.error().detail);
      co_return;
    }
    made.token = std::move(*token);
  }
  if (ctx.metrics) ctx.metrics->CountShorten(operations::ShortenOutcome::kNew);
  made.created_at = Rfc3339(now);
  made.key_id = key->id;
  if (r.expires_at) made.expires_at = Rfc3339(*r.expires_at);
  made.max_visits = r.max_visits;
  if (ctx.visits_counted()) made.visits = 0;
  w.Header().Set("Location", "/api/v1/links/" + made.token);
  co_await AnswerJson(w, 201, LinkResource(ctx, made));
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
    auto down = co_await abuse::DisableToken(ctx.db, token, reason);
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
