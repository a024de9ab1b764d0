// The plain-text API: "/api/shorten" turns a long link sent as the raw body into a short link,
// "/api/unshorten/{token}" turns a token back into its long link. Both answer in plain text.
#pragma once

#include <asio/awaitable.hpp>

#include "core/app.h"
#include "http/request.h"
#include "http/response.h"
#include "resolver/resolver.h"

namespace shortener::api {

asio::awaitable<void> ShortenApi(const App& app, http::Request& req, http::ResponseWriter& w);
// Answers what `resolver` makes of the token: the link as the body, 404, 503, or "410 gone".
asio::awaitable<void> UnshortenApi(const resolver::Resolver& resolver, http::Request& req,
                                   http::ResponseWriter& w);

}  // namespace shortener::api
