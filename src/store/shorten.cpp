/*
 * Turns a long link into a short one: the link is parsed, put to the optional policy, then looked
 * up, and only when no reusable token is found is a new one drawn and inserted. No transaction
 * spans these steps, so the insert, not the probe before it, decides who gets a token. Failures
 * carry a kind that separates a refused link, a database in trouble and a failed draw.
 */
#include "store/shorten.h"

#include "store/links.h"
#include "store/random.h"
#include "url/url.h"

namespace shortener::store {

namespace {

using Kind = ShortenError::Kind;

// The token stored for `link` that may be handed out, by `rule` (null: any stored token).
asio::awaitable<std::expected<std::string, mysql::Error>> Reusable(mysql::Pool& db,
                                                                   std::string_view link,
                                                                   const TokenReuse* rule) {
  if (rule != nullptr) co_return co_await rule->Find(db, link);
  co_return co_await TokenForLongLink(db, link);
}

std::unexpected<ShortenError> Fail(Kind kind, std::string text, const std::string& shown) {
  return std::unexpected(ShortenError{kind, std::move(text), shown});
}

// Finds or stores `link`; `shown` is its normalised form.
asio::awaitable<std::expected<ShortLink, ShortenError>> FindOrCreate(mysql::Pool& db,
                                                                     std::string_view public_host,
                                                                     std::string_view link,
                                                                     std::string shown,
                                                                     const TokenReuse* reuse) {
  auto existing = co_await Reusable(db, link, reuse);
  if (existing) {
    // Built before the next line moves the token out. The closing false marks a link that was
    // found, true one that was created.
    std::string text = ShortLinkText(public_host, *existing);
    co_return ShortLink{std::move(shown), std::move(*existing), std::move(text), false};
  }
  // Only a missing row leads on to a draw; after another error the link may already have a token,
  // and drawing would store a second.
  if (!IsMissing(existing.error()))
    co_return Fail(Kind::kUnavailable, existing.error().text, shown);

  // Probe hits and lost races both use up a draw. Four characters from an alphabet of 63 give 63^4
  // = 15,752,961 tokens, so repeats grow likelier as the table fills.
  for (int draw = 0; draw < kMaxDraws; ++draw) {
    auto token = GenerateRandomString(kTokenLength);
    if (!token) co_return Fail(Kind::kDrawFailed, token.error(), shown);
    auto probe = co_await TokenProbe(db, *token);
    if (probe) continue;  // taken
    if (!IsMissing(probe.error())) co_return Fail(Kind::kUnavailable, probe.error().text, shown);
    auto inserted = co_await Insert(db, link, *token);
    if (!inserted) {
      const mysql::Error& e = inserted.error();
      // Taken between the probe and the insert by a racing request: draw again.
      if (IsTokenTaken(e)) continue;
      // A deadlock (1213) gives kUnavailable; a duplicate on a key other than newLink gives
      // kInsertFailed.
      co_return Fail(IsUnavailable(e) ? Kind::kUnavailable : Kind::kInsertFailed, e.text, shown);
    }
    std::string text = ShortLinkText(public_host, *token);
    co_return ShortLink{std::move(shown), std::move(*token), std::move(text), true};
  }
  co_return Fail(Kind::kDrawFailed,
                 "no free short token after " + std::to_string(kMaxDraws) + " draws", shown);
}

}  // namespace

asio::awaitable<std::expected<ShortLink, ShortenError>> Shorten(mysql::Pool& db,
                                                                std::string_view public_host,
                                                                std::string_view link,
                                                                const LinkPolicy* policy,
                                                                const TokenReuse* reuse) {
  auto parsed = url::ParseRequestUri(link);
  if (!parsed)
    co_return std::unexpected(ShortenError{Kind::kRefused, std::move(parsed.error()), {}});
  if (policy != nullptr) {
    if (auto reason = policy->Check(link, *parsed)) {
      co_return Fail(Kind::kNotAllowed, std::move(*reason), parsed->String());
    }
  }
  // The link is looked up and stored as received; the normalised form is only reported back.
  co_return co_await FindOrCreate(db, public_host, link, parsed->String(), reuse);
}

// Adds the slash itself, so `base` should not end in one: "host" and "aB3x" give "host/aB3x".
std::string ShortLinkText(std::string_view base, std::string_view token) {
  std::string out;
  out.reserve(base.size() + 1 + token.size());
  out.append(base).push_back('/');
  out.append(token);
  return out;
}

}  // namespace shortener::store
