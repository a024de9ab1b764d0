// "/{token}" and "/api/unshorten/{token}" while the link-management API is on, registered
// instead of the usual handlers (and of the abuse defence's, whose checks they include):
//
//   a token of 1 to 64 token characters   looked up with its takedown and its facts in one
//                                         statement (link_store.h Resolve)
//   taken down, expired, or its counted   410 Gone: the notice page (sites/gone.html) on
//   visits reached its cap                "/{token}", "410 gone" on the API, as a takedown
//   a link the blocklist now covers       the same 410
//   anything else                         the usual answers (pages/redirect.h, api/cached.h):
//                                         303, 404, 503 or the link, byte for byte
//
// With the redirect cache, links without a cap are kept under a key of their own (so an entry
// put by another route, which knows nothing of expiry, is never taken for one of these), with
// their expiry beside them: an entry is never served after the link expired. Links with a cap
// are always asked for, since their count moves. Visits are counted for each GET answered 303,
// as pages::CountedRedirect counts them; a capped link's within the counter's bound for capped
// links (visits::Counter::CountCapped), which visits of other links cannot fill.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "html/template.h"
#include "http/request.h"
#include "http/response.h"
#include "linkapi/context.h"

namespace shortener::linkapi {

struct RedirectContext {
  const LinkApiContext& api;
  const html::Template& gone_page;
};

asio::awaitable<void> Redirect(const RedirectContext& c, http::Request& req,
                               http::ResponseWriter& w);
// The stored link of the request's token when the short link may be followed or shown; else
// nullopt, and the answer of "/{token}" is written already: its 404 or 503, or the 410 notice.
// Counts no visit. The lookup of the link page and QR routes (pages::LinkGate) while the API is
// on, so that they answer an alias, an expired or a capped link exactly as "/{token}" does.
asio::awaitable<std::optional<std::string>> LookUpShown(const RedirectContext& c,
                                                        http::Request& req,
                                                        http::ResponseWriter& w);
asio::awaitable<void> Unshorten(const RedirectContext& c, http::Request& req,
                                http::ResponseWriter& w);

// The cache key of `token`'s entry (a first byte no token has).
std::string CacheKey(std::string_view token);

// A cached entry: the link and its expiry (seconds since the epoch), packed into one text.
std::string PackEntry(std::optional<std::int64_t> expires_epoch, std::string_view link);
struct Entry {
  std::optional<std::int64_t> expires_epoch;
  std::string link;
};
std::optional<Entry> UnpackEntry(std::string_view packed);

}  // namespace shortener::linkapi
