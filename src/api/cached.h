// "/api/unshorten/{token}" with the redirect cache in front of the store (cache/lookup.h),
// registered instead of UnshortenApi when SHORTENER_CACHE_ENTRIES is given. Its answers are
// UnshortenApi's: both end in AnswerUnshorten.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <string>

#include "cache/lookup.h"
#include "http/request.h"
#include "http/response.h"
#include "store/links.h"

namespace shortener::api {

asio::awaitable<void> CachedUnshortenApi(const cache::CachedStore& store, http::Request& req,
                                         http::ResponseWriter& w);

// The link as the body, the 404 of an unknown token, or the 503 of a database in trouble.
asio::awaitable<void> AnswerUnshorten(http::ResponseWriter& w,
                                      const std::expected<std::string, store::LookupFailure>& link);

// "410 gone", for a link taken down, blocked, expired or past its cap.
asio::awaitable<void> AnswerUnshortenGone(http::ResponseWriter& w);

// The answer for `found`, a lookup whose value holds the link as `link`: 410 when it was found
// and `gone`, else as AnswerUnshorten.
template <typename Found>
asio::awaitable<void> AnswerUnshortenFound(http::ResponseWriter& w,
                                           std::expected<Found, store::LookupFailure> found,
                                           bool gone) {
  if (found && gone) co_return co_await AnswerUnshortenGone(w);
  std::expected<std::string, store::LookupFailure> link;
  if (found) {
    link = std::move(found->link);
  } else {
    link = std::unexpected(found.error());
  }
  co_await AnswerUnshorten(w, link);
}

}  // namespace shortener::api
