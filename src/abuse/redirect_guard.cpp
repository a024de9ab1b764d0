/*
 * Answers requests for a short link after checking that it is not gone. ResolveThrough gets the
 * link from the cache or the database, GoneBecause then judges it, and the handlers write the
 * answer that fits. GuardedRedirect builds on GuardedLookUp, which writes every failing answer
 * itself, while GuardedUnshortenApi runs the same two steps and leaves the writing to the API.
 * Since GoneBecause also counts, each handler goes through it at most once per request.
 */
#include "abuse/redirect_guard.h"

#include "api/cached.h"
#include "cache/lookup.h"
#include "pages/redirect.h"
#include "pages/render.h"
#include "visits/bots.h"

namespace shortener::abuse {

namespace {

using Lookup = std::expected<Resolved, store::LookupFailure>;

// Through the cache as cache::LookUp goes (cache/lookup.h); what comes from it, fresh or
// standing in for the database, meets the same checks as the database's answer.
asio::awaitable<Lookup> ResolveThrough(const RedirectChecks& c, std::string_view token) {
  cache::Consultation held(c.cache, std::string(token));
  // A fresh entry ends the lookup without asking the database. It is returned as not disabled, but
  // the caller still tests it against the blocklist.
  if (const std::string* link = held.fresh()) co_return Resolved{false, *link, {}};
  auto found = co_await c.defence.Resolve(c.db, token);
  if (found) {
    if (found->disabled) {
      held.KeepGone(found->reason);
    } else {
      held.Keep(found->link);
    }
  } else if (auto stand_in = held.Failed(found.error())) {
    if (stand_in->gone) co_return Resolved{true, {}, std::move(stand_in->value)};
    co_return Resolved{false, std::move(stand_in->value), {}};
  }
  co_return found;
}

// Why the short link is gone, if it is: the takedown, or the blocklist covering its target.
enum class Gone { kNo, kDisabled, kBlocked };
// Bumps a counter as it decides. The takedown is tested first, so a link that is both taken down
// and blocked counts only as disabled.
Gone GoneBecause(const RedirectChecks& c, const Resolved& r) {
  if (r.disabled) {
    Bump(c.defence.stats().redirects_disabled);
    return Gone::kDisabled;
  }
  if (c.defence.Blocked(r.link)) {
    Bump(c.defence.stats().redirects_blocked);
    return Gone::kBlocked;
  }
  return Gone::kNo;
}

}  // namespace

asio::awaitable<std::optional<std::string>> GuardedLookUp(const RedirectChecks& c,
                                                          http::Request& req,
                                                          http::ResponseWriter& w) {
  std::string token(req.Var("token"));
  Lookup found = co_await ResolveThrough(c, token);
  if (!found) {
    // The error is wrapped again because AnswerLookup expects a result holding a plain string, not
    // a Resolved.
    std::expected<std::string, store::LookupFailure> failed = std::unexpected(found.error());
    co_await pages::AnswerLookup(req, w, failed);
    co_return std::nullopt;
  }
  Gone gone = GoneBecause(c, *found);
  if (gone != Gone::kNo) {
    // The short link shown is the host, a slash and the token, as in "sho.rt/AbCd"; the target is
    // not passed on.
    co_await AnswerGone(*c.defence.gone_page(), w, c.public_host + "/" + token, found->reason,
                        gone == Gone::kBlocked);
    co_return std::nullopt;
  }
  co_return std::move(found->link);
}

asio::awaitable<void> GuardedRedirect(const RedirectChecks& c, http::Request& req,
                                      http::ResponseWriter& w) {
  std::optional<std::string> shown = co_await GuardedLookUp(c, req, w);
  // Nullopt means the response is already written, so nothing more may be sent.
  if (!shown) co_return;
  co_await AnswerFound(req, w, std::move(*shown), c.visits);
}

asio::awaitable<void> GuardedUnshortenApi(const RedirectChecks& c, http::Request& req,
                                          http::ResponseWriter& w) {
  std::string token(req.Var("token"));
  Lookup found = co_await ResolveThrough(c, token);
  // This must be worked out before `found` is moved from in the next call. The test of `found`
  // comes first so that a failed lookup is neither dereferenced nor counted as gone.
  const bool gone = found && GoneBecause(c, *found) != Gone::kNo;
  co_await api::AnswerUnshortenFound(w, std::move(found), gone);
}

asio::awaitable<void> AnswerGone(const html::Template& page, http::ResponseWriter& w,
                                 std::string short_link, const std::string& reason, bool blocked) {
  html::Value data = html::Value::Record({{"ShortLink", html::Value::Text(std::move(short_link))},
                                          {"Reason", html::Value::Text(reason)},
                                          {"Blocked", html::Value::Bool(blocked)}});
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // Keeps caches from storing the notice, so a later request asks again and sees whether the link
  // is still gone. Both headers are set before WriteHeader sends the status.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(410);
  co_await pages::Render(page, w, data);
}

asio::awaitable<void> AnswerFound(http::Request& req, http::ResponseWriter& w, std::string link,
                                  visits::Counter* visits) {
  // Only GET counts as a visit, so a HEAD request gets its answer without being counted. Bots are
  // counted too, but marked as such by their User-Agent.
  if (visits != nullptr && req.method == "GET") {
    visits->Count(req.Var("token"), visits::IsBot(req.headers.Value("User-Agent")));
  }
  std::expected<std::string, store::LookupFailure> found = std::move(link);
  co_await pages::AnswerLookup(req, w, found);
}

}  // namespace shortener::abuse
