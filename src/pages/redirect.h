// The answer of "/{token}" to a finished lookup by token: 303 to the link, the 404 of an
// unknown token, or the 503 of a database in trouble. UnshortenHandler (pages.h) answers with
// it, and so do the optional link routes (pages/link_page.h), so that their 404 and 503 are
// the very same.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <string>

#include "http/request.h"
#include "http/response.h"
#include "store/links.h"

namespace shortener::pages {

asio::awaitable<void> AnswerLookup(http::Request& req, http::ResponseWriter& w,
                                   const std::expected<std::string, store::LookupFailure>& link);

}  // namespace shortener::pages
