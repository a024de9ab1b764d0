/*
 * Answers short links from the cache or the database, with expiry, visit caps, takedowns and the
 * blocklist applied. Look makes that decision for every route here and returns a Found, or the
 * lookup's failure. Shown turns a failure or a gone link into a written answer, so Redirect and
 * LookUpShown go on only with a link that may be used. Unshorten calls Look directly, since its
 * answers have another form. PackEntry and UnpackEntry define the cached text and have to agree on
 * it.
 */
#include "linkapi/redirect.h"

#include <chrono>
#include <optional>

#include "abuse/redirect_guard.h"
#include "api/cached.h"
#include "cache/lookup.h"
#include "linkapi/alias.h"
#include "linkapi/link_store.h"
#include "pages/redirect.h"
#include "text/decimal.h"
#include "visits/bots.h"

namespace shortener::linkapi {

namespace {

// ExpiryCheck and CapCheck in redirect_checks.cpp answer with these same two texts.
constexpr std::string_view kExpired = "This short link has expired.";
constexpr std::string_view kCapReached = "This short link has been used as often as it may be.";

enum class Gone { kNo, kDisabled, kBlocked, kExpired, kCapped };

// What Look found out about a stored token. The link is empty when a stale cache entry reports a
// takedown, and the reason is empty for kNo and kBlocked.
struct Found {
  std::string link;
  Gone gone = Gone::kNo;
  std::string reason;
  bool has_cap = false;
};

std::int64_t NowEpoch() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The link of a cached entry (links with a cap are never cached) while it has not expired.
std::optional<Found> Unexpired(std::string_view packed) {
  // An entry that cannot be unpacked counts as expired, so the caller asks the database instead.
  // The expiry second itself is already too late: with expires_epoch 100, the link is served at 99
  // and not at 100.
  auto entry = UnpackEntry(packed);
  if (!entry || (entry->expires_epoch && *entry->expires_epoch <= NowEpoch())) return std::nullopt;
  return Found{std::move(entry->link), Gone::kNo, {}, false};
}

// Tries a fresh cache entry, then the database, then a stale entry if the database failed. The
// blocklist comes last, whichever of them gave the link.
asio::awaitable<std::expected<Found, store::LookupFailure>> Look(const LinkApiContext& ctx,
                                                                 std::string_view token) {
  // Nothing else can be stored: answer as the database would, without asking it.
  if (!IsTokenText(token)) co_return std::unexpected(store::LookupFailure::kNotFound);
  std::string key;
  if (ctx.cache != nullptr) key = CacheKey(token);
  cache::Consultation held(ctx.cache, std::move(key));
  std::optional<Found> found;
  if (const std::string* packed = held.fresh()) {
    found = Unexpired(*packed);
    // Drops the expired or unreadable entry; found is still empty, so the database is asked next.
    if (!found) held.Forget();
  }
  if (!found) {
    auto r = co_await Resolve(ctx.db, token, ctx.visits_counted());
    if (!r) {
      // A stale entry answers as a fresh one would, never past the link's own expiry.
      auto stand_in = held.Failed(r.error());
      // A stale takedown carries its reason as the value, not a packed entry, so it must not go
      // through Unexpired.
      if (stand_in && stand_in->gone) {
        found = Found{{}, Gone::kDisabled, std::move(stand_in->value), false};
      } else if (stand_in) {
        found = Unexpired(stand_in->value);
      }
      // Nothing usable was cached either, so the caller gets the database's own failure.
      if (!found) co_return std::unexpected(r.error());
    } else {
      found = Found{std::move(r->link), Gone::kNo, {}, r->has_cap};
      // The order decides which reason is shown: a link that is both disabled and expired answers
      // with the takedown's reason.
      if (r->disabled) {
        found->gone = Gone::kDisabled;
        found->reason = std::move(r->reason);
        held.KeepGone(found->reason);
      } else if (r->expired) {
        found->gone = Gone::kExpired;
        found->reason = kExpired;
        held.Forget();
      } else if (r->capped) {
        found->gone = Gone::kCapped;
        found->reason = kCapReached;
        held.Forget();
      } else if (r->has_cap) {
        held.Forget();
      } else {
        // Reached only by a link that is not disabled, expired or capped and has no cap. The
        // expiry goes in with it so that Unexpired can check it on a later hit.
        held.Keep(PackEntry(r->expires_epoch, found->link));
      }
    }
  }
  // The cache holds the link and not this verdict, so a link blocked after it was cached is still
  // caught. A link that is gone already keeps its first reason.
  if (found->gone == Gone::kNo && ctx.defence != nullptr && ctx.defence->Blocked(found->link)) {
    found->gone = Gone::kBlocked;
    abuse::Bump(ctx.defence->stats().redirects_blocked);
  } else if (found->gone == Gone::kDisabled && ctx.defence != nullptr) {
    abuse::Bump(ctx.defence->stats().redirects_disabled);
  }
  co_return std::move(*found);
}

}  // namespace

std::string CacheKey(std::string_view token) {
  std::string key = "\x01";
  key += token;
  return key;
}

// Expiry 1700000000 and link "L" give "1700000000 L"; without an expiry the text is "- L".
std::string PackEntry(std::optional<std::int64_t> expires_epoch, std::string_view link) {
  std::string out = expires_epoch ? std::to_string(*expires_epoch) : "-";
  out += ' ';
  out += link;
  return out;
}

std::optional<Entry> UnpackEntry(std::string_view packed) {
  // The part before the first blank never holds one itself, so a link may contain blanks: "5 a b"
  // gives expiry 5 and link "a b". A text without a blank is no entry.
  std::size_t blank = packed.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  Entry e;
  std::string_view head = packed.substr(0, blank);
  if (head != "-") {
    auto n = text::ParseDecimal(head, INT64_MIN, INT64_MAX);
    if (!n) return std::nullopt;
    e.expires_epoch = *n;
  }
  e.link = std::string(packed.substr(blank + 1));
  return e;
}

namespace {

// The link when it may be followed or shown; else nullopt, the answer written already.
asio::awaitable<std::optional<Found>> Shown(const RedirectContext& c, http::Request& req,
                                            http::ResponseWriter& w) {
  std::string token(req.Var("token"));
  auto found = co_await Look(c.api, token);
  if (!found) {
    // AnswerLookup takes the link as a string, so the error is carried over into that type.
    std::expected<std::string, store::LookupFailure> failed = std::unexpected(found.error());
    co_await pages::AnswerLookup(req, w, failed);
    co_return std::nullopt;
  }
  if (found->gone != Gone::kNo) {
    co_await abuse::AnswerGone(c.gone_page, w, c.api.public_host + "/" + token, found->reason,
                               found->gone == Gone::kBlocked);
    co_return std::nullopt;
  }
  co_return std::move(*found);
}

}  // namespace

asio::awaitable<std::optional<std::string>> LookUpShown(const RedirectContext& c,
                                                        http::Request& req,
                                                        http::ResponseWriter& w) {
  std::optional<Found> shown = co_await Shown(c, req, w);
  if (!shown) co_return std::nullopt;
  co_return std::move(shown->link);
}

asio::awaitable<void> Redirect(const RedirectContext& c, http::Request& req,
                               http::ResponseWriter& w) {
  std::optional<Found> shown = co_await Shown(c, req, w);
  if (!shown) co_return;
  visits::Counter* counter = c.api.visits;
  // A HEAD does not use up the cap. GET is counted here, before the answer is sent.
  if (shown->has_cap && counter != nullptr && req.method == "GET") {
    // The cap rests on this count: it goes where no flood of other links can crowd it out.
    counter->CountCapped(req.Var("token"), visits::IsBot(req.headers.Value("User-Agent")));
    // Keeps AnswerFound from counting the same visit again.
    counter = nullptr;
  }
  co_await abuse::AnswerFound(req, w, std::move(shown->link), counter);
}

asio::awaitable<void> Unshorten(const RedirectContext& c, http::Request& req,
                                http::ResponseWriter& w) {
  std::string token(req.Var("token"));
  auto found = co_await Look(c.api, token);
  // Worked out before found is moved from. A failed lookup is not gone; its error travels inside
  // found.
  const bool gone = found && found->gone != Gone::kNo;
  co_await api::AnswerUnshortenFound(w, std::move(found), gone);
}

}  // namespace shortener::linkapi
