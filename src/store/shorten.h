// Shortening one long link: the acceptance rule, then find-or-create (the token already stored
// for the link, or a fresh token drawn and stored with it). The one operation behind both the
// plain-text API and the home-page form; each maps the error kinds to answers of its own.
// Thread-safe: concurrent requests may shorten at once (it holds no lock).
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mysql/pool.h"
#include "url/url.h"

namespace shortener::store {

// The longest long link stored, through any front end.
inline constexpr std::size_t kMaxLinkBytes = 1 << 20;
// Consecutive taken tokens after which shortening gives up.
inline constexpr int kMaxDraws = 1000;

struct ShortLink {
  std::string shown;  // the long link's normalised form, as pages show it
  std::string token;
  std::string text;  // the short link: the public host, "/" and the token
  bool created = false;
};

struct ShortenError {
  enum class Kind {
    kRefused,       // not a link by the acceptance rule; `text` is the parser's message
    kDrawFailed,    // no free token within kMaxDraws, or the random source failed
    kInsertFailed,  // the database refused the row itself (a trigger, a constraint)
    kUnavailable,   // the database could not be asked or could not answer
    kNotAllowed,    // a link, but refused by the LinkPolicy given; `text` is its reason
  };
  Kind kind;
  std::string text;   // what went wrong, as logged
  std::string shown;  // the normalised form, for every kind but kRefused
};

// Rules a deployment may add to the acceptance rule (the abuse defence's link policy and
// blocklist, src/abuse/policy.h). Checked after the parser accepted the link, before the
// database is asked. Implementations must be safe to call from any number of threads at once.
class LinkPolicy {
 public:
  virtual ~LinkPolicy() = default;
  // The reason `link` (parsed as `parsed`) is refused, or nullopt when it may be shortened.
  virtual std::optional<std::string> Check(std::string_view link, const url::Url& parsed) const = 0;
};

// Which token already stored for a long link may be handed out again instead of drawing a new
// one. Without a rule installed, any token stored for the link is (TokenForLongLink, store/
// links.h). A feature whose links are somebody's in particular (the link-management API's
// aliases, expiring and capped links) installs its own rule. Implementations must be safe to
// call from any number of threads at once.
class TokenReuse {
 public:
  virtual ~TokenReuse() = default;
  // The token `link` may be handed out under, or the client's error: kNoRows (or another kind
  // IsMissing accepts) when none may be, anything else when the database could not answer.
  virtual asio::awaitable<std::expected<std::string, mysql::Error>> Find(
      mysql::Pool& db, std::string_view link) const = 0;
};

// No transaction: two racing requests for one new link may each store it under its own token.
// A lookup or probe that fails never counts as "not stored" or "free": the operation ends as
// kUnavailable and nothing is inserted. `policy` (may be null: none) may refuse the link as
// kNotAllowed, without asking the database. `reuse` (may be null: any stored token) decides
// which stored token may be handed out for the link.
asio::awaitable<std::expected<ShortLink, ShortenError>> Shorten(mysql::Pool& db,
                                                                std::string_view public_host,
                                                                std::string_view link,
                                                                const LinkPolicy* policy = nullptr,
                                                                const TokenReuse* reuse = nullptr);

// The short link shown to users: the base, "/" and the token (no scheme).
std::string ShortLinkText(std::string_view base, std::string_view token);

}  // namespace shortener::store
